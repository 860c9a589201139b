// The client interface over libcurl.
//
// A session is one curl multi handle (its connection cache, so connections are
// kept alive across requests and SOAP calls even though the transport closes
// its request and connection objects after each call) plus one share handle
// (cookies, DNS and TLS sessions). A connection object only names a host and
// port. A request object owns one easy handle; sendRequest runs the transfer
// on the session's multi handle until the final response head has arrived,
// and readFile pumps it on, a buffer at a time: the body reaches the caller
// as it arrives, and a full buffer pauses the transfer instead of growing.
//
// Everything runs on the caller's thread; the only lock guards the table of
// live handles.
#include "transport/curl/curl_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "transport/url.h"

namespace zel::transport {

namespace {

using Clock = std::chrono::steady_clock;

// Bodies below this size go out with the request head in one write (libcurl
// copies a posted body of less than 64 KiB into the head).
constexpr size_t kSmallBody = 60 * 1024;

// Body bytes held for the caller before the transfer is paused.
constexpr size_t kReceiveBufferLimit = 128 * 1024;

thread_local std::uint32_t tLastError = 0;

bool fail(std::uint32_t code) {
    tLastError = code;
    return false;
}

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// --- Text helpers ------------------------------------------------------------------------------

// Header names are compared often; equal bytes and ASCII letters need no library call.
bool equalNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto u = static_cast<unsigned char>(x), v = static_cast<unsigned char>(y);
               if (u == v)
                   return true;
               if (u < 0x80 && v < 0x80)
                   return (u | 0x20) == (v | 0x20) && (u | 0x20) >= 'a' && (u | 0x20) <= 'z';
               return std::tolower(u) == std::tolower(v);
           });
}

