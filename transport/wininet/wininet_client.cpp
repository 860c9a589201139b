// The client over the Windows Internet client API (WinInet).
//
// The handles given to the transport are objects of this file that wrap the platform's
// handles; each wrapper is also the context value of its platform handle, so that a status
// notice finds the session's handler and the transport's own context value.
#include "transport/wininet/wininet_client.h"

#include "transport/error_dialog.h"
#include "transport/handle_table.h"
#include "transport/http_text.h"
#include "transport/proxy_credentials.h"
#include "transport/rate_watch.h"
#include "transport/transfer_account.h"
#include "transport/url.h"
#include "transport/wininet/wininet_trace.h"

#include <windows.h>
#include <wininet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace zel::transport {

namespace {

using Clock = std::chrono::steady_clock;

// The socket error that the platform reports for a receive or send time-out.
constexpr DWORD kWsaTimedOut = 10060;
// How much of a redirect's body is read so that its connection can be reused.
constexpr std::uint32_t kRedirectDrainLimit = 64 * 1024;
// The bypass list that bypasses nothing: without one the platform sends loopback hosts
// direct, past the named proxy.
constexpr char kBypassNothing[] = "<-loopback>";

thread_local std::uint32_t tLastError = 0;

bool fail(std::uint32_t code) {
    tLastError = code;
    return false;
}

struct Session;
struct Connection;
struct Request;
struct Worker;

struct Object : ClientObject {
    Object(Kind k, Object *above) : ClientObject(k, above) {}
    HINTERNET handle = nullptr;
    ContextValue context = 0;
    Session *session = nullptr;
};

struct Session : Object {
    Session() : Object(Kind::Session, nullptr) { session = this; }
    StatusCallback callback = nullptr;
    TraceSink *trace = nullptr;     // the trace's sink, or none
    std::shared_ptr<Worker> worker; // started at the first blocking call
    // Opened with a named proxy that every request goes through (no bypass list).
    bool proxyForEveryRequest = false;
    std::string proxyName;      // that proxy's "host:port", for the fault detail
    bool preconfigured = false; // the system's proxy settings apply
    // The scheme the proxy asked for (ProxySchemeBits; 0: none yet).
    unsigned proxyScheme = 0;
    bool haveProxyUser = false;
    bool haveProxyPassword = false;
    std::string proxyUser;
    std::string proxyPassword;
    std::uint32_t connectMs = 0; // 0: the client's default
    std::uint32_t receiveMs = 0;
    std::uint32_t sendMs = 0;
};

struct Request;

struct Connection : Object {
    explicit Connection(Session *s) : Object(Kind::Connection, s) { session = s; }
    std::string host;
    std::uint16_t port = 0;
};

struct HeaderLine {
    std::string name;
    std::string line; // "Name: value\r\n"
    DWORD modifiers;
};

struct Request : Object {
    explicit Request(Connection *c) : Object(Kind::Request, c), connection(c) {
        session = c->session;
    }
    Connection *const connection;
    // A connection of its own, opened for a redirect to another server.
    HINTERNET ownConnection = nullptr;
    std::string verb;
    std::string version;
    DWORD flags = 0;
    int scheme = inet::kSchemeHttp;
    std::string host;
    std::uint16_t port = 0;
    std::string object;
    std::vector<HeaderLine> headers;
    OperationBounds bounds;
    // The time-outs set on the platform request: the session's, or shorter, cut by the time
    // the operation has left.
    DWORD connectMs = 0;
    DWORD receiveMs = 0;
    DWORD sendMs = 0;
    bool timeoutsCut = false;
    // What the current send saw: the answers' bytes taken from the platform (heads as the
    // platform gives them back, bodies, redirect bodies read away) against
    // bounds.maxAnswerBytes, the minimum-rate watch over the answer from the moment the request
    // has gone out, where the send or read is as its notices tell (told), whether an answer's
    // head was seen, a tunnel pending, the final head whole (the send returned it), and the
    // body's announced length and the bytes read of it.
    TransferAccount account;
    std::uint32_t lastStatus = 0;
    bool allowInsecureRedirect = false;
    // A call was given up (minimum rate, the operation's deadline): every later call on the
    // request fails so.
    bool givenUp = false;
    // When reading the response began.
    Clock::time_point receiveStart;
    // The proxy credentials of this request: the session's, or what the error dialog gave.
    bool proxyCredentialsFromDialog = false;
    std::string proxyUser;
    std::string proxyPassword;
    // Which of them go where in the current send.
    ProxyCredentialPlan proxyPlan;
    // An HTTPS request through the named proxy goes through a tunnel. On a new connection a
    // CONNECT comes first, and until the proxy has let it through (account.tunnelPending) an
    // answer is the proxy's.
    bool throughTunnel = false;
    // The current send attempt made a new connection.
    bool newConnection = false;
    // Where and why the last send or read failed.
    FailureFacts facts;
};

constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// Runs the blocking platform calls of a session's requests on a thread of its own, so that the
// caller can stop waiting once a request's minimum rate is spent or its operation's deadline has
// come: WinInet's receive time-out counts per recv, so a peer that trickles a byte now and then
// would hold HttpSendRequestA or a read for as long as it likes, and under Wine neither a
// lowered time-out nor closing the handle ends a call that is under way (nor does the connect
// time-out hold). At give-up the caller closes the request's platform handle itself (on Windows
// that ends the blocked call); the call goes on alone on its worker, with buffers of its own,
// touches no handle again and ends the worker when it returns, and the session starts another.
// At most kMaxGivenUpWorkers given-up workers live in a process: past it a new call fails at
// once. No lock is held across a platform call. Notices of a call are kept and handed to the
// session's handler on the caller's thread.
struct Notice {
    StatusCallback callback;
    Object *object;
    ContextValue value;
    DWORD status;
    std::vector<char> info;
};

// The platform's own lock and condition variable for the hand-off between a caller and its
// worker: the C++ library's (over winpthreads) wait on kernel objects, which under Wine costs
// several round trips to the wine server per hand-off, about ten times as long.
class SlimLock {
public:
    void lock() { AcquireSRWLockExclusive(&lock_); }
    void unlock() { ReleaseSRWLockExclusive(&lock_); }
    SRWLOCK *native() { return &lock_; }

private:
    SRWLOCK lock_ = SRWLOCK_INIT;
};

class SlimCondition {
public:
    // Each waits with the lock held and may return early.
    void wait(SlimLock &lock) {
        SleepConditionVariableSRW(&condition_, lock.native(), INFINITE, 0);
    }
    void waitFor(SlimLock &lock, Clock::duration time) {
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(time).count();
        SleepConditionVariableSRW(&condition_, lock.native(),
                                  static_cast<DWORD>(std::clamp<long long>(ms, 1, INFINITE - 1)),
                                  0);
    }
    void notifyAll() { WakeAllConditionVariable(&condition_); }

private:
    CONDITION_VARIABLE condition_ = CONDITION_VARIABLE_INIT;
};

struct Worker {
    SlimLock mutex;
    SlimCondition changed;
    std::function<void()> job; // the call to make; empty when none is waiting
    bool done = true;
    bool quit = false;
    // The caller stopped waiting for the call: its handles are not the call's to use any more.
    bool givenUp = false;
    // A notice's work on the request runs (platform calls on its handle, its fields): the caller
    // gives up only once it is over.
    bool inNotice = false;
    // The request whose call runs, the minimum rate's point of give-up (moved by the call's
    // notices), and what the call reported meanwhile.
    Request *request = nullptr;
    Clock::time_point deadline = kNoDeadline;
    std::vector<Notice> notices;
};

// Given-up workers whose call has not returned yet, in the whole process.
constexpr int kMaxGivenUpWorkers = 8;
std::atomic<int> gGivenUpWorkers{0};

// The worker whose call runs on this thread.
thread_local Worker *tWorker = nullptr;

// Whether the job on this thread may make its next platform call: not once it was given up
// (the caller has closed the handle, whose value the platform may already have given to
// another). Always on the caller's own thread.
bool callStillOurs() {
    if (tWorker == nullptr)
        return true;
    std::lock_guard<SlimLock> lock(tWorker->mutex);
    return !tWorker->givenUp;
}

DWORD WINAPI workerMain(void *start) {
    std::shared_ptr<Worker> w = std::move(*static_cast<std::shared_ptr<Worker> *>(start));
    delete static_cast<std::shared_ptr<Worker> *>(start);
    tWorker = w.get();
    bool givenUp = false;
    for (;;) {
        std::function<void()> job;
        {
            std::lock_guard<SlimLock> lock(w->mutex);
            while (!w->quit && !w->job)
                w->changed.wait(w->mutex);
            if (!w->job)
                break;
            job = std::move(w->job);
            w->job = nullptr;
        }
        job();
        {
            std::lock_guard<SlimLock> lock(w->mutex);
            w->done = true;
            givenUp = w->givenUp;
            w->changed.notifyAll();
        }
        if (givenUp)
            break;
    }
    tWorker = nullptr;
    w.reset();
    if (givenUp)
        gGivenUpWorkers.fetch_sub(1);
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                           GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&workerMain), &self);
    // The reference taken at the start keeps this code loaded until here.
    FreeLibraryAndExitThread(self, 0);
    return 0;
}

