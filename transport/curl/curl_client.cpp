// The client interface over libcurl.
//
// A session is one share handle (its connection cache, so connections are
// kept alive across requests and SOAP calls even though the transport closes
// its request and connection objects after each call; cookies, DNS and TLS
// sessions) and a multi handle of the process's pool that runs its transfers
// while the session is open. A connection object only names a host and
// port. A request object owns one easy handle; sendRequest runs the transfer
// on the session's multi handle until the final response head has arrived,
// and readFile pumps it on, a buffer at a time: the body reaches the caller
// as it arrives, and a full buffer pauses the transfer instead of growing.
//
// Everything runs on the caller's thread; the only locks guard the table of
// live handles and the process's pools.
#include "transport/curl/curl_client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "transport/curl/curl_errors.h"
#include "transport/curl/curl_multi_pool.h"
#include "transport/curl/curl_objects.h"
#include "transport/curl/curl_proxy_config.h"
#include "transport/curl/curl_request_setup.h"
#include "transport/curl/curl_tls_probe.h"
#include "transport/error_dialog.h"
#include "transport/http_text.h"
#include "transport/url.h"

namespace zel::transport::curl {

namespace {
thread_local std::uint32_t tLastError = 0;
} // namespace

bool fail(std::uint32_t code) {
    tLastError = code;
    return false;
}

unsigned fromCurlAuth(unsigned long mask) {
    return ((mask & CURLAUTH_BASIC) ? kProxySchemeBasic : 0u) |
           ((mask & CURLAUTH_DIGEST) ? kProxySchemeDigest : 0u) |
           ((mask & CURLAUTH_NTLM) ? kProxySchemeNtlm : 0u) |
           ((mask & CURLAUTH_NEGOTIATE) ? kProxySchemeOther : 0u);
}

unsigned long toCurlAuth(unsigned schemes) {
    return ((schemes & kProxySchemeBasic) ? CURLAUTH_BASIC : 0ul) |
           ((schemes & kProxySchemeDigest) ? CURLAUTH_DIGEST : 0ul) |
           ((schemes & kProxySchemeNtlm) ? CURLAUTH_NTLM : 0ul) |
           ((schemes & kProxySchemeOther) ? CURLAUTH_NEGOTIATE : 0ul);
}

namespace {

// The standard reason phrase of a status that a proxy may refuse a tunnel with.
const char *standardReason(std::uint32_t status) {
    switch (status) {
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 407:
        return "Proxy Authentication Required";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    default:
        return "";
    }
}

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// --- The client --------------------------------------------------------------------------------

class CurlClient final : public Client {
public:
    explicit CurlClient(const ClientOptions &options) : options_(options) { globalInit(); }
    ~CurlClient() override {
        // Sessions the transport did not close go with the client.
        for (ClientObject *s : table_.sessions())
            closeHandle(s);
    }

    ZEL_CLIENT_OPERATIONS
    void setOperationBounds(Handle request, const OperationBounds &bounds) override {
        if (auto *r = find<Request>(request, Kind::Request))
            r->bounds = bounds;
    }
    std::uint32_t lastError() override { return tLastError; }
    AnswerSource answerSource(Handle request) override {
        auto *r = find<Request>(request, Kind::Request);
        if (!r || !r->sent)
            return AnswerSource::Unknown;
        if (r->tunnelRefused)
            return AnswerSource::Proxy;
        // Direct, or through a tunnel that was set up: the origin's. A forwarded request's
        // answer may be the proxy's own.
        const bool forwarded = !(r->flags & inet::kFlagSecure) &&
                               r->connection->session->accessType != inet::kOpenTypeDirect;
        return forwarded ? AnswerSource::Unknown : AnswerSource::Server;
    }
    bool proxyDecision(Handle sessionOrRequest, ProxyDecision &decision) override {
        const Session *s = find<Session>(sessionOrRequest, Kind::Session);
        if (s == nullptr)
            if (const auto *r = find<Request>(sessionOrRequest, Kind::Request))
                s = r->connection->session;
        if (s == nullptr || !s->decided)
            return false;
        decision = s->decision;
        return true;
    }
    bool failureFacts(Handle request, FailureFacts &facts) override {
        auto *r = find<Request>(request, Kind::Request);
        if (!r || !failureKnown(r->facts))
            return false;
        facts = r->facts;
        return true;
    }
    void setTraceSink(Handle session, TraceSink *sink) override {
        if (auto *s = find<Session>(session, Kind::Session))
            s->trace = sink;
    }

private:
    template <class T> T *find(Handle h, Kind kind) { return table_.find<T>(h, kind); }
    // Frees what the client holds for one object; the table has closed what lay under it.
    void release(ClientObject *o);
    void closeSession(Session *s);
    void closeRequest(Request *r);

