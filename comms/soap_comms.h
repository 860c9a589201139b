// The exchange context: the activation service proxy extended with the state
// of one conversation (status, last error, callback, target settings,
// connection handle and the texts handed to the caller).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "api/zelcomms.h"
#include "comms/redaction.h"
#include "soapActivationBindingProxy.h"

namespace zel::transport {
class Client;
}

namespace zel::comms {

// Namespace of the fault document (its default namespace and the base of its
// schema location).
extern const char *const kFaultDocumentNamespace;

// Bounds of one service operation, where the target description sets none: the size of an
// answer (MaxAnswerSize, bytes) and the whole time of an operation (OperationTimeout, seconds).
constexpr std::uint64_t kDefaultMaxAnswerBytes = 64ULL * 1024 * 1024;
constexpr std::int32_t kDefaultOperationSeconds = 600;
// The memory the runtime may hold for one operation (the blocks it takes while reading an answer
// and the values it makes from it, copies for references included): twice the bound on the
// answer's size (each text of an answer is held once in the runtime's blocks and once as the
// value made from it) and a margin for the runtime's tables and records.
constexpr std::uint64_t kMemoryMargin = 16ULL * 1024 * 1024;
constexpr std::uint64_t memoryBudget(std::uint64_t maxAnswerBytes) {
    return maxAnswerBytes > (UINT64_MAX - kMemoryMargin) / 2 ? UINT64_MAX
                                                             : 2 * maxAnswerBytes + kMemoryMargin;
}

} // namespace zel::comms

// Named by the public header as the opaque context type, hence global.
// Note: `status` and `endpoint` hide the runtime context's members of the
// same names (the HTTP status and the parsed endpoint); the runtime reaches
// its own through struct soap.
class SOAP_comms : public ActivationBindingProxy {
public:
    // Never throws for a bad target description: that leaves status 0 and
    // error 30. The callback is active from the first status change on.
    SOAP_comms(const char *targetDescription, zelCommsStatusCallback statusCallback,
               void *userData);
    // The same with the given HTTP client below the transport instead of the platform's
    // (null: the platform's). Internal: tests give a context its client this way.
    SOAP_comms(const char *targetDescription, zelCommsStatusCallback statusCallback, void *userData,
               std::shared_ptr<zel::transport::Client> client);
    ~SOAP_comms() override;

    SOAP_comms(const SOAP_comms &) = delete;
    SOAP_comms &operator=(const SOAP_comms &) = delete;

    // The status rule: every status change except the move to 0.
    int32_t setStatus(int32_t newStatus);
    // The error rule: records the error, fills the text slot with the fault
    // text, moves the status to 0. Always returns 0.
    int32_t setError(int32_t errorNumber);

    // Exchange steps.
    int32_t connect();                                                             // 7, 3 or 0
    int32_t sendRequest(int32_t requestType, const char *requestText, bool block); // 11, 8, 3, 0
    int32_t receive();                                                             // 11, 10, 3 or 0
    int32_t poll();                                                                // 11, 9, 3 or 0
    // Disconnects when connected and clears keep-alive; run before deletion.
    void close();

    // For a step that an exception ended for want of memory: the runtime's out-of-memory code
    // and a detail that says so, for the fault text that the error rule writes next.
    void noteOutOfMemory();

    // The fault document, or null when the status is not 0.
    const char *getFault();

    // An exception ended a step (exhausted memory, or a caller's callback that threw): the step's
    // failure through the error rule, and when even that throws, the error and status 0 without
    // a text. Called inside the handler; never throws; returns 0.
    int32_t failStep(int32_t errorNumber) noexcept;
    // The caller's variable that receives the response text or the fault text.
    void useTextSlot(const char **slot) { textSlot = slot; }
    // zelCommsCancelPolling's request, possibly from another thread.
    void requestCancel() { cancelRequested = true; }

