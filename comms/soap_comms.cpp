#include "comms/soap_comms.h"

#include <exception>
#include <sstream>
#include <utility>

#include "transport/plugin.h"
#include "xml/extract.h"
#include "xml/text.h"

namespace zel::comms {

const char *const kFaultDocumentNamespace = "http://www.zelcorp.example/zel/2004/11/activation";

std::string redactPasswords(const std::string &text) {
    static const std::string kOpen = "<Passwd";
    static const std::string kClose = "</Passwd";
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    for (;;) {
        size_t open = text.find(kOpen, pos);
        // Only the tag itself counts, not a longer name such as <PasswdHint>.
        while (open != std::string::npos) {
            size_t after = open + kOpen.size();
            if (after >= text.size() || text[after] == '>' || text[after] == '/' ||
                text[after] == ' ' || text[after] == '\t' || text[after] == '\r' ||
                text[after] == '\n')
                break;
            open = text.find(kOpen, after);
        }
        if (open == std::string::npos) {
            out.append(text, pos, std::string::npos);
            return out;
        }
        size_t tagEnd = text.find('>', open);
        if (tagEnd == std::string::npos) {
            // An unterminated start tag: nothing after it can be trusted.
            out.append(text, pos, open + kOpen.size() - pos);
            return out;
        }
        out.append(text, pos, tagEnd + 1 - pos);
        pos = tagEnd + 1;
        if (text[tagEnd - 1] == '/')
            continue; // <Passwd/> has no content
        size_t close = text.find(kClose, pos);
        if (close == std::string::npos)
            return out; // no end tag: the rest would be the password
        pos = close;
    }
}

} // namespace zel::comms

namespace {

// The largest response buffer kept for the next response. A larger one is
// freed before the next exchange, which would otherwise hold it at its peak.
constexpr std::size_t kKeptResponseCapacity = 2 * 1024 * 1024;
// The largest request buffer kept for the next request; a larger one is freed
// as soon as its request is sent. (Both limits measured: zel-bench-throughput.)
constexpr std::size_t kKeptRequestCapacity = 96 * 1024;

constexpr soap_mode kRuntimeMode = SOAP_IO_KEEPALIVE | SOAP_C_UTFSTRING; // 0x2000010
static_assert(kRuntimeMode == 0x2000010, "keep-alive and UTF-8 strings");
} // namespace

SOAP_comms::SOAP_comms(const char *targetDescription, zelCommsStatusCallback callback,
                       void *callbackData)
    : SOAP_comms(targetDescription, callback, callbackData, nullptr) {}

SOAP_comms::SOAP_comms(const char *targetDescription, zelCommsStatusCallback callback,
                       void *callbackData, std::shared_ptr<zel::transport::Client> client)
    : ActivationBindingProxy(kRuntimeMode), statusCallback(callback), userData(callbackData) {
    if (targetDescription == nullptr) {
        setError(ZEL_COMMS_ERR_TARGET);
        return;
    }
    try {
        std::string text(targetDescription);
        readTargetDescription(text);
        setStatus(ZEL_COMMS_OPENED);
        // Also after a cancelled change to 6: the context is complete and usable.
        if (client)
            zel::transport::registerTransport(this, std::move(client));
        else
            zel::transport::registerTransport(this);
        zel::transport::useEndpoint(this, endpoint.c_str());
    } catch (const std::exception &e) {
        try {
            targetErrorText = e.what();
        } catch (...) {
            targetErrorText.clear();
        }
        setError(ZEL_COMMS_ERR_TARGET);
    } catch (...) {
        try {
            targetErrorText = "Unknown exception happened while parsing: " +
                              zel::comms::redactPasswords(targetDescription);
        } catch (...) {
            targetErrorText.clear();
        }
        setError(ZEL_COMMS_ERR_TARGET);
    }
}

void SOAP_comms::readTargetDescription(const std::string &text) {
    using namespace ZELNS::ACTCO;
    endpoint = XmlGetMandatoryElement(text, kTagUri);
    soap_endpoint = endpoint.c_str();

    std::string value;
    if (XmlGetElement(text, kTagTimeout, value)) {
        timeout = XmlDecimal(value);
        connect_timeout = timeout;
    }
    value.clear();
    if (XmlGetElement(text, kTagPollInterval, value))
        pollInterval = XmlDecimal(value);

    if (XmlHasElement(text, kTagProxyDetails)) {
        const std::string proxy = XmlGetWholeElement(text, kTagProxyDetails);
        proxy_port = XmlGetMandatoryInt(proxy, kTagPort);
        proxyHost = XmlGetMandatoryElement(proxy, kTagHost);
        proxy_host = proxyHost.c_str();
        XmlGetElement(proxy, kTagUserid, proxyUserid);
        proxy_userid = proxyUserid.c_str();
        XmlGetElement(proxy, kTagPasswd, proxyPasswd);
        proxy_passwd = proxyPasswd.c_str();
    }
}