    void endTransfer(Request &r);
    // Ends the request's transfer at the operation's deadline.
    void endOnDeadline(Request &r);
    // One transfer of the request's send: the answer's head, or the failure.
    bool transfer(Request &r, const void *body, std::uint32_t bodyLength);
    // The transfer through each entry of the system's proxy list in turn, for as long as the
    // connect fails and the operation has time left.
    bool transferThroughList(Request &r, const void *body, std::uint32_t bodyLength);
    // After an answered send: the schemes the proxy asked for become the session's; whether
    // they answer a 407 that the transfer could not.
    bool learnProxySchemes(Request &r);
    void pump(Request &r, bool (*enough)(const Request &));
    bool keepsMinimumRate(Request &r, Clock::time_point now);
    void collectDone(Session &s);

    const ClientOptions options_;
    HandleTable table_;
};

// --- Operations --------------------------------------------------------------------------------

bool CurlClient::crackUrl(const char *url, UrlParts &parts) {
    const std::uint32_t error = splitUrl(url, parts);
    return error == 0 ? true : fail(error);
}

Handle CurlClient::openSession(const char *agent, std::uint32_t accessType, const char *proxy,
                               const char *, std::uint32_t) {
    if (accessType != inet::kOpenTypePreconfig && accessType != inet::kOpenTypeDirect &&
        accessType != inet::kOpenTypeProxy) {
        fail(inet::kErrorInvalidParameter);
        return nullptr;
    }
    if (accessType == inet::kOpenTypeProxy && (!proxy || !*proxy)) {
        fail(inet::kErrorInvalidParameter);
        return nullptr;
    }
    auto s = std::unique_ptr<Session>(new (std::nothrow) Session());
    if (!s) {
        fail(inet::kErrorNotEnoughMemory);
        return nullptr;
    }
    s->agent = agent ? agent : "";
    s->accessType = accessType;
    if (accessType == inet::kOpenTypeProxy)
        s->proxy = proxy;
    // A session's own proxy (or none) is decided now; the system's settings at its first send.
    if (accessType != inet::kOpenTypePreconfig)
        decideSession(*s, options_, "", 0);
    if (options_.connectTimeoutMs)
        s->connectMs = options_.connectTimeoutMs;
    if (options_.receiveTimeoutMs)
        s->receiveMs = options_.receiveTimeoutMs;
    if (options_.sendTimeoutMs)
        s->sendMs = options_.sendTimeoutMs;
    s->multi = takeMultiHandle();
    s->share = curl_share_init();
    if (!s->multi || !s->share) {
        giveBackMultiHandle(s->multi);
        if (s->share)
            curl_share_cleanup(s->share);
        fail(inet::kErrorOutOfHandles);
        return nullptr;
    }
    curl_share_setopt(s->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(s->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(s->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    // The session's kept connections, so that its multi handle holds none.
    curl_share_setopt(s->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    Session *raw = s.release();
    table_.add(raw);
    return raw;
}

bool CurlClient::setOption(Handle session, std::uint32_t option, const void *value,
                           std::uint32_t length) {
    auto *s = find<Session>(session, Kind::Session);
    if (!s)
        return fail(inet::kErrorInvalidHandle);
    switch (option) {
    case inet::kOptionProxyUsername:
    case inet::kOptionProxyPassword: {
        if (!value && length > 0)
            return fail(inet::kErrorInvalidParameter);
        std::string text(static_cast<const char *>(value), value ? length : 0);
        if (option == inet::kOptionProxyUsername) {
            s->proxyUser = text;
            s->hasProxyUser = true;
        } else {
            s->proxyPassword = text;
            s->hasProxyPassword = true;
        }
        return true;
    }
    case inet::kOptionConnectTimeout:
    case inet::kOptionReceiveTimeout:
    case inet::kOptionSendTimeout: {
        if (!value || length != sizeof(std::uint32_t))
            return fail(inet::kErrorBadOptionLength);
        std::uint32_t ms;
        std::memcpy(&ms, value, sizeof ms);
        // 0 is kept as "no time-out of the caller's": the client's default stays finite.
        if (ms == 0)
            return true;
        (option == inet::kOptionConnectTimeout   ? s->connectMs
         : option == inet::kOptionReceiveTimeout ? s->receiveMs
                                                 : s->sendMs) = ms;
        return true;
    }
    default:
        return fail(inet::kErrorInvalidOption);
    }
}

StatusCallback CurlClient::setStatusCallback(Handle session, StatusCallback callback) {
    auto *s = find<Session>(session, Kind::Session);
    if (!s) {
        fail(inet::kErrorInvalidHandle);
        return nullptr;
    }
    StatusCallback previous = s->callback;
    s->callback = callback;
    return previous;
}

Handle CurlClient::connect(Handle session, const char *host, std::uint16_t port, const char *,
                           const char *, std::uint32_t service, std::uint32_t,
                           ContextValue context) {
    auto *s = find<Session>(session, Kind::Session);
    if (!s) {
        fail(inet::kErrorInvalidHandle);
        return nullptr;
    }
    if (!host || !*host || service != inet::kServiceHttp) {
        fail(inet::kErrorInvalidParameter);
        return nullptr;
    }
    auto *c = new (std::nothrow) Connection(s);
    if (!c) {
        fail(inet::kErrorNotEnoughMemory);
        return nullptr;
    }
    c->host = host;
    c->port = port ? port : inet::kDefaultHttpPort;
    c->context = context;
    table_.add(c);
    return c;
}

Handle CurlClient::openRequest(Handle connection, const char *verb, const char *object,
                               const char *, const char *, const char *const *, std::uint32_t flags,
                               ContextValue context) {
    auto *c = find<Connection>(connection, Kind::Connection);
    if (!c) {
        fail(inet::kErrorInvalidHandle);
        return nullptr;
    }
    auto *r = new (std::nothrow) Request(c);
    if (!r) {
        fail(inet::kErrorNotEnoughMemory);
        return nullptr;
    }
    // Always a fresh easy handle: libcurl 7.88 unfolds a continuation line
    // that starts an answer's head into the last header of the handle's
    // previous transfer, which it has already freed (also after
    // curl_easy_reset). A handle that carried a transfer is never used again.
    r->easy = curl_easy_init();
    if (!r->easy) {
        delete r;
        fail(inet::kErrorOutOfHandles);
        return nullptr;
    }
    Session &s = *c->session;
    r->received.swap(s.spareReceived);
    r->headerText.swap(s.spareHeaderText);
    r->headers.swap(s.spareHeaders);
    r->headerNodes.swap(s.spareHeaderNodes);
    r->verb = verb && *verb ? verb : "GET";
    r->object = object && *object ? object : "/";
    r->flags = flags;
    r->context = context;
    table_.add(r);
    return r;
}

// Keeps a header line (with a terminator) in the request's text; name is a view into line.
// The views of the lines kept before follow the text when it moves.
void keepHeader(Request &r, std::string_view line, std::string_view name) {
    // A session's first request takes room for a usual head at once, instead of growing (and
    // moving its views) line by line; later requests reuse it.
    if (r.headers.empty() && r.headerText.capacity() < kFirstHeaderRoom) {
        r.headerText.reserve(kFirstHeaderRoom);
        r.headers.reserve(kFirstHeaderLines);
    }
    const char *before = r.headerText.data();
    const std::size_t at = r.headerText.size();
    r.headerText.append(line.data(), line.size()).push_back('\0');
    const char *text = r.headerText.data();
    if (text != before)
        for (Header &h : r.headers) {
            h.name = std::string_view(text + (h.name.data() - before), h.name.size());
            h.line = std::string_view(text + (h.line.data() - before), h.line.size());
        }
    r.headers.push_back(
        Header{std::string_view(text + at + (name.data() - line.data()), name.size()),
               std::string_view(text + at, line.size())});
}

bool CurlClient::addRequestHeaders(Handle request, const char *headers, std::uint32_t headersLength,
                                   std::uint32_t modifiers) {
    auto *r = find<Request>(request, Kind::Request);
    if (!r)
        return fail(inet::kErrorInvalidHandle);
    if (!headers)
        return fail(inet::kErrorInvalidParameter);
    // Views into the caller's text: a header is copied once, into the request's text, and only
    // when it is kept.
    bool exists = false;
    const bool wellFormed =
        forEachHeaderLine(std::string_view(headers, headersLength), [&](HeaderLineView h) {
            auto same = [&](const Header &x) {
                return x.name.size() == h.name.size() && equalNoCase(x.name, h.name);
            };
            if (modifiers & inet::kAddReqFlagReplace) {
                r->headers.erase(std::remove_if(r->headers.begin(), r->headers.end(), same),
                                 r->headers.end());
                if (!trimView(h.line.substr(h.line.find(':') + 1)).empty())
                    keepHeader(*r, h.line, h.name);
            } else if ((modifiers & inet::kAddReqFlagAddIfNew) &&
                       std::find_if(r->headers.begin(), r->headers.end(), same) !=
                           r->headers.end()) {
                exists = true;
            } else {
                keepHeader(*r, h.line, h.name);
            }
        });
    if (!wellFormed)
        return fail(inet::kErrorHttpInvalidHeader);
    return exists ? fail(inet::kErrorHttpHeaderAlreadyExists) : true;
}

// Takes the request's transfer off the session, closing its connection when
// the transfer did not finish.
void CurlClient::endTransfer(Request &r) {
    if (r.inMulti) {
        curl_multi_remove_handle(r.connection->session->multi, r.easy);
        r.inMulti = false;
    }
}

void CurlClient::endOnDeadline(Request &r) {
    // curl tells of the TCP connect only once TLS is up too: a socket of the session that no
    // request owns yet and that has a peer is this transfer's, still in its handshake. (Asked
    // before the transfer goes, which closes it.)
    r.account.tcpUp = false;
    if (!r.account.started)
        for (const auto &entry : r.connection->session->socketUser) {
            sockaddr_storage peer{};
            socklen_t length = sizeof peer;
            if (entry.second.user == nullptr &&
                ::getpeername(entry.first, reinterpret_cast<sockaddr *>(&peer), &length) == 0)
                r.account.tcpUp = true;
        }
    r.failure = inet::kErrorTimeout;
    r.refusal = Request::Refusal::Deadline;
    r.timeoutKind = FailureFacts::Timeout::None;
    endTransfer(r);
    r.done = true;
}

void CurlClient::collectDone(Session &s) {
    int left = 0;
    while (CURLMsg *m = curl_multi_info_read(s.multi, &left)) {
        if (m->msg != CURLMSG_DONE)
            continue;
        void *p = nullptr;
        curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &p);
        auto *r = static_cast<Request *>(p);
        CURLcode result = m->data.result;
        if (!r)
            continue;
        r->done = true;
        r->result = result;
        // curl's own time-out given from the time left (the whole transfer's, or a connect
        // time-out cut short) is the deadline's.
        if (result == CURLE_OPERATION_TIMEDOUT && r->bounds.deadline != Clock::time_point::max() &&
            Clock::now() >= r->bounds.deadline) {
            r->failure = inet::kErrorTimeout;
            r->refusal = Request::Refusal::Deadline;
        }
        // Back to the cache with the connection (or closed, if it cannot be kept).
        endTransfer(*r);
    }
}

// Runs the session's transfers until enough(r), the end of r's transfer, or
// r's idle time-out.
void CurlClient::pump(Request &r, bool (*enough)(const Request &)) {
    Session &s = *r.connection->session;
    // The caller's own time between calls does not count.
    r.lastActivity = Clock::now();
    r.account.enterCall(r.lastActivity);
    const bool bounded = r.bounds.deadline != Clock::time_point::max();
    while (!enough(r) && !r.done) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(s.multi, &running);
        collectDone(s);
        // One look at the clock per round: the deadline, the start and the time-outs.
        const Clock::time_point now = Clock::now();
        // The operation's deadline ends every wait, whatever the time-outs would still allow.
        if (bounded && !r.done && !enough(r) && now >= r.bounds.deadline) {
            endOnDeadline(r);
            break;
        }
        // Until the connection is up, curl's connect time-out rules; then no
        // byte in either direction for the send or receive time-out ends it.
        curl_off_t pretransfer = 0;
        if (!r.account.started && !r.done &&
            curl_easy_getinfo(r.easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) == CURLE_OK &&
            pretransfer > 0) {
            r.account.started = true;
            r.lastActivity = now;
        }
        const bool watched = r.account.started && !r.paused && !r.done;
        const bool uploading = r.uploadPos < r.uploadLength;
        const auto limit = std::chrono::milliseconds(uploading ? s.sendMs : s.receiveMs);
        // What the system received on the socket counts too: chunk framing reaches no callback,
        // and head lines reach one only when whole, so that a head arriving a byte at a time
        // would look idle there. Asked at most every kWireCheckInterval (framing is not kept,
        // so a count late by that much holds no memory), which no short exchange reaches.
        const bool headComing = watched && !uploading && !r.account.headComplete;
        if ((r.bounds.maxAnswerBytes != 0 || headComing) &&
            now - r.lastWireCheck >= kWireCheckInterval) {
            r.lastWireCheck = now;
            countWire(r, false);
            const std::uint64_t wire = wireBytes(r);
            if (headComing) {
                const std::uint64_t unseen = wire - r.account.answerBytesTaken();
                if (unseen > r.headBytesUnseen)
                    r.lastActivity = now;
                r.headBytesUnseen = unseen;
            }
            if (!r.account.seenOnWire(wire)) {
                r.failure = inet::kErrorHttpInvalidServerResponse;
                r.refusal = Request::Refusal::AnswerSize;
                endTransfer(r);
                r.done = true;
                break;
            }
        }
        const auto idle = now - r.lastActivity;
        // No byte at all for the time-out is the idle time-out, also when the rate's window
        // ends at the same moment.
        if (watched && idle >= limit) {
            r.failure = inet::kErrorTimeout;
            r.timeoutKind =
                uploading ? FailureFacts::Timeout::Send : FailureFacts::Timeout::Receive;
            endTransfer(r);
            r.done = true;
            break;
        }
        // Every interval counts, also the one whose wait ended with the bytes asked for: a
        // server that sends something at least once per wait would otherwise never be measured.
        if (!r.done && !keepsMinimumRate(r, now)) {
            r.failure = inet::kErrorTimeout;
            r.timeoutKind = FailureFacts::Timeout::MinimumRate;
            endTransfer(r);
            r.done = true;
            break;
        }
        if (enough(r) || r.done)
            break;
        if (mc != CURLM_OK) {
            r.failure = inet::kErrorInternalError;
            endTransfer(r);
            r.done = true;
            break;
        }
        long long waitMs = 1000;
        if (bounded) {
            const auto rest =
                std::chrono::duration_cast<std::chrono::milliseconds>(r.bounds.deadline - now);
            waitMs = std::min<long long>(waitMs, std::max<long long>(rest.count() + 1, 0));
        }
        if (watched) {
            auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(limit - idle);
            waitMs = std::min<long long>(waitMs, rest.count() + 1);
            waitMs = std::min<long long>(waitMs, r.account.rate().untilWindowEnd().count() + 1);
        }
        curl_multi_poll(s.multi, nullptr, 0, static_cast<int>(waitMs), nullptr);
    }
}

// Whether r's transfer keeps the minimum rate (see RateWatch): from the moment the connection
// is up, over the send time-out's window while the body goes out, then over the receive
// time-out's while the answer is awaited and read, head included.
bool CurlClient::keepsMinimumRate(Request &r, Clock::time_point now) {
    if (!r.account.started || r.paused) {
        r.account.notWatched(now);
        return true;
    }
    const Session &s = *r.connection->session;
    const bool uploading = r.uploadPos < r.uploadLength;
    const std::uint64_t moved =
        static_cast<std::uint64_t>(r.lastUp) + r.receivedBytes + r.headBytesUnseen;
    using Leg = TransferAccount::Leg;
    return r.account.keepsRate(uploading ? Leg::Sending : Leg::Receiving,
                               RateWatch::forTimeout(options_, uploading ? s.sendMs : s.receiveMs),
                               now, moved);
}

bool CurlClient::sendRequest(Handle request, const char *headers, std::uint32_t headersLength,
                             const void *body, std::uint32_t bodyLength) {
    auto *r = find<Request>(request, Kind::Request);
    if (!r)
        return fail(inet::kErrorInvalidHandle);
    if (headers && headersLength > 0)
        addRequestHeaders(r, headers, headersLength, inet::kAddReqFlagAdd);
    // The bound on the answer's bytes holds for each send.
    r->account.beginSend(r->bounds);
    r->wireSocket = CURL_SOCKET_BAD;
    r->wireStarted = r->wireBaseSet = false;
    r->wireStart = r->wireLast = r->wireBefore = r->wireBase = 0;
    if (!transferThroughList(*r, body, bodyLength))
        return false;
    // A proxy that wants a scheme this transfer did not answer with (Digest, NTLM) is answered
    // within the same send, with the same credentials.
    if (r->status == inet::kHttpStatusProxyAuthReq && r->ownProxyDigest) {
        // The proxy did not take the session's own Digest answer: curl answers in the resend.
        // Unless the nonce had only grown old, the session leaves the answer to curl from now on.
        Session &s = *r->connection->session;
        if (!s.proxyDigest.stale)
            s.ownProxyDigestRefused = true;
        s.proxyDigest.known = false;
    }
    // What the proxy asked for becomes the session's; a 407 it asked for with a scheme the
    // transfer could not answer with is answered in a resend.
    if (learnProxySchemes(*r))
        return transfer(*r, body, bodyLength);
    return true;
}

// Whether r's transfer ended before it had a connection to the proxy or the server.
bool connectFailed(const Request &r) {
    switch (r.result) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
        return true;
    case CURLE_OPERATION_TIMEDOUT:
        return !r.account.started;
    default:
        return r.failure == inet::kErrorTimeout && !r.account.started;
    }
}

bool CurlClient::transferThroughList(Request &r, const void *body, std::uint32_t bodyLength) {
    Session &s = *r.connection->session;
    if (!s.decided) {
        // Once per session, within the connect time-out and what the operation has left.
        std::uint32_t timeoutMs = s.connectMs;
        if (r.bounds.deadline != Clock::time_point::max()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  r.bounds.deadline - Clock::now())
                                  .count();
            timeoutMs = static_cast<std::uint32_t>(
                std::max<long long>(1, std::min<long long>(left, timeoutMs)));
        }
        const bool secure = (r.flags & inet::kFlagSecure) != 0;
        decideSession(s, options_,
                      std::string(secure ? "https://" : "http://") +
                          authority(r.connection->host, r.connection->port) +
                          (r.object[0] == '/' ? "" : "/") + r.object,
                      timeoutMs);
    }
    for (;;) {
        if (transfer(r, body, bodyLength))
            return true;
        if (!s.systemList || s.systemIndex + 1 >= s.systemProxies.size() || !connectFailed(r) ||
            Clock::now() >= r.bounds.deadline)
            return false;
        // The next entry, also for the session's later requests.
        ++s.systemIndex;
    }
}

bool CurlClient::transfer(Request &request, const void *body, std::uint32_t bodyLength) {
    Request *r = &request;
    Session &s = *r->connection->session;

    // A request sent again starts a new transfer.
    endTransfer(*r);
    r->sent = r->done = r->paused = false;
    r->account.beginAttempt();
    r->account.secure = (r->flags & inet::kFlagSecure) != 0;
    r->redirected = r->connectAuthFailed = r->tunnelRefused = r->blockHasLocation = false;
    r->redirectStatus = 0;
    r->redirectLocation.clear();
    r->result = CURLE_OK;
    r->failure = 0;
    r->refusal = Request::Refusal::None;
    r->headBytes = 0;
    r->interimAnswers = 0;
    r->blockCoding.clear();
    r->timeoutKind = FailureFacts::Timeout::None;
    r->blockStatus = 0;
    r->blockReason.clear();
    r->status = 0;
    r->reason.clear();
    r->lastUp = r->lastDown = 0;
    r->receivedBytes = 0;
    r->headBytesUnseen = 0;
    r->received.clear();
    r->receivedPos = 0;
    r->receiveReserved = false;
    r->errorText[0] = '\0';
    s.clientCertRequested = false;

    if (!setUpTransfer(*r, options_, body, bodyLength))
        return false;
    const Clock::time_point now = Clock::now();
    r->lastWireCheck = now;
    // The time left of the operation bounds the whole transfer and cuts the connect time-out
    // short (the pump checks the deadline too, in every wait).
    r->connectLimitMs = s.connectMs;
    if (r->bounds.deadline != Clock::time_point::max()) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(r->bounds.deadline - now).count();
        const long leftMs = static_cast<long>(std::clamp<long long>(left, 1, 0x7fffffff));
        // A little later than the deadline itself, so that the pump, which can tell where the
        // transfer was, ends it first; curl's time-outs are the backstop.
        const long limitMs = leftMs + static_cast<long>(kDeadlineMargin.count());
        if (limitMs < static_cast<long>(r->connectLimitMs))
            r->connectLimitMs = static_cast<std::uint32_t>(limitMs);
        if (curl_easy_setopt(r->easy, CURLOPT_TIMEOUT_MS, limitMs) != CURLE_OK ||
            curl_easy_setopt(r->easy, CURLOPT_CONNECTTIMEOUT_MS,
                             static_cast<long>(r->connectLimitMs)) != CURLE_OK)
            return fail(inet::kErrorInternalError);
    }
    if (curl_multi_add_handle(s.multi, r->easy) != CURLM_OK)
        return fail(inet::kErrorInternalError);
    r->inMulti = true;
    pump(*r, [](const Request &q) { return q.account.headComplete; });

