// A scripted client for the transport's hook tests: it answers every operation from a script
// (failures at chosen calls, status codes, error codes, dialog answers, body pieces,
// connection-closed notices) and records every call with its arguments.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "transport/client.h"
#include "transport/client_options.h"
#include "transport/error_dialog.h"
#include "transport/proxy_credentials.h"
#include "transport/rate_watch.h"
#include "transport/transfer_account.h"

namespace zeltest {

// One recorded call. Handles appear as "#<n>", numbered in the order the fake created them.
struct FakeCall {
    std::string op;                    // the Client method, e.g. "sendRequest"
    std::string handle;                // object operated on, "" when none
    std::string created;               // object created by the call, "" when none
    std::vector<std::string> texts;    // text arguments in order ("<null>" for null)
    std::vector<std::uint64_t> values; // numeric arguments in order
    std::string data;                  // bytes passed (body, header line, option text)
    bool ok = true;                    // what the call answered
    std::uint32_t error = 0;           // the error code recorded when it failed
};

// The answer to one sendRequest.
struct FakeResponse {
    std::uint32_t sendError = 0; // fail the send with this code (0: succeed)
    std::uint32_t status = 200;  // status code of the response
    // Location header of the response; with sendError 12156, status and location are the
    // refused redirect's and stay queryable.
    std::string location;
    std::string reason = "OK";       // reason phrase of the status line
    std::string body;                // body delivered by readFile
    std::vector<std::size_t> pieces; // most bytes per readFile, in turn (empty: no limit)
    int closedNoticeAtRead = 0;      // emit 51 during this readFile of the response (1-based)
    int readErrorAtRead = 0;         // this readFile (1-based) fails ...
    bool readErrorAtEnd = false;     // ... or the one that finds the body's end does ...
    std::uint32_t readError = 0;     // ... with this code
    // The failing send or read returns only once the operation's deadline (the bounds the
    // transport set last) has passed.
    bool failAtDeadline = false;
    // The Content-Length header's text (empty: the answer has none).
    std::string contentLength;
    // Who answered, as answerSource tells it.
    zel::transport::Client::AnswerSource source = zel::transport::Client::AnswerSource::Unknown;
    // Bytes of the answer's head that came, also before a send that fails, and how long the
    // send waited for them (counted by the rate below, not waited).
    std::size_t headBytes = 0;
    int headMs = 0;
    // The minimum rate over the reads: its rule, and how long each read takes, in turn (a time
    // the fake only counts, it does not wait; empty: the rate is not watched). The read that
    // ends a window with too few bytes fails with the time-out code.
    zel::transport::RateWatch rate;
    std::vector<int> readMs;
    // What the client tells after the failed send or read of this response, read into the
    // facts by the transport core as every client's are (factsKnown false: nothing more than
    // the error code): what only a client knows (the server, the proxy it went through,
    // whether the system's settings may have named one, the system's error, the limits of its
    // own bounds), where its platform placed the failure, which of its own time-outs expired
    // (MinimumRate comes from the rate above), and a tunnel that was asked for.
    bool factsKnown = false;
    zel::transport::FailureFacts known;
    zel::transport::FailureCause::Stage stage = zel::transport::FailureCause::Stage::FromCode;
    zel::transport::FailureFacts::Timeout timeout = zel::transport::FailureFacts::Timeout::None;
    std::uint32_t timeoutMs = 0;
    bool tunnelPending = false;
    // With a 407: the schemes its Proxy-Authenticate lines name. The fake learns from them as
    // every client does (learnProxyScheme) and may send again at once, taking the next response.
    unsigned proxyOffers = 0;
    // A refusal that stays, answering every send of the request, until the request holds what
    // the error dialog decided to resolve it: the certificate problem of sendError accepted, or
    // (status 407) the dialog's proxy credentials on the send. Then the next response answers.
    bool untilResolved = false;
};

// What one send of the fake carried as its proxy credential, as the core planned it: the fake's
// engine is the one that answers any 407 with credentials it holds, an origin's too, and its
// own lines go wherever the request goes.
struct FakeProxySend {
    zel::transport::ProxyCredentialPlan plan;
    std::string user;      // whose credentials (empty with none)
    bool basic = false;    // a Basic credential went with the request
    bool toOrigin = false; // the origin (source Server) was given the proxy credential
};

class FakeClient final : public zel::transport::Client {
public:
    FakeClient();
    ~FakeClient() override;

    // --- Script ---------------------------------------------------------------------------------
    // The nth call (1-based) of the operation `op` fails with `code`.
    void failOperation(const std::string &op, int nth, std::uint32_t code);
    // Answers for the sends, in order; when none is left the default response is used.
    void queueResponse(FakeResponse response);
    void setDefaultResponse(FakeResponse response) { defaultResponse_ = std::move(response); }
    // Answers of errorDialog, in order; when none is left it answers inet::kErrorCancelled.
    void queueDialogAnswer(std::uint32_t answer) { dialogAnswers_.push_back(answer); }
    // Without queued answers, errorDialog asks this resolver and stores its decision on the
    // request as every client does (decideErrorDialog).
    void setErrorDialog(zel::transport::ErrorDialogResolver resolver) {
        resolver_ = std::move(resolver);
    }
    // Emit a connection-closed notice for the current request during the nth call of `op`.
    void closedNoticeAt(const std::string &op, int nth);