SOAP_comms::~SOAP_comms() {
    // The runtime context outlives the strings below during the base
    // destructor; leave it no pointers into them.
    soap_endpoint = nullptr;
    proxy_host = nullptr;
    proxy_userid = nullptr;
    proxy_passwd = nullptr;
}

int32_t SOAP_comms::setStatus(int32_t newStatus) {
    if (status == newStatus)
        return status;
    if (statusCallback != nullptr) {
        const int32_t answer = statusCallback(userData, status, newStatus);
        // `status` is read again: the callback may have changed it.
        if (answer == 1 && newStatus != ZEL_COMMS_FAILED && status != ZEL_COMMS_FAILED) {
            status = ZEL_COMMS_CANCELLED;
            cancelRequested = true;
            return status;
        }
    }
    status = newStatus;
    return status;
}

int32_t SOAP_comms::setError(int32_t errorNumber) {
    lastError = errorNumber;
    if (textSlot != nullptr) {
        try {
            std::ostringstream text;
            // The printer dereferences the fault code without a check; it is
            // null only when the runtime could not allocate its fault record.
            if (error == SOAP_OK || ::soap_faultcode(this) != nullptr)
                soap_stream_fault(text);
            faultText = text.str();
        } catch (...) {
            faultText.clear();
        }
        *textSlot = faultText.c_str();
    }
    if (status != ZEL_COMMS_FAILED) {
        if (statusCallback != nullptr)
            (void)statusCallback(userData, status, ZEL_COMMS_FAILED);
        status = ZEL_COMMS_FAILED;
    }
    return 0;
}

void SOAP_comms::releaseExchange() {
    // The runtime never frees what reading a response allocated (values,
    // strings, fault and header records) until the context ends; on a
    // long-lived context that grows with every exchange. What callers see
    // lives in our own strings, so the previous exchange's data can go now.
    // A header received last time is written into the next request; keep
    // that by giving the next request an empty header again.
    const bool carryHeader = header != nullptr;
    soap_destroy(this);
    // soap_end without its soap_free_temp: every call starts with soap_begin,
    // which clears the parser's tables anyway, and clearing them twice per
    // exchange was a measurable part of a small exchange's cost.
    soap_dealloc(this, nullptr);
    while (clist != nullptr) {
        struct soap_clist *next = clist->next;
        SOAP_FREE(this, clist);
        clist = next;
    }
    (void)soap_closesock(this);
    if (carryHeader)
        ::soap_header(this);
}

int32_t SOAP_comms::connect() {
    if (connected)
        return ZEL_COMMS_CONNECTED;
    releaseExchange();
    if (zelConnect(timeout, connectionHandle) != SOAP_OK)
        return setError(ZEL_COMMS_ERR_CONNECTION);
    connected = true;
    return setStatus(ZEL_COMMS_CONNECTED);
}

int32_t SOAP_comms::finishExchange(int32_t emptyStatus) {
    if (responseData.empty())
        return setStatus(emptyStatus);
    if (textSlot != nullptr)
        *textSlot = responseData.c_str();
    return setStatus(ZEL_COMMS_RESPONSE_RECEIVED);
}

void SOAP_comms::dropResponse() {
    // A buffer of up to kKeptResponseCapacity is kept for the next response:
    // freeing and growing it again every exchange costs more than it saves.
    if (responseData.capacity() <= kKeptResponseCapacity) {
        responseData.clear();
        return;
    }
    const char *shown = responseData.c_str();
    std::string().swap(responseData);
    if (textSlot != nullptr && *textSlot == shown)
        *textSlot = responseData.c_str();
}

