#include "comms/soap_comms.h"

#include <chrono>
#include <exception>
#include <limits>
#include <new>
#include <sstream>
#include <string>
#include <utility>

#include "soap/memory_account.h"
#include "transport/plugin.h"
#include "xml/extract.h"
#include "xml/text.h"

namespace zel::comms {

const char *const kFaultDocumentNamespace = "http://www.zelcorp.example/zel/2004/11/activation";

} // namespace zel::comms

namespace {

// The largest response buffer kept for the next response. A larger one is
// freed before the next exchange, which would otherwise hold it at its peak.
constexpr std::size_t kKeptResponseCapacity = 2 * 1024 * 1024;
// The largest request buffer kept for the next request; a larger one is freed
// as soon as its request is sent. (Both limits measured: zel-bench-throughput.)
constexpr std::size_t kKeptRequestCapacity = 96 * 1024;

// The fault text when there was no memory to record or print the runtime's fault.
constexpr const char kNoMemoryFaultText[] =
    "Error: out of memory\n\"Out of memory\"\n"
    "Detail: there was no memory for the fault record of the operation or its text\n";

constexpr soap_mode kRuntimeMode = SOAP_IO_KEEPALIVE | SOAP_C_UTFSTRING; // 0x2000010
static_assert(kRuntimeMode == 0x2000010, "keep-alive and UTF-8 strings");

// Optional elements of the target description for the bounds of one operation (found by name:
// the tag table holds the original elements only).
constexpr const char kMaxAnswerSizeElement[] = "MaxAnswerSize";
constexpr const char kOperationTimeoutElement[] = "OperationTimeout";

} // namespace

SOAP_comms::SOAP_comms(const char *targetDescription, zelCommsStatusCallback callback,
                       void *callbackData)
    : SOAP_comms(targetDescription, callback, callbackData, nullptr) {}

SOAP_comms::SOAP_comms(const char *targetDescription, zelCommsStatusCallback callback,
                       void *callbackData, std::shared_ptr<zel::transport::Client> client)
    : ActivationBindingProxy(kRuntimeMode), statusCallback(callback), userData(callbackData) {
    // Without an account (no memory for it) the context still works, without a budget.
    (void)zel::account::attach(this);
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
        zel::transport::useOperationTimeLimit(this, static_cast<std::uint32_t>(operationTimeout));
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
    // A value of 0 or less keeps the default: a hostile server must always meet a bound.
    value.clear();
    if (XmlFindElementText(text, kMaxAnswerSizeElement, value) && XmlDecimal(value) > 0)
        maxAnswerBytes = static_cast<std::uint64_t>(XmlDecimal(value));
    value.clear();
    if (XmlFindElementText(text, kOperationTimeoutElement, value) && XmlDecimal(value) > 0)
        operationTimeout = XmlDecimal(value);
    // The runtime's own bound on a received message, which the transport checks first.
    recv_maxlength = maxAnswerBytes;
    zel::account::setBudget(this, zel::comms::memoryBudget(maxAnswerBytes));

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
            faultText = shownText(text.str());
            // A failure of the way to the service (not a fault the service sent) opens with
            // what failed, in words: the transport's detail, before the runtime's code.
            const char **detail = ::soap_faultdetail(this);
            const bool sentFault =
                error == SOAP_FAULT || error == SOAP_CLI_FAULT || error == SOAP_SVR_FAULT;
            if (error != SOAP_OK && !sentFault && !faultText.empty() && detail != nullptr &&
                *detail != nullptr && **detail != '\0')
                faultText.insert(0, shownText(*detail) + ": ");
        } catch (...) {
            faultText.clear();
        }
        // Without memory for the fault record or the text, a fixed text says so (when there is
        // memory for that).
        if (faultText.empty() && error != SOAP_OK) {
            try {
                faultText.assign(kNoMemoryFaultText);
            } catch (...) {
            }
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
    zel::account::beginOperation(this);
    (void)soap_closesock(this);
    if (carryHeader)
        ::soap_header(this);
}

int32_t SOAP_comms::connect() {
    if (connected)
        return ZEL_COMMS_CONNECTED;
    releaseExchange();
    if (send_zelConnect(nullptr, nullptr, timeout) != SOAP_OK ||
        readConnectAnswer(connectionHandle) != SOAP_OK)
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
    if (rc == SOAP_OK)
        rc = readDataAnswer(requestType, responseData);
    if (rc != SOAP_OK) {
        responseData.clear();
        return setError(ZEL_COMMS_ERR_REQUEST);
    }
    return finishExchange(ZEL_COMMS_AWAITING_RESPONSE);
}