std::shared_ptr<Worker> startWorker() {
    auto w = std::make_shared<Worker>();
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(&workerMain), &self))
        return nullptr;
    auto *start = new (std::nothrow) std::shared_ptr<Worker>(w);
    HANDLE thread =
        start != nullptr ? CreateThread(nullptr, 0, workerMain, start, 0, nullptr) : nullptr;
    if (thread == nullptr) {
        delete start;
        FreeLibrary(self);
        return nullptr;
    }
    CloseHandle(thread);
    return w;
}

void stopWorker(const std::shared_ptr<Worker> &w) {
    if (w == nullptr)
        return;
    std::lock_guard<SlimLock> lock(w->mutex);
    w->quit = true;
    w->changed.notifyAll();
}

void setProxyCredentialOptions(const Request &r) {
    InternetSetOptionA(r.handle, INTERNET_OPTION_PROXY_USERNAME,
                       const_cast<char *>(r.proxyUser.c_str()),
                       static_cast<DWORD>(r.proxyUser.size()));
    InternetSetOptionA(r.handle, INTERNET_OPTION_PROXY_PASSWORD,
                       const_cast<char *>(r.proxyPassword.c_str()),
                       static_cast<DWORD>(r.proxyPassword.size()));
}

// The platform keeps proxy credentials for the whole session, and only a null value takes them
// away (Wine drops the value and then reports the call failed for want of memory); an empty
// text would still be sent, as ":".
void clearProxyCredentialOptions(HINTERNET request) {
    InternetSetOptionW(request, INTERNET_OPTION_PROXY_USERNAME, nullptr, 0);
    InternetSetOptionW(request, INTERNET_OPTION_PROXY_PASSWORD, nullptr, 0);
}

// The request's options 43/44 hold the planned credentials now, or nothing.
void applyProxyCredentialOptions(const Request &r, bool tunnelPending) {
    if (engineHoldsCredentials(r.proxyPlan, tunnelPending))
        setProxyCredentialOptions(r);
    else
        clearProxyCredentialOptions(r.handle);
}

// The tunnel came up or went pending: the credentials planned for its CONNECT alone follow.
void followTunnel(const Request &r) {
    if (r.proxyPlan.engine == ProxyCredentialPlan::Engine::WhileTunnelPending)
        applyProxyCredentialOptions(r, r.account.tunnelPending);
}

bool queryStatus(HINTERNET request, DWORD &status) {
    DWORD length = sizeof(status);
    return HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status,
                          &length, nullptr) != FALSE;
}

// A platform call that ended at the operation's deadline: a time-out that the time left had cut
// short.
bool atDeadline(const Request &r) {
    return r.bounds.deadline != kNoDeadline &&
           Clock::now() + std::chrono::milliseconds(50) >= r.bounds.deadline;
}

// Moves the minimum rate's point of give-up of the call on this thread's worker.
void moveRateDeadline(Clock::time_point deadline) {
    if (tWorker == nullptr)
        return;
    std::lock_guard<SlimLock> lock(tWorker->mutex);
    tWorker->deadline = deadline;
    tWorker->changed.notifyAll();
}

// Follows a request's send through the notices the platform gives during it.
void onRequestStatus(Request &r, DWORD status) {
    using Phase = FailureFacts::Phase;
    switch (status) {
    case INTERNET_STATUS_RESOLVING_NAME:
        r.account.told = Phase::Resolving;
        break;
    case INTERNET_STATUS_CONNECTING_TO_SERVER:
        r.account.told = Phase::Connecting;
        break;
    case INTERNET_STATUS_CONNECTED_TO_SERVER:
        r.newConnection = true;
        r.account.told = r.throughTunnel                  ? Phase::Tunnel
                         : r.scheme == inet::kSchemeHttps ? Phase::Tls
                                                          : Phase::Sending;
        // A new connection to the proxy: a CONNECT comes first, which may need the credentials.
        if (r.throughTunnel) {
            r.account.tunnelPending = true;
            followTunnel(r);
        }
        break;
    case INTERNET_STATUS_SENDING_REQUEST:
        r.account.told = r.account.tunnelPending ? Phase::Tunnel : Phase::Sending;
        // Not a CONNECT: the request itself, inside a tunnel that is up.
        if (!r.account.tunnelPending)
            followTunnel(r);
        // While bytes go out the minimum rate does not apply (the operation's deadline does).
        moveRateDeadline(kNoDeadline);
        break;
    case INTERNET_STATUS_REQUEST_SENT:
        // Wine reports a send that its send time-out cut short (here: at the deadline) as sent.
        if (r.account.told == Phase::Sending && !atDeadline(r))
            r.account.told = Phase::Waiting;
        // Handed over: from now on the answer is awaited, and the minimum rate applies.
        r.account.restartWindow(Clock::now());
        moveRateDeadline(r.account.rateGiveUp());
        break;
    case INTERNET_STATUS_RESPONSE_RECEIVED: {
        r.account.answerSeen = true;
        DWORD code = 0;
        if (r.account.tunnelPending && queryStatus(r.handle, code) && code / 100 == 2) {
            r.account.tunnelPending = false;
            r.account.told = Phase::Tls;
            followTunnel(r);
        } else if (!r.account.tunnelPending) {
            r.account.told = Phase::Reading;
        }
        break;
    }
    default:
        break;
    }
}