// Plain loops: the library's find_first_of and friends search the set for every byte.
std::string_view trimView(std::string_view s) {
    size_t b = 0;
    while (b < s.size() && (s[b] == ' ' || s[b] == '\t'))
        ++b;
    if (b == s.size())
        return {};
    size_t e = s.size();
    while (e > 0 && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n'))
        --e;
    // Nothing but blanks and line ends: the text from b on, or nothing when that is all of s.
    if (e == 0)
        return b == 0 ? std::string_view() : s.substr(b);
    return s.substr(b, e - b);
}

bool isLineEnd(char c) {
    return c == '\r' || c == '\n';
}

std::string trim(const std::string &s) {
    return std::string(trimView(s));
}

bool startsWithNoCase(const char *data, size_t n, const char *prefix) {
    size_t p = std::strlen(prefix);
    if (n < p)
        return false;
    for (size_t i = 0; i < p; ++i)
        if (std::tolower(static_cast<unsigned char>(data[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

// Removes chunked transfer coding from a body that the caller framed itself;
// false when the framing is broken.
bool dechunk(const char *data, size_t n, std::string &out) {
    size_t pos = 0;
    out.clear();
    for (;;) {
        size_t eol = std::string_view(data, n).find("\r\n", pos);
        if (eol == std::string_view::npos)
            return false;
        size_t size = 0;
        size_t i = pos;
        for (; i < eol && std::isxdigit(static_cast<unsigned char>(data[i])); ++i) {
            int digit = std::isdigit(static_cast<unsigned char>(data[i]))
                            ? data[i] - '0'
                            : std::tolower(static_cast<unsigned char>(data[i])) - 'a' + 10;
            size = size * 16 + static_cast<size_t>(digit);
            if (size > n)
                return false;
        }
        if (i == pos)
            return false;
        pos = eol + 2;
        if (size == 0)
            return true; // trailers, if any, are dropped
        if (pos + size + 2 > n)
            return false;
        out.append(data + pos, size);
        pos += size + 2;
    }
}

// --- Objects -----------------------------------------------------------------------------------

enum class Kind { Session, Connection, Request };

struct Object {
    explicit Object(Kind k) : kind(k) {}
    virtual ~Object() = default;
    Kind kind;
};

struct Request;

struct Session final : Object {
    Session() : Object(Kind::Session) {}
    std::string agent;
    std::uint32_t accessType = inet::kOpenTypePreconfig;
    std::string proxy;
    bool hasProxyUser = false, hasProxyPassword = false;
    std::string proxyUser, proxyPassword;
    std::uint32_t connectMs = kCurlDefaultConnectTimeoutMs;
    std::uint32_t receiveMs = kCurlDefaultReceiveTimeoutMs;
    std::uint32_t sendMs = kCurlDefaultSendTimeoutMs;
    StatusCallback callback = nullptr;
    CURLM *multi = nullptr;
    CURLSH *share = nullptr;
    // Every open socket curl made for the session, with the request using it
    // (null when none is): that request is told when curl closes it.
    std::map<curl_socket_t, Request *> socketUser;
    std::set<Object *> connections;
    // A server asked for a client certificate during the current send's handshake.
    bool clientCertRequested = false;
};

struct Connection final : Object {
    Connection() : Object(Kind::Connection) {}
    Session *session = nullptr;
    std::string host;
    std::uint16_t port = 0;
    ContextValue context = 0;
    std::set<Object *> requests;
};

struct Header {
    std::string name;
    std::string line; // "Name: value", no line end
};

struct Request final : Object {
    Request() : Object(Kind::Request) {}
    Connection *connection = nullptr;
    std::string verb, object;
    std::uint32_t flags = 0;
    ContextValue context = 0;
    std::vector<Header> headers;
    CURL *easy = nullptr;
    bool configured = false; // easy has been set up for a send
    curl_slist *headerList = nullptr;
    curl_slist *proxyHeaderList = nullptr;
    char errorText[CURL_ERROR_SIZE] = {};
    std::string url;

    // Decisions of the error dialog, kept for every later send of this request.
    bool acceptCertDate = false, acceptCertName = false, acceptCertAuthority = false;
    bool allowDowngrade = false;
    bool hasServerCredentials = false, hasProxyCredentials = false;
    std::string serverUser, serverPassword, proxyUser, proxyPassword;
    std::string clientCertFile, clientKeyFile;
    std::uint32_t lastStatus = 0; // status of the last answered send, for the dialog

    // The current transfer.
    bool inMulti = false;
    bool sent = false;        // sendRequest succeeded: a response is there to read
    bool headersDone = false; // the final response head has arrived
    bool done = false;        // the transfer has ended (result says how)
    bool paused = false;
    bool started = false; // connected and transferring: the idle watchdog applies
    CURLcode result = CURLE_OK;
    std::uint32_t failure = 0; // our own reason to end it (time-out), else 0
    long blockStatus = 0;      // status of the response head being read
    bool blockHasLocation = false;
    bool redirected = false;
    bool connectAuthFailed = false; // the proxy refused the tunnel with 407
    // Authentication schemes offered by the head being read, and by the last
    // final one, as curl's masks: a resend with the dialog's credentials uses them.
    unsigned long blockServerAuth = 0, blockProxyAuth = 0;
    unsigned long offeredServerAuth = 0, offeredProxyAuth = 0;
    std::uint32_t status = 0;
    Clock::time_point lastActivity;
    curl_off_t lastUp = 0, lastDown = 0;

    // The body being sent: the caller's bytes, or our own copy once the caller
    // may take them back while curl could still need them.
    const char *upload = nullptr;
    size_t uploadLength = 0;
    size_t uploadPos = 0;
    std::string uploadCopy;

    // Received body bytes not yet read by the caller.
    std::string received;
    size_t receivedPos = 0;
};

// --- The client --------------------------------------------------------------------------------

class CurlClient final : public Client {
public:
    explicit CurlClient(const ClientOptions &options) : options_(options) { globalInit(); }
    ~CurlClient() override {
        // Sessions the transport did not close go with the client.
        std::vector<Object *> sessions;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (Object *o : live_)
                if (o->kind == Kind::Session)
                    sessions.push_back(o);
        }
        for (Object *s : sessions)
            closeSession(static_cast<Session *>(s));
    }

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
    template <class T> T *find(Handle h, Kind kind) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = live_.find(static_cast<Object *>(h));
        if (it == live_.end() || (*it)->kind != kind)
            return nullptr;
        return static_cast<T *>(*it);
    }
    void track(Object *o) {
        std::lock_guard<std::mutex> lock(mutex_);
        live_.insert(o);
    }
    void untrack(Object *o) {
        std::lock_guard<std::mutex> lock(mutex_);
        live_.erase(o);
    }

    void closeSession(Session *s);
    void closeConnection(Connection *c);
    void closeRequest(Request *r);

    bool configure(Request &r, const void *body, std::uint32_t bodyLength);
    void endTransfer(Request &r);
    void pump(Request &r, bool (*enough)(const Request &));
    void collectDone(Session &s);
    std::uint32_t errorCode(const Request &r) const;

    const ClientOptions options_;
    std::mutex mutex_;
    std::set<Object *> live_;
};

// --- curl callbacks ----------------------------------------------------------------------------

unsigned long authScheme(const char *data, size_t len, size_t skip) {
    std::string value = trim(std::string(data + skip, len - skip));
    std::string scheme = value.substr(0, value.find_first_of(" \t,"));
    if (equalNoCase(scheme, "Basic"))
        return CURLAUTH_BASIC;
    if (equalNoCase(scheme, "Digest"))
        return CURLAUTH_DIGEST;
    if (equalNoCase(scheme, "NTLM"))
        return CURLAUTH_NTLM;
    return 0;
}

size_t onHeader(char *data, size_t size, size_t n, void *user) {
    auto &r = *static_cast<Request *>(user);
    size_t len = size * n;
    r.lastActivity = Clock::now();
    Session &s = *r.connection->session;
    if (startsWithNoCase(data, len, "HTTP/")) {
        const char *sp = static_cast<const char *>(std::memchr(data, ' ', len));
        r.blockStatus = sp ? std::strtol(sp + 1, nullptr, 10) : 0;
        r.blockHasLocation = false;
        r.blockServerAuth = r.blockProxyAuth = 0;
    } else if (startsWithNoCase(data, len, "location:")) {
        r.blockHasLocation = true;
    } else if (startsWithNoCase(data, len, "www-authenticate:")) {
        r.blockServerAuth |= authScheme(data, len, 17);
    } else if (startsWithNoCase(data, len, "proxy-authenticate:")) {
        r.blockProxyAuth |= authScheme(data, len, 19);
    } else if (len <= 2 && (len == 0 || data[0] == '\r' || data[0] == '\n')) {
        // The end of a head: it is the final one unless curl goes on by itself
        // (an interim 1xx, a redirect it follows, an authentication round).
        long st = r.blockStatus;
        bool followed = st >= 300 && st < 400 && r.blockHasLocation;
        if (followed)
            r.redirected = true;
        bool authRound = (st == 401 && r.hasServerCredentials) ||
                         (st == 407 && (r.hasProxyCredentials || s.hasProxyUser));
        if (st >= 200 && !followed && !authRound) {
            r.headersDone = true;
            r.offeredServerAuth = r.blockServerAuth;
            r.offeredProxyAuth = r.blockProxyAuth;
        }
    }
    return len;
}

size_t onWrite(char *data, size_t size, size_t n, void *user) {
    auto &r = *static_cast<Request *>(user);
    size_t len = size * n;
    r.headersDone = true; // curl hands over only the final response's body
    r.lastActivity = Clock::now();
    if (r.received.size() - r.receivedPos >= kReceiveBufferLimit) {
        r.paused = true;
        return CURL_WRITEFUNC_PAUSE; // curl keeps these bytes and offers them again
    }
    if (r.receivedPos > 0 && r.receivedPos == r.received.size()) {
        r.received.clear();
        r.receivedPos = 0;
    } else if (r.receivedPos >= kReceiveBufferLimit) {
        r.received.erase(0, r.receivedPos);
        r.receivedPos = 0;
    }
    r.received.append(data, len);
    return len;
}

size_t onRead(char *buffer, size_t size, size_t n, void *user) {
    auto &r = *static_cast<Request *>(user);
    size_t room = size * n;
    size_t left = r.uploadLength - r.uploadPos;
    size_t take = std::min(room, left);
    if (take > 0) {
        std::memcpy(buffer, r.upload + r.uploadPos, take);
        r.uploadPos += take;
        r.lastActivity = Clock::now();
    }
    return take;
}

int onSeek(void *user, curl_off_t offset, int origin) {
    auto &r = *static_cast<Request *>(user);
    if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > r.uploadLength)
        return CURL_SEEKFUNC_CANTSEEK;
    r.uploadPos = static_cast<size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

int onProgress(void *user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto &r = *static_cast<Request *>(user);
    if (dlnow != r.lastDown || ulnow != r.lastUp) {
        r.lastDown = dlnow;
        r.lastUp = ulnow;
        r.lastActivity = Clock::now();
    }
    return 0;
}

// Connections outlive requests, so the socket callbacks get the session.
curl_socket_t onOpenSocket(void *user, curlsocktype, struct curl_sockaddr *address) {
    auto &s = *static_cast<Session *>(user);
    int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0)
        return CURL_SOCKET_BAD;
    s.socketUser[fd] = nullptr;
    return fd;
}

int onCloseSocket(void *user, curl_socket_t sock) {
    auto &s = *static_cast<Session *>(user);
    auto it = s.socketUser.find(sock);
    Request *r = nullptr;
    if (it != s.socketUser.end()) {
        r = it->second;
        s.socketUser.erase(it);
    }
    int rc = ::close(sock);
    if (r && s.callback)
        s.callback(r, r->context, inet::kStatusConnectionClosed, nullptr, 0);
    return rc;
}

int portOf(const sockaddr_storage &addr) {
    if (addr.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in &>(addr).sin_port);
    if (addr.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 &>(addr).sin6_port);
    return -1;
}

// The connection (new or kept) is ready for this request, which from now on
// owns its socket. The table holds every open socket of the session, so the
// socket is the one with both this local and this peer port.
int onConnectionReady(void *user, char *, char *, int peerPort, int localPort) {
    auto &r = *static_cast<Request *>(user);
    Session &s = *r.connection->session;
    for (auto &entry : s.socketUser) {
        sockaddr_storage local{}, peer{};
        socklen_t localLen = sizeof local, peerLen = sizeof peer;
        if (::getsockname(entry.first, reinterpret_cast<sockaddr *>(&local), &localLen) != 0 ||
            portOf(local) != localPort)
            continue;
        if (::getpeername(entry.first, reinterpret_cast<sockaddr *>(&peer), &peerLen) != 0 ||
            portOf(peer) != peerPort)
            continue;
        entry.second = &r;
        break;
    }
    return CURL_PREREQFUNC_OK;
}

// A server that demands a client certificate aborts the handshake in a way
// that, with TLS 1.3, reaches the client only as a broken connection, often
// without the alert. The request for a certificate is seen in the handshake
// itself, through the TLS library's client-certificate callback. libcurl's
// TLS library is looked up at run time, so the library does not link it.
struct TlsLibrary {
    decltype(&SSL_CTX_set_client_cert_cb) setClientCertCallback = nullptr;
    decltype(&SSL_get_SSL_CTX) contextOf = nullptr;
    decltype(&SSL_CTX_set_ex_data) setData = nullptr;
    decltype(&SSL_CTX_get_ex_data) getData = nullptr;
    decltype(&SSL_CTX_set_keylog_callback) setKeylogCallback = nullptr;
    bool usable = false;
};

const TlsLibrary &tlsLibrary() {
    static const TlsLibrary lib = [] {
        TlsLibrary l;
        const curl_version_info_data *v = curl_version_info(CURLVERSION_NOW);
        if (!v || !v->ssl_version || std::strncmp(v->ssl_version, "OpenSSL/", 8) != 0)
            return l;
        l.setClientCertCallback = reinterpret_cast<decltype(l.setClientCertCallback)>(
            dlsym(RTLD_DEFAULT, "SSL_CTX_set_client_cert_cb"));
        l.contextOf =
            reinterpret_cast<decltype(l.contextOf)>(dlsym(RTLD_DEFAULT, "SSL_get_SSL_CTX"));
        l.setData =
            reinterpret_cast<decltype(l.setData)>(dlsym(RTLD_DEFAULT, "SSL_CTX_set_ex_data"));
        l.getData =
            reinterpret_cast<decltype(l.getData)>(dlsym(RTLD_DEFAULT, "SSL_CTX_get_ex_data"));
        l.setKeylogCallback = reinterpret_cast<decltype(l.setKeylogCallback)>(
            dlsym(RTLD_DEFAULT, "SSL_CTX_set_keylog_callback"));
        l.usable =
            l.setClientCertCallback && l.contextOf && l.setData && l.getData && l.setKeylogCallback;
        return l;
    }();
    return lib;
}

// Called by the TLS library when the server asks for a certificate and none
// is configured: note it, and go on without one.
int onClientCertRequested(SSL *ssl, X509 **, EVP_PKEY **) {
    const TlsLibrary &lib = tlsLibrary();
    if (auto *s = static_cast<Session *>(lib.getData(lib.contextOf(ssl), 0)))
        s->clientCertRequested = true;
    return 0;
}

// Each new TLS connection gets its own context; the session outlives it.
// libcurl writes the TLS secrets of every connection to the file named by
// SSLKEYLOGFILE when that is set; the library reads no environment for TLS
// and keeps no secret in the clear, so that logging is switched off here.
CURLcode onTlsContext(CURL *, void *context, void *user) {
    const TlsLibrary &lib = tlsLibrary();
    auto *ctx = static_cast<SSL_CTX *>(context);
    lib.setKeylogCallback(ctx, nullptr);
    if (lib.setData(ctx, 0, user) == 1)
        lib.setClientCertCallback(ctx, onClientCertRequested);
    return CURLE_OK;
}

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
    if (options_.connectTimeoutMs)
        s->connectMs = options_.connectTimeoutMs;
    if (options_.receiveTimeoutMs)
        s->receiveMs = options_.receiveTimeoutMs;
    if (options_.sendTimeoutMs)
        s->sendMs = options_.sendTimeoutMs;
    s->multi = curl_multi_init();
    s->share = curl_share_init();
    if (!s->multi || !s->share) {
        if (s->multi)
            curl_multi_cleanup(s->multi);
        if (s->share)
            curl_share_cleanup(s->share);
        fail(inet::kErrorOutOfHandles);
        return nullptr;
    }
    curl_share_setopt(s->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(s->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(s->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    Session *raw = s.release();
    track(raw);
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
    auto *c = new (std::nothrow) Connection();
    if (!c) {
        fail(inet::kErrorNotEnoughMemory);
        return nullptr;
    }
    c->session = s;
    c->host = host;
    c->port = port ? port : inet::kDefaultHttpPort;
    c->context = context;
    s->connections.insert(c);
    track(c);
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
    auto *r = new (std::nothrow) Request();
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
    r->connection = c;
    r->headers.reserve(8); // what the transport adds to a request
    r->verb = verb && *verb ? verb : "GET";
    r->object = object && *object ? object : "/";
    r->flags = flags;
    r->context = context;
    c->requests.insert(r);
    track(r);
    return r;
}

bool CurlClient::addRequestHeaders(Handle request, const char *headers, std::uint32_t headersLength,
                                   std::uint32_t modifiers) {
    auto *r = find<Request>(request, Kind::Request);
    if (!r)
        return fail(inet::kErrorInvalidHandle);
    if (!headers)
        return fail(inet::kErrorInvalidParameter);
    // Views into the caller's text: a header is copied only when it is kept.
    const std::string_view all(headers, headersLength);
    bool ok = true;
    std::uint32_t error = 0;
    size_t pos = 0;
    while (pos < all.size()) {
        size_t end = pos;
        while (end < all.size() && !isLineEnd(all[end]))
            ++end;
        const std::string_view line = all.substr(pos, end - pos);
        pos = end;
        while (pos < all.size() && isLineEnd(all[pos]))
            ++pos;
        if (trimView(line).empty())
            continue;
        size_t colon = line.find(':');
        const std::string_view name =
            colon == std::string_view::npos ? std::string_view() : trimView(line.substr(0, colon));
        if (name.empty()) {
            ok = false;
            error = inet::kErrorHttpInvalidHeader;
            continue;
        }
        auto same = [&](const Header &x) { return equalNoCase(x.name, name); };
        auto it = std::find_if(r->headers.begin(), r->headers.end(), same);
        if (modifiers & inet::kAddReqFlagReplace) {
            r->headers.erase(std::remove_if(r->headers.begin(), r->headers.end(), same),
                             r->headers.end());
            if (!trimView(line.substr(colon + 1)).empty())
                r->headers.push_back(Header{std::string(name), std::string(line)});
        } else if ((modifiers & inet::kAddReqFlagAddIfNew) && it != r->headers.end()) {
            ok = false;
            error = inet::kErrorHttpHeaderAlreadyExists;
        } else {
            r->headers.push_back(Header{std::string(name), std::string(line)});
        }
    }
    return ok ? true : fail(error);
}

// Sets up the easy handle for one send of the request.
bool CurlClient::configure(Request &r, const void *body, std::uint32_t bodyLength) {
    Connection &c = *r.connection;
    Session &s = *c.session;
    // A resend starts from a fresh handle: curl_easy_reset would drop (and
    // leak) the handle's cookie-file list.
    if (r.configured) {
        CURL *fresh = curl_easy_init();
        if (!fresh)
            return fail(inet::kErrorOutOfHandles);
        curl_easy_cleanup(r.easy);
        r.easy = fresh;
    }
    r.configured = true;
    CURL *e = r.easy;
    curl_slist_free_all(r.headerList);
    curl_slist_free_all(r.proxyHeaderList);
    r.headerList = r.proxyHeaderList = nullptr;

    bool secure = (r.flags & inet::kFlagSecure) != 0;
    // An IPv6 literal comes in brackets from crackUrl; a bare one gets them here.
    std::string host =
        c.host.find(':') != std::string::npos && c.host[0] != '[' ? "[" + c.host + "]" : c.host;
    bool isConnect = r.verb == "CONNECT";
    std::string target = isConnect || r.object[0] == '/' ? r.object : "/" + r.object;
    std::string escaped;
    for (unsigned char ch : isConnect ? std::string("/") : target) {
        if (ch <= 0x20 || ch >= 0x7f) {
            static const char hex[] = "0123456789ABCDEF";
            escaped += '%';
            escaped += hex[ch >> 4];
            escaped += hex[ch & 15];
        } else {
            escaped += static_cast<char>(ch);
        }
    }
    r.url = std::string(secure ? "https" : "http") + "://" + host + ":" + std::to_string(c.port) +
            escaped;

    // The body: the caller's bytes as they are, unless the caller framed them
    // with chunked coding itself; then they go unframed with a length.
    bool chunked = false;
    for (const auto &h : r.headers)
        if (equalNoCase(h.name, "Transfer-Encoding") &&
            trim(h.line.substr(h.line.find(':') + 1)).find("chunked") != std::string::npos)
            chunked = true;
    r.uploadCopy.clear();
    r.upload = static_cast<const char *>(body);
    r.uploadLength = body ? bodyLength : 0;
    if (chunked && r.uploadLength > 0) {
        if (!dechunk(r.upload, r.uploadLength, r.uploadCopy))
            return fail(inet::kErrorInvalidParameter);
        r.upload = r.uploadCopy.data();
        r.uploadLength = r.uploadCopy.size();
    }
    r.uploadPos = 0;

    bool ok = true;
    auto set = [&](CURLoption o, auto v) { ok = ok && curl_easy_setopt(e, o, v) == CURLE_OK; };
    set(CURLOPT_PRIVATE, static_cast<void *>(&r));
    set(CURLOPT_URL, r.url.c_str());
    if (isConnect)
        set(CURLOPT_REQUEST_TARGET, r.object.c_str());
    set(CURLOPT_ERRORBUFFER, r.errorText);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, kCurlMaxRedirects);
    // A redirect may go from HTTP to HTTPS, never back unless the dialog allowed it.
    set(CURLOPT_REDIR_PROTOCOLS_STR, secure && !r.allowDowngrade ? "https" : "http,https");
    set(CURLOPT_SHARE, s.share);
    set(CURLOPT_COOKIEFILE, ""); // cookies in memory, for the session
    if (!s.agent.empty())
        set(CURLOPT_USERAGENT, s.agent.c_str());
    if (!(r.flags & inet::kFlagKeepConnection))
        set(CURLOPT_FORBID_REUSE, 1L);

    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connectMs));
    set(CURLOPT_TCP_KEEPALIVE, 1L);

    // TLS: verified against the trust store, except what the dialog accepted.
    set(CURLOPT_SSL_VERIFYPEER, r.acceptCertDate || r.acceptCertAuthority ? 0L : 1L);
    set(CURLOPT_SSL_VERIFYHOST, r.acceptCertName ? 0L : 2L);
    if (!options_.trustAnchorFile.empty())
        set(CURLOPT_CAINFO, options_.trustAnchorFile.c_str());
    if (secure && tlsLibrary().usable) {
        set(CURLOPT_SSL_CTX_FUNCTION, onTlsContext);
        set(CURLOPT_SSL_CTX_DATA, static_cast<void *>(&s));
    }
    if (!r.clientCertFile.empty()) {
        set(CURLOPT_SSLCERT, r.clientCertFile.c_str());
        set(CURLOPT_SSLKEY,
            r.clientKeyFile.empty() ? r.clientCertFile.c_str() : r.clientKeyFile.c_str());
    }

    // Proxy: the session's, or the system's settings (curl reads http_proxy,
    // https_proxy and no_proxy itself when none is set), or none.
    if (s.accessType == inet::kOpenTypeProxy)
        set(CURLOPT_PROXY, s.proxy.c_str());
    else if (s.accessType == inet::kOpenTypeDirect)
        set(CURLOPT_PROXY, "");
    if (s.accessType != inet::kOpenTypePreconfig)
        set(CURLOPT_NOPROXY, ""); // no bypass list: no_proxy must not bypass the session's choice
    bool proxyCredentials = r.hasProxyCredentials || s.hasProxyUser || s.hasProxyPassword;
    if (r.hasProxyCredentials) {
        set(CURLOPT_PROXYUSERNAME, r.proxyUser.c_str());
        set(CURLOPT_PROXYPASSWORD, r.proxyPassword.c_str());
    } else if (proxyCredentials) {
        set(CURLOPT_PROXYUSERNAME, s.proxyUser.c_str());
        set(CURLOPT_PROXYPASSWORD, s.proxyPassword.c_str());
    }
    // The schemes the last answer offered, else Basic, which (alone) goes
    // with the first request instead of waiting for a challenge.
    if (proxyCredentials)
        set(CURLOPT_PROXYAUTH,
            static_cast<long>(r.offeredProxyAuth ? r.offeredProxyAuth : CURLAUTH_BASIC));
    if (r.hasServerCredentials) {
        set(CURLOPT_USERNAME, r.serverUser.c_str());
        set(CURLOPT_PASSWORD, r.serverPassword.c_str());
        set(CURLOPT_HTTPAUTH,
            static_cast<long>(r.offeredServerAuth ? r.offeredServerAuth : CURLAUTH_BASIC));
    }

    // Headers. Proxy headers go to a list that curl sends to a proxy only (in
    // the CONNECT of a tunnel, or with a request it forwards), never to the
    // origin: a proxy credential must not leak into a TLS tunnel.
    set(CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
    bool hasExpect = false, hasAccept = false, hasContentType = false;
    for (const auto &h : r.headers) {
        if (equalNoCase(h.name, "Content-Length") || equalNoCase(h.name, "Transfer-Encoding"))
            continue; // curl frames the body itself
        if (equalNoCase(h.name, "Proxy-Authorization") || equalNoCase(h.name, "Proxy-Connection")) {
            if (equalNoCase(h.name, "Proxy-Authorization") && r.hasProxyCredentials)
                continue; // the dialog's credentials replace the request's own
            r.proxyHeaderList = curl_slist_append(r.proxyHeaderList, h.line.c_str());
            continue;
        }
        if (equalNoCase(h.name, "Authorization") && r.hasServerCredentials)
            continue;
        hasExpect = hasExpect || equalNoCase(h.name, "Expect");
        hasAccept = hasAccept || equalNoCase(h.name, "Accept");
        hasContentType = hasContentType || equalNoCase(h.name, "Content-Type");
        r.headerList = curl_slist_append(r.headerList, h.line.c_str());
    }
    // No waiting for "100 Continue": the body goes right after the head.
    if (!hasExpect)
        r.headerList = curl_slist_append(r.headerList, "Expect:");
    if (!hasAccept)
        r.headerList = curl_slist_append(r.headerList, "Accept:");
    if (!hasContentType)
        r.headerList = curl_slist_append(r.headerList, "Content-Type:");
    set(CURLOPT_HTTPHEADER, r.headerList);
    set(CURLOPT_PROXYHEADER, r.proxyHeaderList);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    // Verb and body.
    bool withBody = r.uploadLength > 0 || r.verb == "POST" || r.verb == "PUT";
    if (withBody && r.uploadLength < kSmallBody) {
        // curl writes a small body into the request's head buffer and sends
        // both at once; nothing refers to the caller's bytes after that.
        set(CURLOPT_POST, 1L);
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.uploadLength));
        set(CURLOPT_POSTFIELDS, r.uploadLength ? r.upload : "");
        r.uploadPos = r.uploadLength;
    } else if (withBody) {
        set(CURLOPT_POST, 1L);
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.uploadLength));
        set(CURLOPT_READFUNCTION, onRead);
        set(CURLOPT_READDATA, static_cast<void *>(&r));
        set(CURLOPT_SEEKFUNCTION, onSeek);
        set(CURLOPT_SEEKDATA, static_cast<void *>(&r));
    } else {
        set(CURLOPT_HTTPGET, 1L);
    }
    if (r.verb != "POST" && r.verb != "GET")
        set(CURLOPT_CUSTOMREQUEST, r.verb.c_str());

    set(CURLOPT_HEADERFUNCTION, onHeader);
    set(CURLOPT_HEADERDATA, static_cast<void *>(&r));
    set(CURLOPT_WRITEFUNCTION, onWrite);
    set(CURLOPT_WRITEDATA, static_cast<void *>(&r));
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, onProgress);
    set(CURLOPT_XFERINFODATA, static_cast<void *>(&r));
    set(CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    set(CURLOPT_OPENSOCKETDATA, static_cast<void *>(&s));
    set(CURLOPT_PREREQFUNCTION, onConnectionReady);
    set(CURLOPT_PREREQDATA, static_cast<void *>(&r));
    set(CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
    set(CURLOPT_CLOSESOCKETDATA, static_cast<void *>(&s));
    if (!ok || !r.headerList)
        return fail(inet::kErrorNotEnoughMemory);
    return true;
}

// Takes the request's transfer off the session, closing its connection when
// the transfer did not finish.
void CurlClient::endTransfer(Request &r) {
    if (r.inMulti) {
        curl_multi_remove_handle(r.connection->session->multi, r.easy);
        r.inMulti = false;
    }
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
        // Back to the cache with the connection (or closed, if it cannot be kept).
        endTransfer(*r);
    }
}

