// The client over the Windows Internet client API (WinInet).
//
// The handles given to the transport are objects of this file that wrap the platform's
// handles; each wrapper is also the context value of its platform handle, so that a status
// notice finds the session's handler and the transport's own context value.
#include "transport/wininet/wininet_client.h"

#include "transport/url.h"

#include <windows.h>
#include <wininet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zel::transport {

namespace {

using Clock = std::chrono::steady_clock;

// The socket error that the platform reports for a receive or send time-out.
constexpr DWORD kWsaTimedOut = 10060;
// How much of a redirect's body is read so that its connection can be reused.
constexpr std::uint32_t kRedirectDrainLimit = 64 * 1024;

thread_local std::uint32_t tLastError = 0;

bool fail(std::uint32_t code) {
    tLastError = code;
    return false;
}

enum class Kind { Session, Connection, Request };

struct Session;
struct Connection;

struct Object {
    explicit Object(Kind k) : kind(k) {}
    virtual ~Object() = default;
    Kind kind;
    HINTERNET handle = nullptr;
    ContextValue context = 0;
    Session *session = nullptr;
};

struct Session : Object {
    Session() : Object(Kind::Session) { session = this; }
    StatusCallback callback = nullptr;
    bool haveProxyUser = false;
    bool haveProxyPassword = false;
    std::string proxyUser;
    std::string proxyPassword;
    std::uint32_t connectMs = 0; // 0: the client's default
    std::uint32_t receiveMs = 0;
    std::uint32_t sendMs = 0;
    std::vector<Connection *> connections;
};

struct Request;

struct Connection : Object {
    Connection() : Object(Kind::Connection) {}
    std::string host;
    std::uint16_t port = 0;
    std::vector<Request *> requests;
};

struct HeaderLine {
    std::string name;
    std::string line; // "Name: value\r\n"
    DWORD modifiers;
};

struct Request : Object {
    Request() : Object(Kind::Request) {}
    Connection *connection = nullptr;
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
    std::uint32_t lastStatus = 0;
    bool allowInsecureRedirect = false;
    // The response: its announced length, what was read of it, and when reading began.
    bool haveContentLength = false;
    std::uint64_t contentLength = 0;
    std::uint64_t bytesRead = 0;
    Clock::time_point receiveStart;
    // The minimum-rate watch over the body: time spent reading in the current window (not
    // the caller's time between reads) and the bytes read in it.
    Clock::duration rateElapsed{};
    std::uint64_t rateBytes = 0;
};

// Every live wrapper, so that a late notice or a stale handle is recognised.
std::mutex gLiveMutex;
std::unordered_set<const Object *> gLive;

void addLive(const Object *o) {
    std::lock_guard<std::mutex> lock(gLiveMutex);
    gLive.insert(o);
}
void removeLive(const Object *o) {
    std::lock_guard<std::mutex> lock(gLiveMutex);
    gLive.erase(o);
}

void CALLBACK statusTrampoline(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info,
                               DWORD infoLength) {
    const Object *o = reinterpret_cast<const Object *>(context);
    StatusCallback callback = nullptr;
    ContextValue value = 0;
    {
        std::lock_guard<std::mutex> lock(gLiveMutex);
        if (o == nullptr || gLive.count(o) == 0 || o->session == nullptr)
            return;
        callback = o->session->callback;
        value = o->context;
    }
    if (callback != nullptr)
        callback(const_cast<Object *>(o), value, status, info, infoLength);
}

bool equalNoCase(const std::string &a, const char *b) {
    const std::size_t n = std::strlen(b);
    if (a.size() != n)
        return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string trim(const std::string &s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t'))
        ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n'))
        --e;
    return s.substr(b, e - b);
}

bool isRedirect(std::uint32_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// "host:port" as it stands in a URL (IPv6 literals keep their brackets).
std::string authority(const std::string &host, std::uint16_t port) {
    return host + ":" + std::to_string(port);
}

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

    bool crackUrl(const char *url, UrlParts &parts) override;
    Handle openSession(const char *agent, std::uint32_t accessType, const char *proxy,
                       const char *proxyBypass, std::uint32_t flags) override;
    bool setOption(Handle session, std::uint32_t option, const void *value,
                   std::uint32_t length) override;
    StatusCallback setStatusCallback(Handle session, StatusCallback callback) override;
    Handle connect(Handle session, const char *host, std::uint16_t port, const char *user,
                   const char *password, std::uint32_t service, std::uint32_t flags,
                   ContextValue context) override;
    Handle openRequest(Handle connection, const char *verb, const char *object, const char *version,
                       const char *referrer, const char *const *acceptTypes, std::uint32_t flags,
                       ContextValue context) override;
    bool addRequestHeaders(Handle request, const char *headers, std::uint32_t headersLength,
                           std::uint32_t modifiers) override;
    bool sendRequest(Handle request, const char *headers, std::uint32_t headersLength,
                     const void *body, std::uint32_t bodyLength) override;
    bool queryInfo(Handle request, std::uint32_t infoLevel, void *buffer, std::uint32_t *length,
                   std::uint32_t *index) override;
    bool readFile(Handle request, void *buffer, std::uint32_t toRead, std::uint32_t *read) override;
    std::uint32_t errorDialog(Handle request, std::uint32_t error, std::uint32_t flags) override;
    bool closeHandle(Handle handle) override;
    std::uint32_t lastError() override { return tLastError; }

private:
    template <typename T> T *find(Handle handle, Kind kind) {
        const Object *o = static_cast<const Object *>(handle);
        std::lock_guard<std::mutex> lock(gLiveMutex);
        if (o == nullptr || gLive.count(o) == 0 || o->kind != kind)
            return nullptr;
        return static_cast<T *>(const_cast<Object *>(o));
    }

    std::uint32_t receiveMs(const Session &s) const {
        return s.receiveMs != 0 ? s.receiveMs : options_.receiveTimeoutMs;
    }
    bool openPlatformRequest(Request &r, HINTERNET connection);
    void applyRequestOptions(Request &r);
    bool addHeaderLines(Request &r);
    bool followRedirect(Request &r, std::uint32_t status);
    void drainAndClose(Request &r);
    std::uint32_t sendErrorCode(DWORD error, Clock::time_point start, const Request &r) const;
    bool queryNumber(HINTERNET h, DWORD level, std::uint64_t &value);
    bool queryText(HINTERNET h, DWORD level, std::string &value);
    void closeRequest(Request *r);
    void closeConnection(Connection *c);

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
    s->handle = InternetOpenA(agent, accessType, proxy, proxyBypass, flags);
    if (s->handle == nullptr) {
        fail(GetLastError());
        delete s;
        return nullptr;
    }
    addLive(s);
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
        // kept here and set on every request of the session.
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
    StatusCallback previous;
    {
        std::lock_guard<std::mutex> lock(gLiveMutex);
        previous = s->callback;
        s->callback = callback;
    }
    InternetSetStatusCallbackA(s->handle, callback != nullptr ? statusTrampoline : nullptr);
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
    Connection *c = new (std::nothrow) Connection;
    if (c == nullptr) {
        fail(inet::kErrorNotEnoughMemory);
        return nullptr;
    }
    c->session = s;
    c->context = context;
    c->host = host != nullptr ? host : "";
    c->port = port;
    addLive(c);
    // Empty texts are "none": an empty user name would be sent as credentials.
    c->handle = InternetConnectA(s->handle, host, port, user && *user ? user : nullptr,
                                 password && *password ? password : nullptr, service, flags,
                                 reinterpret_cast<DWORD_PTR>(c));
    if (c->handle == nullptr) {
        fail(GetLastError());
        removeLive(c);
        delete c;
        return nullptr;
    }
    s->connections.push_back(c);
    return c;
}

void WinInetClient::applyRequestOptions(Request &r) {
    const Session &s = *r.session;
    DWORD connectMs = s.connectMs != 0 ? s.connectMs : options_.connectTimeoutMs;
    DWORD recvMs = receiveMs(s);
    DWORD sendMs = s.sendMs != 0 ? s.sendMs : options_.sendTimeoutMs;
    InternetSetOptionA(r.handle, INTERNET_OPTION_CONNECT_TIMEOUT, &connectMs, sizeof(connectMs));
    InternetSetOptionA(r.handle, INTERNET_OPTION_RECEIVE_TIMEOUT, &recvMs, sizeof(recvMs));
    InternetSetOptionA(r.handle, INTERNET_OPTION_SEND_TIMEOUT, &sendMs, sizeof(sendMs));
    if (s.haveProxyUser)
        InternetSetOptionA(r.handle, INTERNET_OPTION_PROXY_USERNAME,
                           const_cast<char *>(s.proxyUser.c_str()),
                           static_cast<DWORD>(s.proxyUser.size()));
    if (s.haveProxyPassword)
        InternetSetOptionA(r.handle, INTERNET_OPTION_PROXY_PASSWORD,
                           const_cast<char *>(s.proxyPassword.c_str()),
                           static_cast<DWORD>(s.proxyPassword.size()));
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

Handle WinInetClient::openRequest(Handle connection, const char *verb, const char *object,
                                  const char *version, const char *referrer,
                                  const char *const *acceptTypes, std::uint32_t flags,
                                  ContextValue context) {
    Connection *c = find<Connection>(connection, Kind::Connection);
    if (c == nullptr) {
        fail(inet::kErrorInvalidHandle);
        return nullptr;
    }
    Request *r = new (std::nothrow) Request;
    if (r == nullptr) {
        fail(inet::kErrorNotEnoughMemory);
        return nullptr;
    }
    r->session = c->session;
    r->connection = c;
    r->context = context;
    r->verb = verb != nullptr ? verb : "GET";
    r->version = version != nullptr ? version : "HTTP/1.1";
    r->object = escapedTarget(object != nullptr ? object : "/");
    r->flags = flags;
    r->scheme = (flags & inet::kFlagSecure) ? inet::kSchemeHttps : inet::kSchemeHttp;
    r->host = c->host;
    r->port = c->port;
    addLive(r);
    const DWORD platformFlags =
        flags | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_NO_AUTO_REDIRECT;
    r->handle = HttpOpenRequestA(c->handle, r->verb.c_str(), r->object.c_str(), r->version.c_str(),
                                 referrer, const_cast<const char **>(acceptTypes), platformFlags,
                                 reinterpret_cast<DWORD_PTR>(r));
    if (r->handle == nullptr) {
        fail(GetLastError());
        removeLive(r);
        delete r;
        return nullptr;
    }
    applyRequestOptions(*r);
    c->requests.push_back(r);
    return r;
}

bool WinInetClient::addHeaderLines(Request &r) {
    for (const HeaderLine &h : r.headers) {
        std::string line = h.line;
        if (equalNoCase(h.name, "Host"))
            line = "Host: " +
                   (r.port == (r.scheme == inet::kSchemeHttps ? 443 : 80)
                        ? r.host
                        : authority(r.host, r.port)) +
                   "\r\n";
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
    const std::string text(headers, headersLength);
    std::string forwarded;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string line = text.substr(at, end - at);
        at = end;
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const std::string name = trim(line.substr(0, colon));
        // Proxy credentials go to the proxy through the request's options only: a header
        // would travel inside a tunnel to the origin, or to an origin that asks with a 407.
        if (equalNoCase(name, "Proxy-Authorization") || equalNoCase(name, "Proxy-Connection"))
            continue;
        std::string full = line;
        if (full.size() < 2 || full.compare(full.size() - 2, 2, "\r\n") != 0)
            full = trim(full) + "\r\n";
        r->headers.push_back(HeaderLine{name, full, modifiers});
        forwarded += full;
    }
    if (forwarded.empty())
        return true;
    if (!HttpAddRequestHeadersA(r->handle, forwarded.c_str(), static_cast<DWORD>(forwarded.size()),
                                modifiers))
        return fail(GetLastError());
    return true;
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

void WinInetClient::drainAndClose(Request &r) {
    char buffer[4096];
    std::uint32_t total = 0;
    DWORD read = 0;
    while (total < kRedirectDrainLimit &&
           InternetReadFile(r.handle, buffer, sizeof(buffer), &read) && read != 0)
        total += read;
    // The wrapper stays: only the platform's request is replaced.
    InternetCloseHandle(r.handle);
    r.handle = nullptr;
}

bool WinInetClient::followRedirect(Request &r, std::uint32_t status) {
    std::string location;
    if (!queryText(r.handle, HTTP_QUERY_LOCATION, location) || location.empty())
        return fail(inet::kErrorHttpRedirectFailed);
    const std::string base = std::string(r.scheme == inet::kSchemeHttps ? "https://" : "http://") +
                             authority(r.host, r.port) + r.object;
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

    drainAndClose(r);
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

bool WinInetClient::sendRequest(Handle request, const char *headers, std::uint32_t headersLength,
                                const void *body, std::uint32_t bodyLength) {
    Request *r = find<Request>(request, Kind::Request);
    if (r == nullptr)
        return fail(inet::kErrorInvalidHandle);
    int redirects = 0;
    for (;;) {
        if (r->handle == nullptr)
            return fail(inet::kErrorIncorrectHandleState);
        const Clock::time_point start = Clock::now();
        if (!HttpSendRequestA(r->handle, headers, headersLength, const_cast<void *>(body),
                              bodyLength))
            return fail(sendErrorCode(GetLastError(), start, *r));
        std::uint64_t status = 0;
        if (!queryNumber(r->handle, HTTP_QUERY_STATUS_CODE, status) || status == 0)
            // A connection closed before any answer gives "success" with status 0.
            return fail(inet::kErrorConnectionAborted);
        r->lastStatus = static_cast<std::uint32_t>(status);
        std::string location;
        if (isRedirect(r->lastStatus) && r->verb != "GET" &&
            queryText(r->handle, HTTP_QUERY_LOCATION, location) && !location.empty()) {
            if (++redirects > kMaxRedirects)
                return fail(inet::kErrorHttpRedirectFailed);
            if (!followRedirect(*r, r->lastStatus))
                return false;
            continue;
        }
        r->haveContentLength = queryNumber(r->handle, HTTP_QUERY_CONTENT_LENGTH, r->contentLength);
        r->bytesRead = 0;
        r->receiveStart = Clock::now();
        r->rateElapsed = Clock::duration::zero();
        r->rateBytes = 0;
        return true;
    }
}

bool WinInetClient::queryInfo(Handle request, std::uint32_t infoLevel, void *buffer,
                              std::uint32_t *length, std::uint32_t *index) {
    Request *r = find<Request>(request, Kind::Request);
    if (r == nullptr)
        return fail(inet::kErrorInvalidHandle);
    if (r->handle == nullptr)
        return fail(inet::kErrorIncorrectHandleState);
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
        return fail(inet::kErrorIncorrectHandleState);
    const std::uint32_t minimumRate = options_.minimumRateBytesPerSecond != 0
                                          ? options_.minimumRateBytesPerSecond
                                          : kDefaultMinimumRateBytesPerSecond;
    const Clock::time_point start = Clock::now();
    DWORD wanted = toRead;
    {
        // A read waits for all it asked for: ask only for what has arrived, so that the
        // rate can be checked between reads.
        DWORD available = 0;
        if (!InternetQueryDataAvailable(r->handle, &available, 0, 0))
            return fail(sendErrorCode(GetLastError(), r->receiveStart, *r));
        if (available != 0)
            wanted = std::min<DWORD>(wanted, available);
    }
    DWORD got = 0;
    if (!InternetReadFile(r->handle, buffer, wanted, &got))
        return fail(GetLastError() == kWsaTimedOut ? inet::kErrorTimeout : GetLastError());
    r->bytesRead += got;
    if (got == 0 && r->haveContentLength && r->bytesRead < r->contentLength)
        // The connection ended before the announced length: the platform reports a normal end.
        return fail(inet::kErrorConnectionAborted);
    // Each window (rateWindowMs, else the receive time-out) of reading must move the minimum
    // rate's bytes; a server that sends a byte now and then keeps the idle time-out from ever
    // expiring.
    r->rateElapsed += Clock::now() - start;
    r->rateBytes += got;
    const std::uint32_t windowMs =
        options_.rateWindowMs != 0 ? options_.rateWindowMs : receiveMs(*r->session);
    if (got != 0 && r->rateElapsed >= std::chrono::milliseconds(windowMs)) {
        if (r->rateBytes < static_cast<std::uint64_t>(minimumRate) * windowMs / 1000)
            return fail(inet::kErrorTimeout);
        r->rateElapsed = Clock::duration::zero();
        r->rateBytes = 0;
    }
    *read = got;
    return true;
}

std::uint32_t WinInetClient::errorDialog(Handle request, std::uint32_t error, std::uint32_t flags) {
    Request *r = find<Request>(request, Kind::Request);
    if (r == nullptr)
        return inet::kErrorInvalidHandle;
    if (!options_.errorDialog)
        return InternetErrorDlg(GetDesktopWindow(), r->handle, error, flags, nullptr);
    ErrorDialogQuery query;
    query.error = error;
    query.status = error == inet::kErrorIncorrectPassword ? r->lastStatus : 0;
    query.url = std::string(r->scheme == inet::kSchemeHttps ? "https://" : "http://") +
                authority(r->host, r->port) + r->object;
    const ErrorDialogAnswer answer = options_.errorDialog(query);
    if (!answer.resolved)
        return inet::kErrorCancelled;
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
    switch (error) {
    case inet::kErrorIncorrectPassword:
        if (answer.user.empty())
            return inet::kErrorCancelled;
        if (r->lastStatus == inet::kHttpStatusProxyAuthReq) {
            setText(INTERNET_OPTION_PROXY_USERNAME, answer.user);
            setText(INTERNET_OPTION_PROXY_PASSWORD, answer.password);
        } else {
            setText(INTERNET_OPTION_USERNAME, answer.user);
            setText(INTERNET_OPTION_PASSWORD, answer.password);
        }
        return inet::kErrorForceRetry;
    case inet::kErrorSecCertDateInvalid:
        ignore(SECURITY_FLAG_IGNORE_CERT_DATE_INVALID);
        return inet::kErrorSuccess;
    case inet::kErrorSecCertCnInvalid:
        ignore(SECURITY_FLAG_IGNORE_CERT_CN_INVALID);
        return inet::kErrorSuccess;
    case inet::kErrorInvalidCa:
        ignore(SECURITY_FLAG_IGNORE_UNKNOWN_CA);
        return inet::kErrorSuccess;
    case inet::kErrorHttpsToHttpOnRedir:
        r->allowInsecureRedirect = true;
        return inet::kErrorSuccess;
    default:
        return inet::kErrorCancelled;
    }
}

void WinInetClient::closeRequest(Request *r) {
    removeLive(r);
    if (r->handle != nullptr)
        InternetCloseHandle(r->handle);
    if (r->ownConnection != nullptr)
        InternetCloseHandle(r->ownConnection);
    if (r->connection != nullptr) {
        auto &list = r->connection->requests;
        list.erase(std::remove(list.begin(), list.end(), r), list.end());
    }
    delete r;
}

void WinInetClient::closeConnection(Connection *c) {
    while (!c->requests.empty())
        closeRequest(c->requests.back());
    removeLive(c);
    InternetCloseHandle(c->handle);
    auto &list = c->session->connections;
    list.erase(std::remove(list.begin(), list.end(), c), list.end());
    delete c;
}

bool WinInetClient::closeHandle(Handle handle) {
    Object *o;
    {
        std::lock_guard<std::mutex> lock(gLiveMutex);
        o = static_cast<Object *>(handle);
        if (o == nullptr || gLive.count(o) == 0)
            return fail(inet::kErrorInvalidHandle);
    }
    switch (o->kind) {
    case Kind::Request:
        closeRequest(static_cast<Request *>(o));
        break;
    case Kind::Connection:
        closeConnection(static_cast<Connection *>(o));
        break;
    case Kind::Session: {
        Session *s = static_cast<Session *>(o);
        while (!s->connections.empty())
            closeConnection(s->connections.back());
        removeLive(s);
        InternetCloseHandle(s->handle);
        delete s;
        break;
    }
    }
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