// Every live wrapper, so that a late notice or a stale handle is recognised.
HandleTable gLive;

void CALLBACK statusTrampoline(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info,
                               DWORD infoLength) {
    const Object *o = reinterpret_cast<const Object *>(context);
    // On a worker: the notice belongs to its current call, unless that was given up (its
    // objects may be gone then, and its handles closed). While the notice's work runs the
    // caller does not give the call up.
    Worker *const w = tWorker;
    if (w != nullptr) {
        std::lock_guard<SlimLock> lock(w->mutex);
        if (w->request == nullptr || w->givenUp)
            return;
        w->inNotice = true;
    }
    StatusCallback callback = nullptr;
    ContextValue value = 0;
    bool usable = false;
    if (o != nullptr)
        gLive.whileLive(o, [&](ClientObject *) {
            usable = o->session != nullptr;
            if (usable) {
                callback = o->session->callback;
                value = o->context;
            }
        });
    if (usable && o->kind == Kind::Request)
        onRequestStatus(*static_cast<Request *>(const_cast<Object *>(o)), status);
    if (w != nullptr) {
        const char *bytes = static_cast<const char *>(info);
        std::lock_guard<SlimLock> lock(w->mutex);
        if (usable && callback != nullptr)
            w->notices.push_back(Notice{callback, const_cast<Object *>(o), value, status,
                                        bytes != nullptr && infoLength != 0
                                            ? std::vector<char>(bytes, bytes + infoLength)
                                            : std::vector<char>()});
        w->inNotice = false;
        w->changed.notifyAll();
        return;
    }
    if (usable && callback != nullptr)
        callback(const_cast<Object *>(o), value, status, info, infoLength);
}