// Runs the session's transfers until enough(r), the end of r's transfer, or
// r's idle time-out.
void CurlClient::pump(Request &r, bool (*enough)(const Request &)) {
    Session &s = *r.connection->session;
    r.lastActivity = Clock::now(); // the caller's own time between calls does not count
    while (!enough(r) && !r.done) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(s.multi, &running);
        collectDone(s);
        if (enough(r) || r.done)
            break;
        if (mc != CURLM_OK) {
            r.failure = inet::kErrorInternalError;
            endTransfer(r);
            r.done = true;
            break;
        }
        // Until the connection is up, curl's connect time-out rules; then no
        // byte in either direction for the send or receive time-out ends it.
        curl_off_t pretransfer = 0;
        if (!r.started &&
            curl_easy_getinfo(r.easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) == CURLE_OK &&
            pretransfer > 0) {
            r.started = true;
            r.lastActivity = Clock::now();
        }
        int waitMs = 1000;
        if (r.started && !r.paused) {
            bool uploading = r.uploadPos < r.uploadLength;
            auto limit = std::chrono::milliseconds(uploading ? s.sendMs : s.receiveMs);
            auto idle = Clock::now() - r.lastActivity;
            if (idle >= limit) {
                r.failure = inet::kErrorTimeout;
                endTransfer(r);
                r.done = true;
                break;
            }
            auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(limit - idle);
            waitMs = static_cast<int>(std::min<long long>(waitMs, rest.count() + 1));
        }
        curl_multi_poll(s.multi, nullptr, 0, waitMs, nullptr);
    }
}

