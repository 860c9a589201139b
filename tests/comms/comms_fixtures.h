// Helpers for the exchange context tests: canned service answers for the
// loopback server, and a status callback that records what it is told.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "comms/soap_comms.h"
#include "loopback_server.h"

namespace commstest {

using Change = std::pair<int32_t, int32_t>; // (old status, new status)

// Canned answers of the activation service (SOAP 1.1 unless named otherwise).
inline zeltest::CannedResponse answer(const std::string &envelope, int httpStatus = 200) {
    zeltest::CannedResponse r;
    r.bytes = zeltest::httpResponse(httpStatus, envelope);
    return r;
}

inline zeltest::CannedResponse connectAnswer(uint64_t handle = 1001) {
    return answer(zeltest::soap11Envelope("<zel2:zelConnectResponse><connectionHandle>" +
                                          std::to_string(handle) +
                                          "</connectionHandle></zel2:zelConnectResponse>"));
}

// An answer of the request and receive operations (any response element name
// is read, so one form serves all five).
inline zeltest::CannedResponse dataAnswer(const std::string &responseData,
                                          const std::string &header = "") {
    return answer(zeltest::soap11Envelope("<zel2:zelRequestResponse><responseData>" + responseData +
                                              "</responseData></zel2:zelRequestResponse>",
                                          header));
}

inline zeltest::CannedResponse disconnectAnswer() {
    return answer(zeltest::soap11Envelope(
        "<zel2:zelDisconnectResponse><dummy>true</dummy></zel2:zelDisconnectResponse>"));
}

inline zeltest::CannedResponse fault11(const std::string &code, const std::string &string,
                                       const std::string &detail = "") {
    std::string body = "<SOAP-ENV:Fault><faultcode>" + code + "</faultcode><faultstring>" + string +
                       "</faultstring>";
    if (!detail.empty())
        body += "<detail>" + detail + "</detail>";
    body += "</SOAP-ENV:Fault>";
    return answer(zeltest::soap11Envelope(body), 500);
}

inline zeltest::CannedResponse fault12(const std::string &code, const std::string &subcode,
                                       const std::string &reason) {
    std::string body =
        "<SOAP-ENV:Fault><SOAP-ENV:Code><SOAP-ENV:Value>" + code + "</SOAP-ENV:Value>";
    if (!subcode.empty())
        body +=
            "<SOAP-ENV:Subcode><SOAP-ENV:Value>" + subcode + "</SOAP-ENV:Value></SOAP-ENV:Subcode>";
    body += "</SOAP-ENV:Code><SOAP-ENV:Reason><SOAP-ENV:Text xml:lang=\"en\">" + reason +
            "</SOAP-ENV:Text></SOAP-ENV:Reason></SOAP-ENV:Fault>";
    return answer(zeltest::soap12Envelope(body), 500);
}

inline std::string targetFor(const std::string &url, const std::string &extraXml = "") {
    return "<Target><URI>" + url + "</URI><Timeout>10</Timeout>" + extraXml + "</Target>";
}

// The fault text the runtime prints for a received SOAP 1.1 fault without detail.
inline std::string faultText11(const std::string &code, const std::string &string) {
    return "SOAP 1.1 fault " + code + "[no subcode]\n\"" + string + "\"\nDetail: [no detail]\n";
}

// Records every callback; answers 1 at the changes listed in `cancelAt`
// (old status -1 matches any), and runs `onCall` first when set.
struct Recorder {
    std::vector<Change> calls;
    std::vector<std::string> slotSeen; // the text slot's text at each call ("<null>" if none)
    std::vector<Change> cancelAt;
    const char **slot = nullptr;
    std::function<void(int32_t oldStatus, int32_t newStatus)> onCall;

    static int32_t callback(void *userData, int32_t oldStatus, int32_t newStatus) {
        auto *self = static_cast<Recorder *>(userData);
        self->calls.emplace_back(oldStatus, newStatus);
        self->slotSeen.push_back(self->slot && *self->slot ? *self->slot : "<null>");
        if (self->onCall)
            self->onCall(oldStatus, newStatus);
        for (const Change &c : self->cancelAt)
            if ((c.first == -1 || c.first == oldStatus) && c.second == newStatus)
                return 1;
        return 0;
    }
    void clear() {
        calls.clear();
        slotSeen.clear();
    }
};

// Blocks on the runtime's allocation lists, to see that they stay bounded.
inline size_t allocationCount(const struct soap *soap) {
    size_t n = 0;
    for (char *q = static_cast<char *>(soap->alist); q != nullptr;
         q = *reinterpret_cast<char **>(q))
        ++n;
    for (const struct soap_clist *c = soap->clist; c != nullptr; c = c->next)
        ++n;
    return n;
}

} // namespace commstest