bool isRedirect(std::uint32_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string requestUrl(const Request &r) {
    return std::string(r.scheme == inet::kSchemeHttps ? "https://" : "http://") +
           authority(r.host, r.port) + r.object;
}

bool failOnDeadline(Request &r);
bool failOnAnswerSize(Request &r);

class WinInetClient final : public Client {
public:
    explicit WinInetClient(const ClientOptions &options) : options_(options) {
        if (options_.connectTimeoutMs == 0)
            options_.connectTimeoutMs = kDefaultConnectTimeoutMs;
        if (options_.receiveTimeoutMs == 0)
            options_.receiveTimeoutMs = kDefaultReceiveTimeoutMs;
        if (options_.sendTimeoutMs == 0)
            options_.sendTimeoutMs = kDefaultSendTimeoutMs;
    }
    ~WinInetClient() override = default;

    ZEL_CLIENT_OPERATIONS
    void setOperationBounds(Handle request, const OperationBounds &bounds) override;
    std::uint32_t lastError() override { return tLastError; }
    AnswerSource answerSource(Handle request) override;
    bool failureFacts(Handle request, FailureFacts &facts) override;
    void setTraceSink(Handle session, TraceSink *sink) override;

private:
    template <typename T> T *find(Handle handle, Kind kind) { return gLive.find<T>(handle, kind); }
    // Frees the platform's handles of one object; the table has closed what lay under it.
    void release(ClientObject *o);

    std::uint32_t receiveMs(const Session &s) const {
        return s.receiveMs != 0 ? s.receiveMs : options_.receiveTimeoutMs;
    }
    bool openPlatformRequest(Request &r, HINTERNET connection);
    bool reopenPlatformRequest(Request &r);
    // How a call on the worker ended: it returned; it was given up for the minimum rate or for
    // the operation's deadline; it was not made, at the limit of given-up workers.
    enum class Bounded { Done, RateSpent, Deadline, Refused };
    Bounded runBounded(Request &r, Clock::time_point deadline, std::function<void()> call);
    void applyRequestOptions(Request &r);
    void cutTimeouts(Request &r);
    bool failBounded(Request &r, Bounded outcome);
    void prepareProxyCredentials(Request &r);
    unsigned offeredProxySchemes(HINTERNET request);
    bool addHeaderLines(Request &r);
    bool followRedirect(Request &r, std::uint32_t status);
    bool drainAndClose(Request &r);
    std::uint32_t sendErrorCode(DWORD error, Clock::time_point start, const Request &r) const;
    bool queryNumber(HINTERNET h, DWORD level, std::uint64_t &value);
    bool queryText(HINTERNET h, DWORD level, std::string &value);

    ClientOptions options_;
};

// The shared splitter, not InternetCrackUrlA: every client splits by the same rules, and the
// platform's splitter cuts an IPv6 literal without a port at its first colon (host "[:",
// port 1) and keeps a fragment in the path.
bool WinInetClient::crackUrl(const char *url, UrlParts &parts) {
    const std::uint32_t error = splitUrl(url, parts);
    return error == 0 ? true : fail(error);
}

Handle WinInetClient::openSession(const char *agent, std::uint32_t accessType, const char *proxy,
                                  const char *proxyBypass, std::uint32_t flags) {
    Session *s = new (std::nothrow) Session;
    if (s == nullptr) {
        fail(inet::kErrorNotEnoughMemory);
        return nullptr;
    }
    // The named proxy carries every request: the platform's own default bypasses loopback hosts,
    // which would then get the proxy's credentials.
    const bool everyRequest =
        accessType == inet::kOpenTypeProxy && (proxyBypass == nullptr || *proxyBypass == '\0');
    s->handle =
        InternetOpenA(agent, accessType, proxy, everyRequest ? kBypassNothing : proxyBypass, flags);
    if (s->handle == nullptr) {
        fail(GetLastError());
        delete s;
        return nullptr;
    }
    s->proxyForEveryRequest = everyRequest;
    if (everyRequest && proxy != nullptr)
        s->proxyName = proxyAuthority(proxy).text();
    s->preconfigured = accessType == inet::kOpenTypePreconfig;
    gLive.add(s);
    // The client follows every send through its notices, whether the transport asks for them
    // or not.
    InternetSetStatusCallbackA(s->handle, statusTrampoline);
    return s;
}

bool WinInetClient::setOption(Handle session, std::uint32_t option, const void *value,
                              std::uint32_t length) {
    Session *s = find<Session>(session, Kind::Session);
    if (s == nullptr)
        return fail(inet::kErrorInvalidHandle);
    switch (option) {
    case inet::kOptionProxyUsername:
    case inet::kOptionProxyPassword: {
        // WinInet takes proxy credentials only on a request (12009 on a session): they are
        // kept here and given to each request that goes through the named proxy.
        std::string text(static_cast<const char *>(value), length);
        if (option == inet::kOptionProxyUsername) {
            s->proxyUser = std::move(text);
            s->haveProxyUser = true;
        } else {
            s->proxyPassword = std::move(text);
            s->haveProxyPassword = true;
        }
        return true;
    }
    case inet::kOptionConnectTimeout:
    case inet::kOptionReceiveTimeout:
    case inet::kOptionSendTimeout: {
        if (length != sizeof(std::uint32_t) || value == nullptr)
            return fail(inet::kErrorBadOptionLength);
        std::uint32_t ms = 0;
        std::memcpy(&ms, value, sizeof(ms));
        if (option == inet::kOptionConnectTimeout)
            s->connectMs = ms;
        else if (option == inet::kOptionReceiveTimeout)
            s->receiveMs = ms;
        else
            s->sendMs = ms;
        // Also on the session, where the platform honours it; the requests get it again,
        // because a session-level receive or send time-out is not honoured everywhere.
        DWORD v = ms;
        InternetSetOptionA(s->handle, option, &v, sizeof(v));
        return true;
    }
    default:
        if (!InternetSetOptionA(s->handle, option, const_cast<void *>(value), length))
            return fail(GetLastError());
        return true;
    }
}

StatusCallback WinInetClient::setStatusCallback(Handle session, StatusCallback callback) {
    Session *s = find<Session>(session, Kind::Session);
    if (s == nullptr) {
        fail(inet::kErrorInvalidHandle);
        return nullptr;
    }
    StatusCallback previous = nullptr;
    gLive.whileLive(s, [&](ClientObject *) {
        previous = s->callback;
        s->callback = callback;
    });
    return previous;
}

Handle WinInetClient::connect(Handle session, const char *host, std::uint16_t port,
                              const char *user, const char *password, std::uint32_t service,
                              std::uint32_t flags, ContextValue context) {
    Session *s = find<Session>(session, Kind::Session);
    if (s == nullptr) {
        fail(inet::kErrorInvalidHandle);
        return nullptr;
    }
    Connection *c = new (std::nothrow) Connection(s);
    if (c == nullptr) {
        fail(inet::kErrorNotEnoughMemory);
        return nullptr;
    }
    c->context = context;
    c->host = host != nullptr ? host : "";
    c->port = port;
    // Live before the platform's call, whose notices look it up.
    gLive.add(c);
    // Empty texts are "none": an empty user name would be sent as credentials.
    c->handle = InternetConnectA(s->handle, host, port, user && *user ? user : nullptr,
                                 password && *password ? password : nullptr, service, flags,
                                 reinterpret_cast<DWORD_PTR>(c));
    if (c->handle == nullptr) {
        const DWORD error = GetLastError();
        gLive.close(c, [this](ClientObject *x) { release(x); });
        fail(error);
        return nullptr;
    }
    return c;
}

void WinInetClient::applyRequestOptions(Request &r) {
    const Session &s = *r.session;
    r.connectMs = s.connectMs != 0 ? s.connectMs : options_.connectTimeoutMs;
    r.receiveMs = receiveMs(s);
    r.sendMs = s.sendMs != 0 ? s.sendMs : options_.sendTimeoutMs;
    r.timeoutsCut = false;
    InternetSetOptionA(r.handle, INTERNET_OPTION_CONNECT_TIMEOUT, &r.connectMs,
                       sizeof(r.connectMs));
    InternetSetOptionA(r.handle, INTERNET_OPTION_RECEIVE_TIMEOUT, &r.receiveMs,
                       sizeof(r.receiveMs));
    InternetSetOptionA(r.handle, INTERNET_OPTION_SEND_TIMEOUT, &r.sendMs, sizeof(r.sendMs));
}

// The request's time-outs for its next call: the session's, cut short by the time the
// operation has left (never lengthened); set only when they change.
void WinInetClient::cutTimeouts(Request &r) {
    if (r.bounds.deadline == kNoDeadline && !r.timeoutsCut)
        return;
    const Session &s = *r.session;
    DWORD connectMs = s.connectMs != 0 ? s.connectMs : options_.connectTimeoutMs;
    DWORD recvMs = receiveMs(s);
    DWORD sendMs = s.sendMs != 0 ? s.sendMs : options_.sendTimeoutMs;
    bool cut = false;
    if (r.bounds.deadline != kNoDeadline) {
        const long long left =
            std::chrono::ceil<std::chrono::milliseconds>(r.bounds.deadline - Clock::now()).count();
        const DWORD leftMs = static_cast<DWORD>(std::clamp<long long>(left, 1, 0x7fffffff));
        cut = leftMs < connectMs || leftMs < recvMs || leftMs < sendMs;
        connectMs = std::min(connectMs, leftMs);
        recvMs = std::min(recvMs, leftMs);
        sendMs = std::min(sendMs, leftMs);
    }
    auto set = [&r](DWORD option, DWORD value, DWORD &applied) {
        if (value == applied)
            return;
        applied = value;
        InternetSetOptionA(r.handle, option, &applied, sizeof(applied));
    };
    set(INTERNET_OPTION_CONNECT_TIMEOUT, connectMs, r.connectMs);
    set(INTERNET_OPTION_RECEIVE_TIMEOUT, recvMs, r.receiveMs);
    set(INTERNET_OPTION_SEND_TIMEOUT, sendMs, r.sendMs);
    r.timeoutsCut = cut;
}

// The platform gives the credentials of options 43/44 to any 407, an origin's too (inside a
// tunnel, or when the system's settings send the request direct), and only after a 407: a
// forwarded request's body would go twice. A header line goes wherever the request goes.
void WinInetClient::prepareProxyCredentials(Request &r) {
    const Session &s = *r.session;
    r.throughTunnel = s.proxyForEveryRequest && r.scheme == inet::kSchemeHttps;
    r.account.tunnelPending = false;
    ProxyCredentialFacts facts;
    // Without the named proxy for every request (the system's settings, a bypass list, direct)
    // a request may go direct.
    facts.route = s.proxyForEveryRequest ? ProxyCredentialFacts::Route::NamedProxy
                                         : ProxyCredentialFacts::Route::SystemSettings;
    facts.secure = r.scheme == inet::kSchemeHttps;
    facts.credentials = r.proxyCredentialsFromDialog             ? CredentialSource::Dialog
                        : s.haveProxyUser || s.haveProxyPassword ? CredentialSource::Session
                                                                 : CredentialSource::None;
    facts.scheme = s.proxyScheme;
    facts.engineChoosesScheme = true;
    r.proxyPlan = planProxyCredentials(facts);
    // A new connection's CONNECT may come first: until the notices tell, the tunnel is taken
    // as pending.
    applyProxyCredentialOptions(r, r.throughTunnel);
    if (r.proxyPlan.own == ProxyCredentialPlan::Own::BasicOnRequest) {
        const std::string line = basicProxyAuthorization(r.proxyUser, r.proxyPassword) + "\r\n";
        HttpAddRequestHeadersA(r.handle, line.c_str(), static_cast<DWORD>(line.size()),
                               HTTP_ADDREQ_FLAG_ADD | HTTP_ADDREQ_FLAG_REPLACE);
    }
}

unsigned WinInetClient::offeredProxySchemes(HINTERNET request) {
    std::vector<char> buffer(1024);
    unsigned offered = 0;
    for (DWORD index = 0;;) {
        DWORD length = static_cast<DWORD>(buffer.size());
        const DWORD at = index;
        if (!HttpQueryInfoA(request, HTTP_QUERY_PROXY_AUTHENTICATE, buffer.data(), &length,
                            &index) ||
            index == at)
            return offered;
        offered |= challengeScheme(std::string_view(buffer.data(), length));
    }
}

bool WinInetClient::openPlatformRequest(Request &r, HINTERNET connection) {
    // Never into the disk cache, and redirects are this client's (a POST keeps its body).
    const DWORD flags = r.flags | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_NO_AUTO_REDIRECT;
    r.handle = HttpOpenRequestA(connection, r.verb.c_str(), r.object.c_str(), r.version.c_str(),
                                nullptr, nullptr, flags, reinterpret_cast<DWORD_PTR>(&r));
    if (r.handle == nullptr)
        return fail(GetLastError());
    applyRequestOptions(r);
    return true;
}

// Makes a blocking platform call of r on the session's worker and waits until it returns, or
// until the minimum rate's point of give-up (moved by the call's notices) or the operation's
// deadline has passed: the call is then given up, the caller closes r's platform handle, and
// the worker goes on alone. Without a worker the call is made here. Refused at once when the
// deadline has passed, or when the process holds kMaxGivenUpWorkers given-up workers.
WinInetClient::Bounded WinInetClient::runBounded(Request &r, Clock::time_point deadline,
                                                 std::function<void()> call) {
    Session &s = *r.session;
    const Clock::time_point operationEnd = r.bounds.deadline;
    if (Clock::now() >= operationEnd)
        return Bounded::Deadline;
    if (gGivenUpWorkers.load() >= kMaxGivenUpWorkers)
        return Bounded::Refused;
    cutTimeouts(r);
    if (s.worker == nullptr)
        s.worker = startWorker();
    const std::shared_ptr<Worker> w = s.worker;
    if (w == nullptr) {
        call();
        return Bounded::Done;
    }
    std::vector<Notice> notices;
    Bounded outcome = Bounded::Done;
    {
        std::lock_guard<SlimLock> lock(w->mutex);
        w->job = std::move(call);
        w->done = false;
        w->givenUp = false;
        w->request = &r;
        w->deadline = deadline;
        w->notices.clear();
        w->changed.notifyAll();
        while (!w->done) {
            const Clock::time_point until = std::min(w->deadline, operationEnd);
            if (until == kNoDeadline) {
                w->changed.wait(w->mutex);
                continue;
            }
            const Clock::time_point now = Clock::now();
            if (now < until) {
                w->changed.waitFor(w->mutex, until - now);
                continue;
            }
            if (w->inNotice) {
                // Its end is signalled; a notice's work makes no call that waits for the peer.
                w->changed.waitFor(w->mutex, std::chrono::milliseconds(10));
                continue;
            }
            w->givenUp = true;
            outcome = now >= operationEnd ? Bounded::Deadline : Bounded::RateSpent;
            break;
        }
        w->request = nullptr;
        notices = std::move(w->notices);
        w->notices.clear();
    }
    if (outcome != Bounded::Done) {
        gGivenUpWorkers.fetch_add(1);
        // The caller's handle, closed by the caller while it still is this request's.
        InternetCloseHandle(r.handle);
        r.handle = nullptr;
        r.givenUp = true;
        s.worker = nullptr;
    }
    for (Notice &n : notices)
        n.callback(n.object, n.value, n.status, n.info.empty() ? nullptr : n.info.data(),
                   static_cast<std::uint32_t>(n.info.size()));
    return outcome;
}

// A fresh platform request in place of the current one, on the same connection object, with
// the same headers (the platform sends a request handle's headers once).
bool WinInetClient::reopenPlatformRequest(Request &r) {
    InternetCloseHandle(r.handle);
    r.handle = nullptr;
    if (!openPlatformRequest(r,
                             r.ownConnection != nullptr ? r.ownConnection : r.connection->handle))
        return false;
    return addHeaderLines(r);
}

Handle WinInetClient::openRequest(Handle connection, const char *verb, const char *object,
                                  const char *version, const char *referrer,
                                  const char *const *acceptTypes, std::uint32_t flags,
                                  ContextValue context) {
    Connection *c = find<Connection>(connection, Kind::Connection);
    if (c == nullptr) {
        fail(inet::kErrorInvalidHandle);
        return nullptr;
    }
    Request *r = new (std::nothrow) Request(c);
    if (r == nullptr) {
        fail(inet::kErrorNotEnoughMemory);
        return nullptr;
    }
    r->context = context;
    r->verb = verb != nullptr ? verb : "GET";
    r->version = version != nullptr ? version : "HTTP/1.1";
    r->object = escapedTarget(object != nullptr ? object : "/");
    r->flags = flags;
    r->scheme = (flags & inet::kFlagSecure) ? inet::kSchemeHttps : inet::kSchemeHttp;
    r->host = c->host;
    r->port = c->port;
    r->proxyUser = c->session->proxyUser;
    r->proxyPassword = c->session->proxyPassword;
    gLive.add(r);
    const DWORD platformFlags =
        flags | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_NO_AUTO_REDIRECT;
    r->handle = HttpOpenRequestA(c->handle, r->verb.c_str(), r->object.c_str(), r->version.c_str(),
                                 referrer, const_cast<const char **>(acceptTypes), platformFlags,
                                 reinterpret_cast<DWORD_PTR>(r));
    if (r->handle == nullptr) {
        const DWORD error = GetLastError();
        gLive.close(r, [this](ClientObject *x) { release(x); });
        fail(error);
        return nullptr;
    }
    applyRequestOptions(*r);
    return r;
}

bool WinInetClient::addHeaderLines(Request &r) {
    for (const HeaderLine &h : r.headers) {
        std::string line = h.line;
        if (equalNoCase(h.name, "Host"))
            line = "Host: " + authorityOmittingDefault(r.host, r.port, r.scheme) + "\r\n";
        HttpAddRequestHeadersA(r.handle, line.c_str(), static_cast<DWORD>(line.size()),
                               h.modifiers);
    }
    return true;
}

bool WinInetClient::addRequestHeaders(Handle request, const char *headers,
                                      std::uint32_t headersLength, std::uint32_t modifiers) {
    Request *r = find<Request>(request, Kind::Request);
    if (r == nullptr)
        return fail(inet::kErrorInvalidHandle);
    if (headers == nullptr)
        return fail(inet::kErrorInvalidParameter);
    std::string forwarded;
    const bool wellFormed =
        forEachHeaderLine(std::string_view(headers, headersLength), [&](HeaderLineView h) {
            // Proxy credentials go to the proxy through the request's options only: a header
            // would travel inside a tunnel to the origin, or to an origin that asks with a 407.
            if (equalNoCase(h.name, "Proxy-Authorization") ||
                equalNoCase(h.name, "Proxy-Connection"))
                return;
            std::string full(trimView(h.line));
            full += "\r\n";
            r->headers.push_back(HeaderLine{std::string(h.name), full, modifiers});
            forwarded += full;
        });
    if (!forwarded.empty() &&
        !HttpAddRequestHeadersA(r->handle, forwarded.c_str(), static_cast<DWORD>(forwarded.size()),
                                modifiers))
        return fail(GetLastError());
    return wellFormed ? true : fail(inet::kErrorHttpInvalidHeader);
}

std::uint32_t WinInetClient::sendErrorCode(DWORD error, Clock::time_point start,
                                           const Request &r) const {
    if (error == kWsaTimedOut || error == ERROR_INTERNET_TIMEOUT)
        return inet::kErrorTimeout;
    // An expired receive time-out ends the send as a broken connection; told apart by the
    // time it took.
    if (error == ERROR_INTERNET_CONNECTION_ABORTED) {
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        if (elapsed >= static_cast<long long>(receiveMs(*r.session)))
            return inet::kErrorTimeout;
    }
    return error;
}

bool WinInetClient::queryNumber(HINTERNET h, DWORD level, std::uint64_t &value) {
    std::string text;
    if (!queryText(h, level, text))
        return false;
    value = 0;
    bool any = false;
    for (char ch : text) {
        if (ch < '0' || ch > '9')
            return false;
        any = true;
        value = value * 10 + static_cast<std::uint64_t>(ch - '0');
    }
    return any;
}

bool WinInetClient::queryText(HINTERNET h, DWORD level, std::string &value) {
    std::vector<char> buffer(256);
    for (;;) {
        DWORD length = static_cast<DWORD>(buffer.size());
        DWORD index = 0;
        if (HttpQueryInfoA(h, level, buffer.data(), &length, &index)) {
            value.assign(buffer.data(), length);
            return true;
        }
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || length <= buffer.size())
            return false;
        buffer.resize(length + 1);
    }
}