    // The state as the exported getters (and tests) read it.
    int32_t currentStatus() const { return status; }
    int32_t lastErrorNumber() const { return lastError; }
    int32_t pollIntervalSeconds() const { return pollInterval; }
    int32_t connectTimeout() const { return timeout; }
    // The text slot's text, or null when the status is 0 or no slot was given.
    const char *recvData() const;
    bool cancelPending() const { return cancelRequested; }
    bool isConnected() const { return connected; }
    ULONG64 heldConnectionHandle() const { return connectionHandle; }
    const char *const *currentTextSlot() const { return textSlot; }
    const std::string &currentFaultText() const { return faultText; }
    const std::string &targetError() const { return targetErrorText; }
    const std::string &endpointText() const { return endpoint; }
    const std::string &proxyHostText() const { return proxyHost; }
    const std::string &proxyUser() const { return proxyUserid; }
    const std::string &proxyPassword() const { return proxyPasswd; }
    const std::string &responseText() const { return responseData; }
    const std::string &faultDocumentText() const { return faultDocument; }
    const std::string &requestText() const { return requestBuffer; }

private:
    int32_t status = ZEL_COMMS_CREATED;
    int32_t lastError = ZEL_COMMS_ERR_NONE;
    zelCommsStatusCallback statusCallback = nullptr;
    void *userData = nullptr;
    int32_t timeout = 0;
    int32_t pollInterval = ZEL_COMMS_DEFAULT_POLL_INTERVAL;
    ULONG64 connectionHandle = 0;
    // Set by zelCommsCancelPolling, possibly from another thread.
    std::atomic<bool> cancelRequested{false};
    const char **textSlot = nullptr;
    bool connected = false;
    std::string targetErrorText;
    std::string faultDocument;
    std::string faultText;
    // The runtime's endpoint and proxy settings point into these four, which
    // are written only during construction.
    std::string endpoint;
    std::string proxyHost;
    std::string proxyUserid;
    std::string proxyPasswd;
    std::string responseData;
    // The request text being sent (its buffer is kept for the next one).
    std::string requestBuffer;

    // Bounds of one service operation (target description, else the defaults above).
    std::uint64_t maxAnswerBytes = zel::comms::kDefaultMaxAnswerBytes;
    int32_t operationTimeout = zel::comms::kDefaultOperationSeconds;

    // Reads the answer of the operation just sent (see soap_comms.cpp); out is the response
    // structure, valid until the next exchange.
    template <typename Response>
    int readAnswer(Response *(*get)(struct soap *, Response *, const char *, const char *),
                   Response *&out);
    // When the memory account stopped the reading (budget, system or deadline): the error
    // (SOAP_EOM, or SOAP_EOF for the deadline) and a fault detail that says so. Returns the
    // error, else `rc`.
    int noteShortage(int rc);
    // The answers of the service operations, read with readAnswer into the given value.
    int readConnectAnswer(ULONG64 &handle);
    int readDisconnectAnswer(bool &dummy);
    int readDataAnswer(int32_t requestType, std::string &data); // a request type, or -1: receive
    void readTargetDescription(const std::string &text);
    // A fault text as it is shown: URL passwords and Passwd elements hidden, and in a received
    // fault this context's proxy credentials too (comms/redaction.h).
    std::string shownText(const std::string &text) const;
    // Releases what the runtime allocated for the previous exchange.
    void releaseExchange();
    // Clears the previous response text and frees a large one's buffer; a
    // text slot that showed it shows the empty text, as after a clear().
    void dropResponse();
    // Writes the present response text to the text slot and moves to 11, or
    // moves to `emptyStatus` when there is none.
    int32_t finishExchange(int32_t emptyStatus);
};

static_assert(sizeof(std::atomic<bool>) == 1 && std::atomic<bool>::is_always_lock_free,
              "the cancel flag is one lock-free byte");
static_assert(sizeof(ULONG64) == 8, "connection handles are 64 bits wide");