int32_t SOAP_comms::receive() {
    dropResponse();
    releaseExchange();
    if (send_zelReceiveDataRequest(nullptr, nullptr, connectionHandle) != SOAP_OK ||
        readDataAnswer(-1, responseData) != SOAP_OK) {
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
        if (send_zelDisconnect(nullptr, nullptr, connectionHandle) != SOAP_OK ||
            readDisconnectAnswer(dummy) != SOAP_OK)
            setError(ZEL_COMMS_ERR_CONNECTION);
        connected = false;
    }
    mode &= ~SOAP_IO_KEEPALIVE;
    imode &= ~SOAP_IO_KEEPALIVE;
    omode &= ~SOAP_IO_KEEPALIVE;
}

// The receive steps of the generated readers. A fault is read as a tree (ids and references not
// followed), so it copies nothing; its texts are never read by reference. The resolution of the
// answer's references (in the last step) checks the operation's deadline; the memory all steps
// take is held to the context's budget.
template <typename Response>
int SOAP_comms::readAnswer(Response *(*get)(struct soap *, Response *, const char *, const char *),
                           Response *&out) {
    struct soap *const runtime = this;
    out = nullptr;
    std::chrono::steady_clock::time_point deadline;
    std::uint32_t seconds = 0;
    if (zel::transport::operationDeadline(runtime, deadline, seconds))
        zel::account::setDeadline(runtime, deadline, seconds);
    if (soap_begin_recv(runtime) || soap_envelope_begin_in(runtime) || soap_recv_header(runtime) ||
        soap_body_begin_in(runtime))
        return noteShortage(soap_closesock(runtime));
    const soap_mode inputMode = runtime->imode;
    if (soap_peek_element(runtime) == SOAP_OK &&
        soap_match_tag(runtime, runtime->tag, "SOAP-ENV:Fault") == 0)
        runtime->imode |= SOAP_XML_TREE;
    const int faultRead = soap_recv_fault(runtime, 1);
    runtime->imode = inputMode;
    if (faultRead != SOAP_OK)
        return noteShortage(runtime->error);
    try {
        out = get(runtime, nullptr, "", nullptr);
    } catch (const std::bad_alloc &) {
        // A string the runtime's reader assigns.
        out = nullptr;
        zel::account::noteSystemShortage(runtime, 0);
        runtime->error = SOAP_EOM;
    }
    if (out == nullptr || runtime->error != SOAP_OK)
        return noteShortage(soap_recv_fault(runtime, 0));
    if (soap_body_end_in(runtime) || soap_envelope_end_in(runtime) || soap_end_recv(runtime))
        return noteShortage(soap_closesock(runtime));
    return SOAP_OK;
}

int SOAP_comms::noteShortage(int rc) {
    struct soap *const runtime = this;
    const zel::account::Shortage shortage = zel::account::shortage(runtime);
    if (shortage == zel::account::Shortage::None)
        return rc;
    // What the failure is recorded with is small; the budget no longer refuses this operation.
    zel::account::lift(runtime);
    runtime->error = shortage == zel::account::Shortage::Time ? SOAP_EOF : SOAP_EOM;
    if (const char **detail = ::soap_faultdetail(runtime)) {
        try {
            *detail = soap_strdup(runtime, (shortage == zel::account::Shortage::System
                                                ? zel::transport::outOfMemoryDetail(runtime)
                                                : zel::account::shortageText(runtime))
                                               .c_str());
        } catch (...) {
            *detail = nullptr;
        }
    }
    return runtime->error;
}

void SOAP_comms::noteOutOfMemory() {
    error = SOAP_EOM;
    zel::account::noteSystemShortage(this, 0);
    (void)noteShortage(SOAP_EOM);
}

int SOAP_comms::readConnectAnswer(ULONG64 &handle) {
    handle = 0;
    zel2__zelConnectResponse *answer = nullptr;
    if (readAnswer(soap_get_zel2__zelConnectResponse, answer) != SOAP_OK)
        return error;
    handle = answer->connectionHandle;
    return soap_closesock(this);
}