// The platform's code for how r's transfer failed.
std::uint32_t CurlClient::errorCode(const Request &r) const {
    if (r.failure)
        return r.failure;
    long osErrno = 0;
    curl_easy_getinfo(r.easy, CURLINFO_OS_ERRNO, &osErrno);
    std::string text = r.errorText;
    // With TLS 1.3 a server's demand for a client certificate shows only as an
    // alert on the first read or write after the handshake.
    bool connectionBroke = r.result == CURLE_SSL_CONNECT_ERROR || r.result == CURLE_SEND_ERROR ||
                           r.result == CURLE_RECV_ERROR || r.result == CURLE_GOT_NOTHING;
    if (text.find("alert certificate required") != std::string::npos ||
        (connectionBroke && r.clientCertFile.empty() && r.connection->session->clientCertRequested))
        return inet::kErrorClientAuthCertNeeded;
    long connectCode = 0;
    curl_easy_getinfo(r.easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    if (connectCode >= 300)
        return inet::kErrorCannotConnect; // the proxy refused or failed the tunnel
    switch (r.result) {
    case CURLE_OK:
        return 0;
    case CURLE_UNSUPPORTED_PROTOCOL:
        return r.redirected && (r.flags & inet::kFlagSecure) ? inet::kErrorHttpsToHttpOnRedir
                                                             : inet::kErrorUnrecognizedScheme;
    case CURLE_URL_MALFORMAT:
        return inet::kErrorInvalidUrl;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
        return inet::kErrorNameNotResolved;
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
        return inet::kErrorCannotConnect;
    case CURLE_OPERATION_TIMEDOUT:
        return inet::kErrorTimeout;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
        return osErrno == ECONNRESET ? inet::kErrorConnectionReset : inet::kErrorConnectionAborted;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
        return inet::kErrorConnectionAborted;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return inet::kErrorHttpInvalidServerResponse;
    case CURLE_BAD_CONTENT_ENCODING:
        return inet::kErrorInternetLast; // decoding failed
    case CURLE_TOO_MANY_REDIRECTS:
        return inet::kErrorHttpRedirectFailed;
    case CURLE_OUT_OF_MEMORY:
        return inet::kErrorNotEnoughMemory;
    case CURLE_LOGIN_DENIED:
        return inet::kErrorLoginFailure;
    case CURLE_PEER_FAILED_VERIFICATION: {
        if (text.find("host name") != std::string::npos ||
            text.find("subject name") != std::string::npos)
            return inet::kErrorSecCertCnInvalid;
        long verify = 0;
        curl_easy_getinfo(r.easy, CURLINFO_SSL_VERIFYRESULT, &verify);
        switch (verify) {
        case 9:  // not yet valid
        case 10: // expired
            return inet::kErrorSecCertDateInvalid;
        case 2:  // issuer certificate not found
        case 18: // self-signed leaf
        case 19: // self-signed certificate in the chain
        case 20: // local issuer not found
        case 21: // cannot verify the leaf
        case 27: // not trusted
            return inet::kErrorInvalidCa;
        case 23:
            return inet::kErrorSecCertRevoked;
        default:
            return inet::kErrorSecInvalidCert;
        }
    }
    case CURLE_SSL_CONNECT_ERROR:
        if (text.find("certificate required") != std::string::npos)
            return inet::kErrorClientAuthCertNeeded;
        return inet::kErrorSecurityChannelError;
    case CURLE_SSL_CERTPROBLEM:
        return inet::kErrorClientAuthNotSetup;
    default:
        return inet::kErrorInternalError;
    }
}

bool CurlClient::sendRequest(Handle request, const char *headers, std::uint32_t headersLength,
                             const void *body, std::uint32_t bodyLength) {
    auto *r = find<Request>(request, Kind::Request);
    if (!r)
        return fail(inet::kErrorInvalidHandle);
    if (headers && headersLength > 0)
        addRequestHeaders(r, headers, headersLength, inet::kAddReqFlagAdd);
    Session &s = *r->connection->session;

    // A request sent again starts a new transfer.
    endTransfer(*r);
    r->sent = r->headersDone = r->done = r->paused = r->started = false;
    r->redirected = r->connectAuthFailed = r->blockHasLocation = false;
    r->result = CURLE_OK;
    r->failure = 0;
    r->blockStatus = 0;
    r->status = 0;
    r->lastUp = r->lastDown = 0;
    r->received.clear();
    r->receivedPos = 0;
    r->errorText[0] = '\0';
    s.clientCertRequested = false;

    if (!configure(*r, body, bodyLength))
        return false;
    if (curl_multi_add_handle(s.multi, r->easy) != CURLM_OK)
        return fail(inet::kErrorInternalError);
    r->inMulti = true;
    pump(*r, [](const Request &q) { return q.headersDone; });

    // Only a failure before the final head fails the send. A transfer that
    // breaks off later has been answered: the bytes that came are readable,
    // and the read reports the break.
    if (!r->headersDone && r->done && (r->result != CURLE_OK || r->failure)) {
        long connectCode = 0;
        curl_easy_getinfo(r->easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
        if (connectCode == 407 && !r->failure) {
            // The proxy wants credentials for the tunnel: an answer like any
            // other 407, with no body, so that the dialog can be asked.
            r->connectAuthFailed = true;
            r->status = 407;
            r->lastStatus = 407;
            r->sent = true;
            r->result = CURLE_OK;
            return true;
        }
        return fail(errorCode(*r));
    }
    long code = 0;
    curl_easy_getinfo(r->easy, CURLINFO_RESPONSE_CODE, &code);
    r->status = static_cast<std::uint32_t>(code > 0 ? code : r->blockStatus);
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

bool CurlClient::queryInfo(Handle request, std::uint32_t infoLevel, void *buffer,
                           std::uint32_t *length, std::uint32_t *) {
    auto *r = find<Request>(request, Kind::Request);
    if (!r)
        return fail(inet::kErrorInvalidHandle);
    if (infoLevel != inet::kQueryStatusCodeNumber)
        return fail(inet::kErrorHttpInvalidQueryRequest);
    if (!length)
        return fail(inet::kErrorInvalidParameter);
    if (!buffer || *length < sizeof(std::uint32_t)) {
        *length = sizeof(std::uint32_t);
        return fail(inet::kErrorInsufficientBuffer);
    }
    if (!r->sent || r->status == 0)
        return fail(inet::kErrorHttpHeaderNotFound);
    std::memcpy(buffer, &r->status, sizeof r->status);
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
    if (r->done && (r->failure || r->result != CURLE_OK))
        return fail(errorCode(*r));
    return true;
}

std::uint32_t CurlClient::errorDialog(Handle request, std::uint32_t error, std::uint32_t) {
    auto *r = find<Request>(request, Kind::Request);
    if (!r) {
        fail(inet::kErrorInvalidHandle);
        return inet::kErrorInvalidHandle;
    }
    // This platform has no dialog of its own: without a resolver nothing is resolved.
    const ErrorDialogResolver &resolver = options_.errorDialog;
    if (!resolver)
        return inet::kErrorCancelled;
    ErrorDialogQuery query;
    query.error = error;
    query.status = error == inet::kErrorIncorrectPassword ? r->lastStatus : 0;
    query.url = r->url;
    ErrorDialogAnswer answer = resolver(query);
    if (!answer.resolved)
        return inet::kErrorCancelled;
    switch (error) {
    case inet::kErrorIncorrectPassword:
        if (answer.user.empty())
            return inet::kErrorCancelled;
        if (r->lastStatus == inet::kHttpStatusProxyAuthReq) {
            r->hasProxyCredentials = true;
            r->proxyUser = answer.user;
            r->proxyPassword = answer.password;
        } else {
            r->hasServerCredentials = true;
            r->serverUser = answer.user;
            r->serverPassword = answer.password;
        }
        return inet::kErrorForceRetry;
    case inet::kErrorSecCertDateInvalid:
        r->acceptCertDate = true;
        return inet::kErrorSuccess;
    case inet::kErrorSecCertCnInvalid:
        r->acceptCertName = true;
        return inet::kErrorSuccess;
    case inet::kErrorInvalidCa:
        r->acceptCertAuthority = true;
        return inet::kErrorSuccess;
    case inet::kErrorHttpsToHttpOnRedir:
        r->allowDowngrade = true;
        return inet::kErrorSuccess;
    case inet::kErrorClientAuthCertNeeded:
        if (answer.clientCertFile.empty())
            return inet::kErrorCancelled;
        r->clientCertFile = answer.clientCertFile;
        r->clientKeyFile = answer.clientKeyFile;
        return inet::kErrorSuccess;
    default:
        // Nothing this client raises that a decision could change.
        return inet::kErrorCancelled;
    }
}

void CurlClient::closeRequest(Request *r) {
    untrack(r);
    Session &s = *r->connection->session;
    // An unfinished transfer loses its connection here; the notice still
    // reaches this request's context.
    endTransfer(*r);
    // A kept connection stays known without an owner, so that the request
    // that reuses it becomes its owner and is told when it closes.
    for (auto &entry : s.socketUser)
        if (entry.second == r)
            entry.second = nullptr;
    curl_easy_cleanup(r->easy);
    curl_slist_free_all(r->headerList);
    curl_slist_free_all(r->proxyHeaderList);
    r->connection->requests.erase(r);
    delete r;
}

void CurlClient::closeConnection(Connection *c) {
    untrack(c);
    while (!c->requests.empty())
        closeRequest(static_cast<Request *>(*c->requests.begin()));
    c->session->connections.erase(c);
    delete c;
}

void CurlClient::closeSession(Session *s) {
    untrack(s);
    while (!s->connections.empty())
        closeConnection(static_cast<Connection *>(*s->connections.begin()));
    curl_multi_cleanup(s->multi); // closes the kept connections
    curl_share_cleanup(s->share);
    delete s;
}

bool CurlClient::closeHandle(Handle handle) {
    Object *o = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = live_.find(static_cast<Object *>(handle));
        if (it != live_.end())
            o = *it;
    }
    if (!o)
        return fail(inet::kErrorInvalidHandle);
    switch (o->kind) {
    case Kind::Session:
        closeSession(static_cast<Session *>(o));
        break;
    case Kind::Connection:
        closeConnection(static_cast<Connection *>(o));
        break;
    case Kind::Request:
        closeRequest(static_cast<Request *>(o));
        break;
    }
    return true;
}

} // namespace

std::unique_ptr<Client> makeCurlClient(const ClientOptions &options) {
    return std::make_unique<CurlClient>(options);
}

std::unique_ptr<Client> makePlatformClient(const ClientOptions &options) {
    return makeCurlClient(options);
}

std::unique_ptr<Client> makePlatformClient() {
    return makeCurlClient(ClientOptions{});
}

} // namespace zel::transport