// Reads a redirect's body away (at most kRedirectDrainLimit), so that its connection can be
// reused, on the worker within the operation's deadline; then closes the platform request.
bool WinInetClient::drainAndClose(Request &r) {
    struct Drain {
        std::uint64_t total = 0;
    };
    auto call = std::make_shared<Drain>();
    const HINTERNET handle = r.handle;
    const Bounded outcome = runBounded(r, kNoDeadline, [call, handle] {
        char buffer[4096];
        DWORD read = 0;
        while (call->total < kRedirectDrainLimit && callStillOurs() &&
               InternetReadFile(handle, buffer, sizeof(buffer), &read) && read != 0)
            call->total += read;
    });
    if (outcome != Bounded::Done)
        return failBounded(r, outcome);
    if (!r.account.takeDiscarded(call->total))
        return failOnAnswerSize(r);
    // The wrapper stays: only the platform's request is replaced.
    InternetCloseHandle(r.handle);
    r.handle = nullptr;
    return true;
}

bool WinInetClient::followRedirect(Request &r, std::uint32_t status) {
    std::string location;
    if (!queryText(r.handle, HTTP_QUERY_LOCATION, location) || location.empty())
        return fail(inet::kErrorHttpRedirectFailed);
    const std::string base = requestUrl(r);
    std::vector<char> combined(base.size() + location.size() + 1024);
    DWORD combinedLength = static_cast<DWORD>(combined.size());
    if (!InternetCombineUrlA(base.c_str(), location.c_str(), combined.data(), &combinedLength,
                             ICU_NO_ENCODE))
        return fail(inet::kErrorHttpRedirectFailed);
    const std::string target(combined.data(), combinedLength);
    if (status == 303)
        // "See other" asks for a GET without the body, which would be answered in place of the
        // request. The refused redirect's status and Location stay queryable.
        return fail(inet::kErrorHttpRedirectFailed);
    UrlParts parts;
    if (!crackUrl(target.c_str(), parts))
        return fail(inet::kErrorHttpRedirectFailed);
    if (parts.scheme != inet::kSchemeHttp && parts.scheme != inet::kSchemeHttps)
        return fail(inet::kErrorRedirectSchemeChange);
    if (r.scheme == inet::kSchemeHttps && parts.scheme == inet::kSchemeHttp &&
        !r.allowInsecureRedirect)
        return fail(inet::kErrorHttpsToHttpOnRedir);

    if (!drainAndClose(r))
        return false;
    const bool sameServer = parts.host == r.host && parts.port == r.port;
    r.scheme = parts.scheme;
    r.host = parts.host;
    r.port = parts.port;
    r.object = escapedTarget(parts.path[0] != '\0' ? parts.path : "/");
    r.flags = (r.flags & ~static_cast<DWORD>(inet::kFlagSecure)) |
              (parts.scheme == inet::kSchemeHttps ? inet::kFlagSecure : 0);
    HINTERNET connection = r.ownConnection != nullptr ? r.ownConnection : r.connection->handle;
    if (!sameServer) {
        HINTERNET fresh =
            InternetConnectA(r.session->handle, r.host.c_str(), r.port, nullptr, nullptr,
                             INTERNET_SERVICE_HTTP, 0, reinterpret_cast<DWORD_PTR>(&r));
        if (fresh == nullptr)
            return fail(GetLastError());
        if (r.ownConnection != nullptr)
            InternetCloseHandle(r.ownConnection);
        r.ownConnection = fresh;
        connection = fresh;
    }
    if (!openPlatformRequest(r, connection))
        return false;
    return addHeaderLines(r);
}