int SOAP_comms::readDisconnectAnswer(bool &dummy) {
    dummy = false;
    zel2__zelDisconnectResponse *answer = nullptr;
    if (readAnswer(soap_get_zel2__zelDisconnectResponse, answer) != SOAP_OK)
        return error;
    dummy = answer->dummy;
    return soap_closesock(this);
}

namespace {
// Hands a read response text over: copied into a buffer that is large enough already, else moved.
void takeResponse(std::string &data, std::string &read) {
    if (data.capacity() >= read.size())
        data.assign(read);
    else
        data = std::move(read);
}
} // namespace

int SOAP_comms::readDataAnswer(int32_t requestType, std::string &text) {
    text.clear();
    int rc = SOAP_OK;
    switch (requestType) {
    case ZEL_COMMS_REQUEST_ACTIVATE: {
        zel2__zelActivateRequestResponse *answer = nullptr;
        if ((rc = readAnswer(soap_get_zel2__zelActivateRequestResponse, answer)) == SOAP_OK)
            takeResponse(text, answer->responseData);
        break;
    }
    case ZEL_COMMS_REQUEST_RETURN: {
        zel2__zelReturnRequestResponse *answer = nullptr;
        if ((rc = readAnswer(soap_get_zel2__zelReturnRequestResponse, answer)) == SOAP_OK)
            takeResponse(text, answer->responseData);
        break;
    }
    case ZEL_COMMS_REQUEST_REPAIR: {
        zel2__zelRepairRequestResponse *answer = nullptr;
        if ((rc = readAnswer(soap_get_zel2__zelRepairRequestResponse, answer)) == SOAP_OK)
            takeResponse(text, answer->responseData);
        break;
    }
    case ZEL_COMMS_REQUEST_GENERAL: {
        zel2__zelRequestResponse *answer = nullptr;
        if ((rc = readAnswer(soap_get_zel2__zelRequestResponse, answer)) == SOAP_OK)
            takeResponse(text, answer->responseData);
        break;
    }
    default: {
        zel2__zelReceiveDataRequestResponse *answer = nullptr;
        if ((rc = readAnswer(soap_get_zel2__zelReceiveDataRequestResponse, answer)) == SOAP_OK)
            takeResponse(text, answer->responseData);
        break;
    }
    }
    if (rc != SOAP_OK)
        return error;
    return soap_closesock(this);
}

std::string SOAP_comms::shownText(const std::string &text) const {
    const std::string shown = zel::comms::redactPasswords(text);
    // A received SOAP fault's texts are the peer's, which may echo the proxy credentials it got;
    // the texts of any other failure are this library's (which never show them), and a short
    // password would be hidden in every word that holds it.
    if (!soap_soap_error_check(error))
        return shown;
    return zel::comms::redactCredentials(shown, proxyUserid, proxyPasswd);
}

int32_t SOAP_comms::failStep(int32_t errorNumber) noexcept {
    try {
        try {
            throw;
        } catch (const std::bad_alloc &) {
            noteOutOfMemory();
        } catch (...) {
        }
        return setError(errorNumber);
    } catch (...) {
        lastError = errorNumber;
        status = ZEL_COMMS_FAILED;
        return 0;
    }
}

const char *SOAP_comms::recvData() const {
    if (status == ZEL_COMMS_FAILED || textSlot == nullptr)
        return nullptr;
    return *textSlot;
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
        // Every text of the fault may come from the peer: credentials it echoes are hidden.
        doc += "<FaultCode>";
        if (code != nullptr && *code != nullptr)
            zel::xml::appendXmlText(doc, shownText(*code));
        if (version == 2) {
            const char *subcode = ::soap_fault_subcode(this);
            doc += "[";
            zel::xml::appendXmlText(doc, subcode != nullptr ? shownText(subcode) : "no subcode");
            doc += "]";
        }
        doc += "</FaultCode>";
        if (const char *text = soap_fault_string()) {
            doc += "<FaultString>";
            zel::xml::appendXmlText(doc, shownText(text));
            doc += "</FaultString>";
        }
        // The detail is the raw XML content of the fault's detail element.
        if (const char *detail = soap_fault_detail()) {
            doc += "<FaultDetail>";
            doc += shownText(detail);
            doc += "</FaultDetail>";
        }
    }
    doc += "</ZelFault>";
    faultDocument.swap(doc);
    return faultDocument.c_str();
}