    // --- Record ---------------------------------------------------------------------------------
    const std::vector<FakeCall> &calls() const { return calls_; }
    std::vector<FakeCall> calls(const std::string &op) const;
    // The operations in call order, e.g. {"crackUrl", "connect", ...}.
    std::vector<std::string> opSequence() const;
    // Objects created and not closed.
    std::size_t openObjects() const;
    // closeHandle calls on an object that was already closed or never existed.
    int badCloses() const { return badCloses_; }
    // Header lines that a request carries (after the add-if-new rule).
    std::vector<std::string> requestHeaders(const std::string &request) const;
    // The body pointer of the last sendRequest (to tell a borrowed body from a copy).
    const void *lastBodyPointer() const { return lastBody_; }
    // The proxy credential of every send, resends within one sendRequest included.
    const std::vector<FakeProxySend> &proxySends() const { return proxySends_; }

    // --- Client ---------------------------------------------------------------------------------
    ZEL_CLIENT_OPERATIONS
    // Kept, not recorded as a call: the bounds the transport set last.
    void setOperationBounds(zel::transport::Handle request,
                            const zel::transport::OperationBounds &bounds) override {
        (void)request;
        lastBounds = bounds;
    }
    zel::transport::OperationBounds lastBounds;
    std::uint32_t lastError() override { return lastError_; }
    AnswerSource answerSource(zel::transport::Handle request) override;
    bool failureFacts(zel::transport::Handle request, zel::transport::FailureFacts &facts) override;

private:
    struct Object {
        int id = 0;
        char kind = 's'; // 's' session, 'c' connection, 'r' request
        bool open = true;
        Object *parent = nullptr;
        zel::transport::ContextValue context = 0;
        zel::transport::StatusCallback callback = nullptr;
        std::vector<std::string> headers;
        bool sent = false;
        bool failed = false; // the last send or read failed
        FakeResponse response;
        // What the request's send saw, as a client keeps it, and the facts of its failure.
        zel::transport::TransferAccount account;
        std::chrono::steady_clock::time_point readClock; // the reads' counted time
        zel::transport::FailureFacts facts;
        std::size_t readOffset = 0;
        std::size_t pieceIndex = 0;
        int reads = 0;
        // A session's access type and proxy credentials, and the scheme its proxy asked for.
        std::uint32_t accessType = 0;
        bool bypassList = false;
        bool haveProxyUser = false, haveProxyPassword = false;
        std::string proxyUser, proxyPassword;
        unsigned proxyScheme = 0;
        // A request's flags, and what the error dialog decided for it.
        std::uint32_t flags = 0;
        std::vector<zel::transport::ErrorDialogDecision::Store> decided;
        bool dialogProxyCredentials = false;
        std::string dialogProxyUser, dialogProxyPassword;
    };

    FakeCall &begin(const std::string &op, zel::transport::Handle handle);
    // Decides whether the call being recorded fails by script; records the code if so.
    bool scriptedFailure(FakeCall &call);
    bool fail(FakeCall &call, std::uint32_t code);
    // Waits for the deadline of lastBounds when the response asks for it.
    void awaitDeadline(const FakeResponse &response) const;
    // The failure of r's send or read with this code (timeout: one of the client's own), its
    // facts read from r's account; records the code.
    bool failRequest(FakeCall &call, Object &r, std::uint32_t code,
                     zel::transport::FailureFacts::Timeout timeout);
    Object *object(zel::transport::Handle handle, char kind);
    std::string label(zel::transport::Handle handle) const;
    zel::transport::Handle create(char kind, Object *parent, zel::transport::ContextValue ctx);
    void maybeNotice(const std::string &op, Object *request);
    zel::transport::StatusCallback callbackOf(const Object *object) const;
    Object *sessionOf(Object *request);
    // The core's plan for the request's next send, recorded.
    zel::transport::ProxyCredentialPlan planSend(Object *request);
    // Whether the request holds what resolves the refusal.
    bool resolved(const Object *request, const FakeResponse &refusal) const;

    std::vector<std::unique_ptr<Object>> objects_;
    std::vector<FakeCall> calls_;
    std::map<std::string, int> opCounts_;
    std::map<std::pair<std::string, int>, std::uint32_t> failures_;
    std::map<std::pair<std::string, int>, bool> notices_;
    std::deque<FakeResponse> responses_;
    FakeResponse defaultResponse_;
    std::deque<std::uint32_t> dialogAnswers_;
    zel::transport::ErrorDialogResolver resolver_;
    std::vector<FakeProxySend> proxySends_;
    std::uint32_t lastError_ = 0;
    int badCloses_ = 0;
    const void *lastBody_ = nullptr;
};

} // namespace zeltest