// Records where and why a send or read of r failed, for the fault detail; returns false with
// the code recorded.
bool failRequest(Request &r, const FailureCause &cause, FailureFacts known = FailureFacts{}) {
    known.server = authority(r.host, r.port);
    known.proxy = r.session->proxyName;
    if (r.session->preconfigured) {
        // What the system's settings name for the session (none: direct).
        char buffer[1024] = {};
        DWORD size = sizeof(buffer);
        if (InternetQueryOptionA(r.session->handle, INTERNET_OPTION_PROXY, buffer, &size)) {
            const auto *info = reinterpret_cast<const INTERNET_PROXY_INFO *>(buffer);
            known.maybeProxy = info->dwAccessType == INTERNET_OPEN_TYPE_PROXY;
        }
    }
    r.facts = describeFailure(cause, r.account, std::move(known));
    return fail(cause.code);
}

bool failRequest(Request &r, std::uint32_t code,
                 FailureFacts::Timeout timeout = FailureFacts::Timeout::None,
                 std::uint32_t ms = 0) {
    FailureCause cause;
    cause.code = code;
    cause.timeout = timeout;
    cause.timeoutMs = ms;
    return failRequest(r, cause);
}

bool failOnBound(Request &r, FailureCause::End end, std::uint32_t code) {
    FailureCause cause;
    cause.end = end;
    cause.code = code;
    return failRequest(r, cause);
}

// The operation's deadline ended a wait of r, in the phase its notices last told.
bool failOnDeadline(Request &r) {
    // A time-out cut to the time left may expire a moment early: the operation ends at its
    // deadline, as the transport sees it.
    for (Clock::time_point now; (now = Clock::now()) < r.bounds.deadline;)
        Sleep(static_cast<DWORD>(
            std::chrono::ceil<std::chrono::milliseconds>(r.bounds.deadline - now).count()));
    return failOnBound(r, FailureCause::End::Deadline, inet::kErrorTimeout);
}

// The answers of r's send took more bytes than the operation's bound.
bool failOnAnswerSize(Request &r) {
    return failOnBound(r, FailureCause::End::AnswerSize, inet::kErrorHttpInvalidServerResponse);
}

bool WinInetClient::failBounded(Request &r, Bounded outcome) {
    if (outcome == Bounded::Refused) {
        FailureFacts known;
        known.givenUpLimit = kMaxGivenUpWorkers;
        return failRequest(r, FailureCause{FailureCause::End::GivenUp, inet::kErrorOutOfHandles},
                           std::move(known));
    }
    return failOnDeadline(r);
}