int32_t SOAP_comms::sendRequest(int32_t requestType, const char *requestText, bool block) {
    dropResponse();
    releaseExchange();
    int rc = SOAP_OK;
    // The text is copied once, into a buffer kept for the next request; the
    // message being written borrows it. A large one is freed before the
    // response is read.
    requestBuffer.assign(requestText != nullptr ? requestText : "");
    switch (requestType) {
    case ZEL_COMMS_REQUEST_ACTIVATE:
        rc = send_zelActivateRequest(nullptr, nullptr, connectionHandle, std::move(requestBuffer),
                                     block);
        break;
    case ZEL_COMMS_REQUEST_RETURN:
        rc = send_zelReturnRequest(nullptr, nullptr, connectionHandle, std::move(requestBuffer),
                                   block);
        break;
    case ZEL_COMMS_REQUEST_REPAIR:
        rc = send_zelRepairRequest(nullptr, nullptr, connectionHandle, std::move(requestBuffer),
                                   block);
        break;
    case ZEL_COMMS_REQUEST_GENERAL:
        rc = send_zelRequest(nullptr, nullptr, connectionHandle, std::move(requestBuffer), block);
        break;
    default:
        requestBuffer.clear();
        return ZEL_COMMS_ERR_REQUEST_TYPE;
    }
    if (requestBuffer.capacity() > kKeptRequestCapacity)
        std::string().swap(requestBuffer);
    else
        requestBuffer.clear();
    if (rc == SOAP_OK) {
        switch (requestType) {
        case ZEL_COMMS_REQUEST_ACTIVATE:
            rc = recv_zelActivateRequest(responseData);
            break;
        case ZEL_COMMS_REQUEST_RETURN:
            rc = recv_zelReturnRequest(responseData);
            break;
        case ZEL_COMMS_REQUEST_REPAIR:
            rc = recv_zelRepairRequest(responseData);
            break;
        default:
            rc = recv_zelRequest(responseData);
            break;
        }
    }
    if (rc != SOAP_OK) {
        responseData.clear();
        return setError(ZEL_COMMS_ERR_REQUEST);
    }
    return finishExchange(ZEL_COMMS_AWAITING_RESPONSE);
}

int32_t SOAP_comms::receive() {
    dropResponse();
    releaseExchange();
    if (zelReceiveDataRequest(connectionHandle, responseData) != SOAP_OK) {
        responseData.clear();
        return setError(ZEL_COMMS_ERR_RECEIVE);
    }
    return finishExchange(ZEL_COMMS_NO_RESPONSE);
}

int32_t SOAP_comms::poll() {
    cancelRequested = false;
    setStatus(ZEL_COMMS_POLLING);
    // The receive runs also when the change to 9 was cancelled.
    const int32_t received = receive();
    if (cancelRequested)
        return ZEL_COMMS_CANCELLED;
    if (received == ZEL_COMMS_NO_RESPONSE)
        return ZEL_COMMS_POLLING;
    return received;
}

void SOAP_comms::close() {
    if (connected) {
        releaseExchange();
        bool dummy = false;
        if (zelDisconnect(connectionHandle, dummy) != SOAP_OK)
            setError(ZEL_COMMS_ERR_CONNECTION);
        connected = false;
    }
    mode &= ~SOAP_IO_KEEPALIVE;
    imode &= ~SOAP_IO_KEEPALIVE;
    omode &= ~SOAP_IO_KEEPALIVE;
}

const char *SOAP_comms::getFault() {
    if (status != ZEL_COMMS_FAILED)
        return nullptr;
    std::string doc;
    doc += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    doc += "<ZelFault xmlns=\"";
    doc += zel::comms::kFaultDocumentNamespace;
    doc += "\"\txmlns:xsi=\"";
    doc += "http://www.w3.org/2001/XMLSchema-instance";
    doc += "\"\t\t\t\t\t\t\t\t\txsi:schemaLocation=\"";
    doc += zel::comms::kFaultDocumentNamespace;
    doc += "/Schemas/U4_CommsTargetSoap.xsd";
    doc += "\">";
    doc += "<FaultId>";
    doc += std::to_string(lastError);
    doc += "</FaultId>";
    if (lastError == ZEL_COMMS_ERR_TARGET) {
        doc += "<FaultCode>Target fault</FaultCode><FaultString>";
        zel::xml::appendXmlText(doc, targetErrorText.c_str());
        doc += "</FaultString>";
    } else if (error != SOAP_OK) {
        // Reading the code creates an empty fault record when there is none.
        const char **code = ::soap_faultcode(this);
        if (code != nullptr && *code == nullptr) {
            ::soap_set_fault(this);
            code = ::soap_faultcode(this);
        }
        doc += "<FaultCode>";
        if (code != nullptr && *code != nullptr)
            zel::xml::appendXmlText(doc, *code);
        if (version == 2) {
            const char *subcode = ::soap_fault_subcode(this);
            doc += "[";
            zel::xml::appendXmlText(doc, subcode != nullptr ? subcode : "no subcode");
            doc += "]";
        }
        doc += "</FaultCode>";
        if (const char *text = soap_fault_string()) {
            doc += "<FaultString>";
            zel::xml::appendXmlText(doc, text);
            doc += "</FaultString>";
        }
        // The detail is the raw XML content of the fault's detail element.
        if (const char *detail = soap_fault_detail()) {
            doc += "<FaultDetail>";
            doc += detail;
            doc += "</FaultDetail>";
        }
    }
    doc += "</ZelFault>";
    faultDocument.swap(doc);
    return faultDocument.c_str();
}