    // Only a failure before the final head fails the send. A transfer that
    // breaks off later has been answered: the bytes that came are readable,
    // and the read reports the break.
    if (!r->account.headComplete && r->done && (r->result != CURLE_OK || r->failure)) {
        long connectCode = 0;
        curl_easy_getinfo(r->easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
        if (connectCode >= 300 && connectCode <= 599 && !r->failure) {
            // The proxy refused the tunnel: an answer like any other, with no body, so that
            // the fault names the proxy's status and a 407 can go to the dialog.
            r->connectAuthFailed = connectCode == 407;
            r->tunnelRefused = true;
            r->status = static_cast<std::uint32_t>(connectCode);
            // curl keeps the proxy's answer to the CONNECT to itself.
            r->reason = standardReason(r->status);
            r->lastStatus = r->status;
            r->sent = true;
            r->result = CURLE_OK;
            return true;
        }
        r->facts = transferFacts(*r);
        return fail(transferError(*r));
    }
    // A head that the connection cut off is no answer, whatever curl made of its first lines.
    if (!r->account.headComplete && r->done) {
        r->facts = transferFacts(*r);
        return fail(inet::kErrorConnectionAborted);
    }
    long code = 0;
    curl_easy_getinfo(r->easy, CURLINFO_RESPONSE_CODE, &code);
    r->status = static_cast<std::uint32_t>(code > 0 ? code : r->blockStatus);
    if (static_cast<long>(r->status) == r->blockStatus)
        r->reason = r->blockReason;
    r->lastStatus = r->status;
    r->sent = true;
    // The caller may reuse the body's memory once this returns; curl still
    // needs what it has not sent (a server may answer before reading it all).
    if (!r->done && r->uploadPos < r->uploadLength && r->uploadCopy.empty()) {
        r->uploadCopy.assign(r->upload, r->uploadLength);
        r->upload = r->uploadCopy.data();
    }
    return true;
}

bool CurlClient::learnProxySchemes(Request &r) {
    return curl::learnProxySchemes(r);
}

bool CurlClient::queryInfo(Handle request, std::uint32_t infoLevel, void *buffer,
                           std::uint32_t *length, std::uint32_t *) {
    auto *r = find<Request>(request, Kind::Request);
    if (!r)
        return fail(inet::kErrorInvalidHandle);
    if (infoLevel != inet::kQueryStatusCodeNumber && infoLevel != inet::kQueryLocation &&
        infoLevel != inet::kQueryStatusText && infoLevel != inet::kQueryContentLength)
        return fail(inet::kErrorHttpInvalidQueryRequest);
    if (!length)
        return fail(inet::kErrorInvalidParameter);
    if (infoLevel == inet::kQueryContentLength) {
        curl_off_t announced = -1;
        if (!r->sent || r->status == 0 ||
            curl_easy_getinfo(r->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) !=
                CURLE_OK ||
            announced < 0)
            return fail(inet::kErrorHttpHeaderNotFound);
        const std::string text = std::to_string(announced);
        if (!buffer || *length <= text.size()) {
            *length = static_cast<std::uint32_t>(text.size() + 1);
            return fail(inet::kErrorInsufficientBuffer);
        }
        std::memcpy(buffer, text.c_str(), text.size() + 1);
        *length = static_cast<std::uint32_t>(text.size());
        return true;
    }
    // A send that failed at a redirect answers about that redirect.
    const bool atRedirect = !r->sent && r->redirectStatus != 0;
    const bool answered = atRedirect || (r->sent && r->status != 0);
    if (infoLevel == inet::kQueryStatusText) {
        if (!r->sent || r->status == 0)
            return fail(inet::kErrorHttpHeaderNotFound);
        // The text with its terminator; *length without it, or the room it needs.
        const std::uint32_t needed = static_cast<std::uint32_t>(r->reason.size() + 1);
        if (!buffer || *length < needed) {
            *length = needed;
            return fail(inet::kErrorInsufficientBuffer);
        }
        std::memcpy(buffer, r->reason.c_str(), needed);
        *length = needed - 1;
        return true;
    }
    if (infoLevel == inet::kQueryLocation) {
        if (!answered || (!atRedirect && !r->blockHasLocation))
            return fail(inet::kErrorHttpHeaderNotFound);
        const std::string &location = atRedirect ? r->redirectLocation : r->blockLocation;
        if (!buffer || *length <= location.size()) {
            *length = static_cast<std::uint32_t>(location.size() + 1);
            return fail(inet::kErrorInsufficientBuffer);
        }
        std::memcpy(buffer, location.c_str(), location.size() + 1);
        *length = static_cast<std::uint32_t>(location.size());
        return true;
    }
    if (!buffer || *length < sizeof(std::uint32_t)) {
        *length = sizeof(std::uint32_t);
        return fail(inet::kErrorInsufficientBuffer);
    }
    if (!answered)
        return fail(inet::kErrorHttpHeaderNotFound);
    const std::uint32_t status = atRedirect ? r->redirectStatus : r->status;
    std::memcpy(buffer, &status, sizeof status);
    *length = sizeof(std::uint32_t);
    return true;
}

bool CurlClient::readFile(Handle request, void *buffer, std::uint32_t toRead, std::uint32_t *read) {
    auto *r = find<Request>(request, Kind::Request);
    if (!r)
        return fail(inet::kErrorInvalidHandle);
    if (!read || (!buffer && toRead > 0))
        return fail(inet::kErrorInvalidParameter);
    *read = 0;
    if (!r->sent)
        return fail(inet::kErrorIncorrectHandleState);
    // Past the deadline the operation is over, also for bytes still held.
    if (r->bounds.deadline != Clock::time_point::max() && r->refusal == Request::Refusal::None &&
        Clock::now() >= r->bounds.deadline) {
        endOnDeadline(*r);
        r->facts = transferFacts(*r);
        return fail(transferError(*r));
    }
    if (toRead == 0)
        return true;
    if (r->receivedPos == r->received.size() && !r->done) {
        if (r->paused) {
            r->paused = false;
            // May hand over the bytes held back at once (through onWrite).
            if (curl_easy_pause(r->easy, CURLPAUSE_CONT) != CURLE_OK) {
                r->failure = inet::kErrorInternalError;
                endTransfer(*r);
                r->done = true;
            }
        }
        pump(*r, [](const Request &q) { return q.receivedPos < q.received.size(); });
    }
    size_t avail = r->received.size() - r->receivedPos;
    if (avail > 0) {
        size_t n = std::min<size_t>(avail, toRead);
        std::memcpy(buffer, r->received.data() + r->receivedPos, n);
        r->receivedPos += n;
        *read = static_cast<std::uint32_t>(n);
        return true;
    }
    // Nothing left: the end of the body, or how the transfer broke off.
    if (r->done && (r->failure || r->result != CURLE_OK)) {
        r->facts = transferFacts(*r);
        return fail(transferError(*r));
    }
    return true;
}

std::uint32_t CurlClient::errorDialog(Handle request, std::uint32_t error, std::uint32_t) {
    auto *r = find<Request>(request, Kind::Request);
    if (!r) {
        fail(inet::kErrorInvalidHandle);
        return inet::kErrorInvalidHandle;
    }
    // This platform has no dialog of its own: without a resolver nothing is resolved. A date
    // or authority problem is forgiven by the TLS probe; without it that check cannot be
    // relaxed alone.
    ErrorDialogFacts facts(error, r->lastStatus, r->url);
    facts.acceptsDateOrAuthorityAlone = tlsProbeUsable();
    ErrorDialogDecision d = decideErrorDialog(options_.errorDialog, facts);
    using Store = ErrorDialogDecision::Store;
    switch (d.store) {
    case Store::ProxyCredentials:
        r->hasProxyCredentials = true;
        r->proxyUser = std::move(d.answer.user);
        r->proxyPassword = std::move(d.answer.password);
        break;
    case Store::ServerCredentials:
        r->hasServerCredentials = true;
        r->serverUser = std::move(d.answer.user);
        r->serverPassword = std::move(d.answer.password);
        break;
    case Store::AcceptCertDate:
        r->acceptCertDate = true;
        break;
    case Store::AcceptCertName:
        r->acceptCertName = true;
        break;
    case Store::AcceptCertAuthority:
        r->acceptCertAuthority = true;
        break;
    case Store::AllowInsecureRedirect:
        r->allowDowngrade = true;
        break;
    case Store::ClientCertificate:
        r->clientCertFile = std::move(d.answer.clientCertFile);
        r->clientKeyFile = std::move(d.answer.clientKeyFile);
        break;
    case Store::Nothing:
        break;
    }
    return d.code;
}

void CurlClient::closeRequest(Request *r) {
    Session &s = *r->connection->session;
    // An unfinished transfer loses its connection here; the notice still
    // reaches this request's context.
    endTransfer(*r);
    // A kept connection stays known without an owner, so that the request
    // that reuses it becomes its owner and is told when it closes.
    for (auto &entry : s.socketUser)
        if (entry.second.user == r)
            entry.second.user = nullptr;
    curl_easy_cleanup(r->easy);
    curl_slist_free_all(r->proxyHeaderList);
    r->received.clear();
    if (r->received.capacity() <= kKeptReceiveCapacity &&
        r->received.capacity() > s.spareReceived.capacity())
        s.spareReceived.swap(r->received);
    // The next request reuses the header storage, unless it grew unusually large.
    r->headerText.clear();
    r->headers.clear();
    r->headerNodes.clear();
    if (r->headerText.capacity() <= kKeptHeaderCapacity) {
        s.spareHeaderText.swap(r->headerText);
        s.spareHeaders.swap(r->headers);
        s.spareHeaderNodes.swap(r->headerNodes);
    }
    delete r;
}

void CurlClient::closeSession(Session *s) {
    giveBackMultiHandle(s->multi);
    curl_share_cleanup(s->share); // closes the kept connections
    delete s;
}

void CurlClient::release(ClientObject *o) {
    switch (o->kind) {
    case Kind::Session:
        closeSession(static_cast<Session *>(o));
        break;
    case Kind::Connection:
        delete static_cast<Connection *>(o);
        break;
    case Kind::Request:
        closeRequest(static_cast<Request *>(o));
        break;
    }
}

bool CurlClient::closeHandle(Handle handle) {
    ClientObject *o = table_.find(handle);
    if (!o)
        return fail(inet::kErrorInvalidHandle);
    table_.close(o, [this](ClientObject *x) { release(x); });
    return true;
}

} // namespace

} // namespace zel::transport::curl

namespace zel::transport {

std::unique_ptr<Client> makeCurlClient(const ClientOptions &options) {
    return std::make_unique<curl::CurlClient>(options);
}

std::unique_ptr<Client> makePlatformClient(const ClientOptions &options) {
    return makeCurlClient(options);
}

std::unique_ptr<Client> makePlatformClient() {
    return makeCurlClient(ClientOptions{});
}

} // namespace zel::transport