bool WinInetClient::sendRequest(Handle request, const char *headers, std::uint32_t headersLength,
                                const void *body, std::uint32_t bodyLength) {
    Request *r = find<Request>(request, Kind::Request);
    if (r == nullptr)
        return fail(inet::kErrorInvalidHandle);
    r->account.beginSend(r->bounds);
    r->account.watch(TransferAccount::Leg::Receiving,
                     RateWatch::forTimeout(options_, receiveMs(*r->session)), Clock::now());
    r->facts = FailureFacts{};
    int redirects = 0;
    bool resent = false;
    for (;;) {
        if (r->handle == nullptr)
            return fail(r->givenUp ? inet::kErrorTimeout : inet::kErrorIncorrectHandleState);
        r->account.beginAttempt();
        prepareProxyCredentials(*r);
        r->newConnection = false;
        r->account.told = FailureFacts::Phase::Connecting;
        const Clock::time_point start = Clock::now();
        r->account.enterCall(start);
        // What the call needs stays alive with it, also when it is given up.
        struct Send {
            std::string headers;
            std::string body;
            BOOL sent = FALSE;
            DWORD error = 0;
        };
        auto call = std::make_shared<Send>();
        if (headers != nullptr)
            call->headers.assign(headers, headersLength);
        if (body != nullptr)
            call->body.assign(static_cast<const char *>(body), bodyLength);
        const HINTERNET handle = r->handle;
        const Bounded outcome = runBounded(*r, kNoDeadline, [call, handle] {
            if (!callStillOurs())
                return;
            call->sent =
                HttpSendRequestA(handle, call->headers.empty() ? nullptr : call->headers.c_str(),
                                 static_cast<DWORD>(call->headers.size()),
                                 call->body.empty() ? nullptr : &call->body[0],
                                 static_cast<DWORD>(call->body.size()));
            if (!call->sent)
                call->error = GetLastError();
        });
        if (outcome == Bounded::RateSpent)
            return failRequest(*r, inet::kErrorTimeout,
                               r->account.answerSeen ? FailureFacts::Timeout::MinimumRate
                                                     : FailureFacts::Timeout::Head,
                               r->account.rate().windowMs());
        if (outcome != Bounded::Done)
            return failBounded(*r, outcome);
        const BOOL sent = call->sent;
        const DWORD error = call->error;
        if (!sent && atDeadline(*r))
            return failOnDeadline(*r);
        if (!sent) {
            // A kept connection that the server reset before answering: the platform resends
            // only after an orderly close. Once, on a new connection, with the body again; not
            // after an expired receive time-out, which the platform reports the same way.
            const std::uint32_t code = sendErrorCode(error, start, *r);
            const bool reset =
                code == inet::kErrorConnectionAborted || code == inet::kErrorConnectionReset;
            if (reset && !r->newConnection && !r->account.answerSeen && !resent) {
                resent = true;
                if (!reopenPlatformRequest(*r))
                    return false;
                continue;
            }
            return code == inet::kErrorTimeout
                       ? failRequest(*r, code, FailureFacts::Timeout::Receive,
                                     receiveMs(*r->session))
                       : failRequest(*r, code);
        }
        std::uint64_t status = 0;
        if (!queryNumber(r->handle, HTTP_QUERY_STATUS_CODE, status) || status == 0)
            // A connection closed before any answer gives "success" with status 0.
            return failRequest(*r, inet::kErrorConnectionAborted);
        r->lastStatus = static_cast<std::uint32_t>(status);
        if (r->session->trace != nullptr)
            traceAnsweredSend(*r->session->trace, r->session->handle, r->handle,
                              r->scheme == inet::kSchemeHttps, r->session->preconfigured);
        // The head counts towards the minimum rate, with the time spent waiting for it.
        {
            std::string head;
            queryText(r->handle, HTTP_QUERY_RAW_HEADERS_CRLF, head);
            const DWORD headLength = static_cast<DWORD>(head.size());
            // A connection that ends inside the head gives "success" with the lines read so far.
            // An answer has header lines (its framing at least, unless it has no body): a status
            // line alone is a head cut short.
            const std::size_t firstLineEnd = head.find("\r\n");
            if ((firstLineEnd == std::string::npos || head.size() <= firstLineEnd + 4) &&
                status != 204 && status != 304)
                return failRequest(*r, inet::kErrorConnectionAborted);
            if (!r->account.spent(Clock::now(), headLength))
                return failRequest(*r, inet::kErrorTimeout, FailureFacts::Timeout::MinimumRate);
            if (!r->account.takeHead(headLength))
                return failOnAnswerSize(*r);
        }
        if (r->lastStatus == inet::kHttpStatusProxyAuthReq && r->scheme == inet::kSchemeHttp &&
            r->proxyPlan.credentials != CredentialSource::None) {
            // A proxy that wants a scheme the send did not answer with is answered with it from
            // now on, at once.
            ProxyAnswerFacts answer;
            answer.proxyRefused = true;
            answer.offered = offeredProxySchemes(r->handle);
            const ProxySchemeLesson lesson =
                learnProxyScheme(r->proxyPlan, r->session->proxyScheme, answer);
            r->session->proxyScheme = lesson.scheme;
            if (lesson.resend) {
                if (!reopenPlatformRequest(*r))
                    return false;
                continue;
            }
        }
        std::string location;
        if (isRedirect(r->lastStatus) && r->verb != "GET" &&
            queryText(r->handle, HTTP_QUERY_LOCATION, location) && !location.empty()) {
            if (++redirects > kMaxRedirects)
                return fail(inet::kErrorHttpRedirectFailed);
            if (!followRedirect(*r, r->lastStatus))
                return false;
            continue;
        }
        r->account.headComplete = true;
        r->account.announcedKnown =
            queryNumber(r->handle, HTTP_QUERY_CONTENT_LENGTH, r->account.announced);
        r->account.bodyBytes = 0;
        r->receiveStart = Clock::now();
        return true;
    }
}

bool WinInetClient::queryInfo(Handle request, std::uint32_t infoLevel, void *buffer,
                              std::uint32_t *length, std::uint32_t *index) {
    Request *r = find<Request>(request, Kind::Request);
    if (r == nullptr)
        return fail(inet::kErrorInvalidHandle);
    if (r->handle == nullptr)
        return fail(r->givenUp ? inet::kErrorTimeout : inet::kErrorIncorrectHandleState);
    DWORD len = length != nullptr ? *length : 0;
    DWORD idx = index != nullptr ? *index : 0;
    const BOOL ok = HttpQueryInfoA(r->handle, infoLevel, buffer, &len, index ? &idx : nullptr);
    if (length != nullptr)
        *length = len;
    if (index != nullptr)
        *index = idx;
    if (!ok)
        return fail(GetLastError());
    return true;
}

bool WinInetClient::readFile(Handle request, void *buffer, std::uint32_t toRead,
                             std::uint32_t *read) {
    *read = 0;
    Request *r = find<Request>(request, Kind::Request);
    if (r == nullptr)
        return fail(inet::kErrorInvalidHandle);
    if (r->handle == nullptr)
        return fail(r->givenUp ? inet::kErrorTimeout : inet::kErrorIncorrectHandleState);
    // Only the time spent in here counts, not the caller's between two reads.
    r->account.enterCall(Clock::now());
    struct Read {
        std::vector<char> bytes;
        DWORD got = 0;
        BOOL waited = FALSE;
        BOOL ok = FALSE;
        DWORD error = 0;
    };
    auto call = std::make_shared<Read>();
    const HINTERNET handle = r->handle;
    r->account.told = FailureFacts::Phase::Reading;
    // No more than one byte past the operation's bound is asked for.
    if (r->bounds.maxAnswerBytes != 0)
        toRead = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(toRead, r->account.answerBytesLeft() + 1));
    const Bounded outcome = runBounded(*r, r->account.rateGiveUp(), [call, handle, toRead] {
        // A read waits for all it asked for: ask only for what has arrived, so that the
        // rate is counted between reads.
        DWORD available = 0;
        if (!callStillOurs())
            return;
        call->waited = InternetQueryDataAvailable(handle, &available, 0, 0);
        call->ok = call->waited;
        if (call->ok) {
            const DWORD wanted = available != 0 ? std::min<DWORD>(toRead, available) : toRead;
            call->bytes.resize(wanted);
            if (!callStillOurs())
                return;
            call->ok = InternetReadFile(handle, call->bytes.data(), wanted, &call->got);
        }
        if (!call->ok)
            call->error = GetLastError();
    });
    if (outcome == Bounded::RateSpent)
        return failRequest(*r, inet::kErrorTimeout, FailureFacts::Timeout::MinimumRate);
    if (outcome != Bounded::Done)
        return failBounded(*r, outcome);
    const BOOL waited = call->waited;
    const BOOL ok = call->ok;
    const DWORD error = call->error;
    const DWORD got = ok ? call->got : 0;
    if (got != 0)
        std::memcpy(buffer, call->bytes.data(), got);
    r->account.answerSeen = true;
    if (!r->account.spent(Clock::now(), got))
        return failRequest(*r, inet::kErrorTimeout, FailureFacts::Timeout::MinimumRate);
    const std::uint32_t code = !waited ? sendErrorCode(error, r->receiveStart, *r)
                               : !ok   ? (error == kWsaTimedOut ? inet::kErrorTimeout : error)
                                       : 0;
    if (code != 0 && atDeadline(*r))
        return failOnDeadline(*r);
    if (code == inet::kErrorTimeout)
        return failRequest(*r, code, FailureFacts::Timeout::Receive, receiveMs(*r->session));
    if (code != 0)
        return failRequest(*r, code);
    if (!r->account.takeBody(got))
        return failOnAnswerSize(*r);
    if (got == 0 && r->account.announcedKnown && r->account.bodyBytes < r->account.announced)
        // The connection ended before the announced length: the platform reports a normal end.
        return failRequest(*r, inet::kErrorConnectionAborted);
    *read = got;
    return true;
}

void WinInetClient::setOperationBounds(Handle request, const OperationBounds &bounds) {
    if (Request *r = find<Request>(request, Kind::Request))
        r->bounds = bounds;
}

// The session's notices report to the sink from then on.
void WinInetClient::setTraceSink(Handle session, TraceSink *sink) {
    if (Session *s = find<Session>(session, Kind::Session))
        s->trace = sink;
}

bool WinInetClient::failureFacts(Handle request, FailureFacts &facts) {
    const Request *r = find<Request>(request, Kind::Request);
    if (r == nullptr || !failureKnown(r->facts))
        return false;
    facts = r->facts;
    return true;
}

Client::AnswerSource WinInetClient::answerSource(Handle request) {
    const Request *r = find<Request>(request, Kind::Request);
    if (r == nullptr || !r->throughTunnel)
        return AnswerSource::Unknown;
    return r->account.tunnelPending ? AnswerSource::Proxy : AnswerSource::Server;
}

std::uint32_t WinInetClient::errorDialog(Handle request, std::uint32_t error, std::uint32_t flags) {
    Request *r = find<Request>(request, Kind::Request);
    if (r == nullptr)
        return inet::kErrorInvalidHandle;
    if (!options_.errorDialog)
        return InternetErrorDlg(GetDesktopWindow(), r->handle, error, flags, nullptr);
    // The platform takes a client certificate from a certificate store, not from files.
    ErrorDialogFacts facts(error, r->lastStatus, requestUrl(*r));
    facts.takesClientCertificate = false;
    ErrorDialogDecision d = decideErrorDialog(options_.errorDialog, facts);
    auto setText = [r](DWORD option, const std::string &text) {
        InternetSetOptionA(r->handle, option, const_cast<char *>(text.c_str()),
                           static_cast<DWORD>(text.size()));
    };
    auto ignore = [r](DWORD flag) {
        DWORD current = 0;
        DWORD size = sizeof(current);
        InternetQueryOptionA(r->handle, INTERNET_OPTION_SECURITY_FLAGS, &current, &size);
        current |= flag;
        InternetSetOptionA(r->handle, INTERNET_OPTION_SECURITY_FLAGS, &current, sizeof(current));
    };
    using Store = ErrorDialogDecision::Store;
    switch (d.store) {
    case Store::AcceptCertDate:
        ignore(SECURITY_FLAG_IGNORE_CERT_DATE_INVALID);
        break;
    case Store::AcceptCertName:
        ignore(SECURITY_FLAG_IGNORE_CERT_CN_INVALID);
        break;
    case Store::AcceptCertAuthority:
        ignore(SECURITY_FLAG_IGNORE_UNKNOWN_CA);
        break;
    case Store::ServerCredentials:
        setText(INTERNET_OPTION_USERNAME, d.answer.user);
        setText(INTERNET_OPTION_PASSWORD, d.answer.password);
        break;
    case Store::ProxyCredentials:
        // The resend plans these as it plans the session's (see prepareProxyCredentials).
        r->proxyCredentialsFromDialog = true;
        r->proxyUser.swap(d.answer.user);
        r->proxyPassword.swap(d.answer.password);
        break;
    case Store::AllowInsecureRedirect:
        r->allowInsecureRedirect = true;
        break;
    case Store::ClientCertificate:
    case Store::Nothing:
        break;
    }
    return d.code;
}

void WinInetClient::release(ClientObject *o) {
    switch (o->kind) {
    case Kind::Request: {
        auto *r = static_cast<Request *>(o);
        if (r->handle != nullptr)
            InternetCloseHandle(r->handle);
        if (r->ownConnection != nullptr)
            InternetCloseHandle(r->ownConnection);
        delete r;
        break;
    }
    case Kind::Connection: {
        auto *c = static_cast<Connection *>(o);
        if (c->handle != nullptr)
            InternetCloseHandle(c->handle);
        delete c;
        break;
    }
    case Kind::Session: {
        auto *s = static_cast<Session *>(o);
        stopWorker(s->worker);
        InternetCloseHandle(s->handle);
        delete s;
        break;
    }
    }
}

bool WinInetClient::closeHandle(Handle handle) {
    ClientObject *o = gLive.find(handle);
    if (o == nullptr)
        return fail(inet::kErrorInvalidHandle);
    gLive.close(o, [this](ClientObject *x) { release(x); });
    return true;
}

} // namespace

std::unique_ptr<Client> makeWinInetClient(const ClientOptions &options) {
    return std::make_unique<WinInetClient>(options);
}

std::unique_ptr<Client> makePlatformClient() {
    return makeWinInetClient(ClientOptions{});
}

std::unique_ptr<Client> makePlatformClient(const ClientOptions &options) {
    return makeWinInetClient(options);
}

} // namespace zel::transport
