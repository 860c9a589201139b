// The HTTP client layer under the transport plug-in.
//
// The plug-in talks to an HTTP client only through `Client`, a table of operations shaped after
// the Windows Internet client calls the transport makes. One implementation is chosen at build
// time (ZELCOMMS_HTTP_CLIENT), each in a folder of its own below transport/, and provides
// `makePlatformClient()`: transport/curl/ over libcurl, transport/wininet/ over the Windows
// Internet client; tests use a scripted fake. Nothing in this header (or in the plug-in)
// includes libcurl or a Windows header: every number the transport passes or expects is written
// out below.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "transport/client_options.h"
#include "transport/proxy_decision.h"
#include "transport/trace_sink.h"

namespace zel::transport {

// An opaque, pointer-sized reference to a session, connection or request object of a client.
// nullptr is "no object" and is what a failing open/connect returns.
using Handle = void *;

// Value given with each connection and request object and handed back with its status notices.
using ContextValue = std::uintptr_t;

// Redirects one send follows before it fails with inet::kErrorHttpRedirectFailed.
constexpr int kMaxRedirects = 10;

// Status notification handler: (object, context value of the object, notice code, notice data,
// data length). Called synchronously, on the thread that runs the client operation which
// caused the notice, and only from within a client operation of the same session.
using StatusCallback = void (*)(Handle handle, ContextValue context, std::uint32_t status,
                                void *info, std::uint32_t infoLength);

namespace inet {

// --- Session access types -------------------------------------------------------------------
constexpr std::uint32_t kOpenTypePreconfig = 0; // the system's configured proxy settings
constexpr std::uint32_t kOpenTypeDirect = 1;    // no proxy (not used by the transport)
constexpr std::uint32_t kOpenTypeProxy = 3;     // the proxy named in the proxy text

// --- Services -------------------------------------------------------------------------------
constexpr std::uint32_t kServiceHttp = 3;

// --- Options (setOption) -----------------------------------------------------------------------
constexpr std::uint32_t kOptionConnectTimeout = 2; // 32-bit milliseconds
constexpr std::uint32_t kOptionSendTimeout = 5;    // 32-bit milliseconds
constexpr std::uint32_t kOptionReceiveTimeout = 6; // 32-bit milliseconds
constexpr std::uint32_t kOptionProxyUsername = 43; // text, length without terminator
constexpr std::uint32_t kOptionProxyPassword = 44; // text, length without terminator

// --- Request-open flags -----------------------------------------------------------------------
constexpr std::uint32_t kFlagKeepConnection = 0x00400000;
constexpr std::uint32_t kFlagSecure = 0x00800000; // TLS; set for the https scheme

// --- Header modifiers (addRequestHeaders) -----------------------------------------------------
constexpr std::uint32_t kAddReqFlagAddIfNew = 0x10000000; // add unless a header of that name exists
constexpr std::uint32_t kAddReqFlagAdd = 0x20000000;      // add, possibly as a duplicate
constexpr std::uint32_t kAddReqFlagReplace = 0x80000000;  // replace or remove (not used)

// --- Query levels (queryInfo) -------------------------------------------------------------------
constexpr std::uint32_t kQueryStatusCode = 19;
constexpr std::uint32_t kQueryFlagNumber = 0x20000000;
constexpr std::uint32_t kQueryStatusCodeNumber = kQueryStatusCode | kQueryFlagNumber; // 0x20000013
constexpr std::uint32_t kQueryLocation = 33;     // the Location header, as text
constexpr std::uint32_t kQueryStatusText = 20;   // the reason phrase, as text
constexpr std::uint32_t kQueryContentLength = 5; // the Content-Length header, as text

// --- Error dialog flags
// ---------------------------------------------------------------------------
constexpr std::uint32_t kErrorUiFilterForErrors = 0x01;
constexpr std::uint32_t kErrorUiChangeOptions = 0x02;
constexpr std::uint32_t kErrorUiGenerateData = 0x04;
constexpr std::uint32_t kErrorUiAll = 0x07; // the three above, as the send hook passes them

// --- URL schemes (UrlParts::scheme) -------------------------------------------------------------
constexpr int kSchemeUnknown = -1;
constexpr int kSchemeHttp = 3;
constexpr int kSchemeHttps = 4;

constexpr std::uint16_t kDefaultHttpPort = 80;
constexpr std::uint16_t kDefaultHttpsPort = 443;

// Room for each of the host name and the URL path in crackUrl, terminator included.
constexpr std::size_t kUrlPartCapacity = 260;

// --- HTTP status codes the transport looks at
// -----------------------------------------------------
constexpr std::uint32_t kHttpStatusDenied = 401;
constexpr std::uint32_t kHttpStatusProxyAuthReq = 407;

// --- Status notices
// -------------------------------------------------------------------------------
constexpr std::uint32_t kStatusResolvingName = 10;
constexpr std::uint32_t kStatusNameResolved = 11;
constexpr std::uint32_t kStatusConnectingToServer = 20;
constexpr std::uint32_t kStatusConnectedToServer = 21;
constexpr std::uint32_t kStatusSendingRequest = 30;
constexpr std::uint32_t kStatusRequestSent = 31;
constexpr std::uint32_t kStatusReceivingResponse = 40;
constexpr std::uint32_t kStatusResponseReceived = 41;
constexpr std::uint32_t kStatusClosingConnection = 50;
constexpr std::uint32_t kStatusConnectionClosed = 51; // the transport reacts to this one only
constexpr std::uint32_t kStatusHandleCreated = 60;
constexpr std::uint32_t kStatusHandleClosing = 70;
constexpr std::uint32_t kStatusRedirect = 110;

// --- Error codes (lastError, errorDialog)
// --------------------------------------------------------- General system codes.
constexpr std::uint32_t kErrorSuccess = 0;
constexpr std::uint32_t kErrorInvalidHandle = 6;
constexpr std::uint32_t kErrorNotEnoughMemory = 8;
constexpr std::uint32_t kErrorInvalidParameter = 87;
constexpr std::uint32_t kErrorInsufficientBuffer = 122;
constexpr std::uint32_t kErrorCancelled = 1223; // a dialog that the user cancelled

// Internet client codes.
constexpr std::uint32_t kErrorInternetBase = 12000;
constexpr std::uint32_t kErrorOutOfHandles = 12001;
constexpr std::uint32_t kErrorTimeout = 12002;
constexpr std::uint32_t kErrorExtendedError = 12003;
constexpr std::uint32_t kErrorInternalError = 12004;
constexpr std::uint32_t kErrorInvalidUrl = 12005;
constexpr std::uint32_t kErrorUnrecognizedScheme = 12006;
constexpr std::uint32_t kErrorNameNotResolved = 12007;
constexpr std::uint32_t kErrorProtocolNotFound = 12008;
constexpr std::uint32_t kErrorInvalidOption = 12009;
constexpr std::uint32_t kErrorBadOptionLength = 12010;
constexpr std::uint32_t kErrorOptionNotSettable = 12011;
constexpr std::uint32_t kErrorShutdown = 12012;
constexpr std::uint32_t kErrorIncorrectUserName = 12013;
constexpr std::uint32_t kErrorIncorrectPassword = 12014; // 401/407: credentials needed
constexpr std::uint32_t kErrorLoginFailure = 12015;
constexpr std::uint32_t kErrorInvalidOperation = 12016;
constexpr std::uint32_t kErrorOperationCancelled = 12017;
constexpr std::uint32_t kErrorIncorrectHandleType = 12018;
constexpr std::uint32_t kErrorIncorrectHandleState = 12019;
constexpr std::uint32_t kErrorNotProxyRequest = 12020;
constexpr std::uint32_t kErrorItemNotFound = 12028;
constexpr std::uint32_t kErrorCannotConnect = 12029;
constexpr std::uint32_t kErrorConnectionAborted = 12030;
constexpr std::uint32_t kErrorConnectionReset = 12031;
constexpr std::uint32_t kErrorForceRetry = 12032; // the dialog's "resolved" answer for 12014
constexpr std::uint32_t kErrorInvalidProxyRequest = 12033;
constexpr std::uint32_t kErrorNeedUi = 12034;
constexpr std::uint32_t kErrorHandleExists = 12036;
constexpr std::uint32_t kErrorSecCertDateInvalid = 12037;
constexpr std::uint32_t kErrorSecCertCnInvalid = 12038;
constexpr std::uint32_t kErrorHttpToHttpsOnRedir = 12039;
constexpr std::uint32_t kErrorHttpsToHttpOnRedir = 12040;
constexpr std::uint32_t kErrorMixedSecurity = 12041;
constexpr std::uint32_t kErrorChgPostIsNonSecure = 12042;
constexpr std::uint32_t kErrorPostIsNonSecure = 12043;
constexpr std::uint32_t kErrorClientAuthCertNeeded = 12044;
constexpr std::uint32_t kErrorInvalidCa = 12045;
constexpr std::uint32_t kErrorClientAuthNotSetup = 12046;
constexpr std::uint32_t kErrorRedirectSchemeChange = 12048;
constexpr std::uint32_t kErrorSecCertErrors = 12055;
constexpr std::uint32_t kErrorSecCertNoRev = 12056;
constexpr std::uint32_t kErrorSecCertRevFailed = 12057;
constexpr std::uint32_t kErrorHttpHeaderNotFound = 12150;
constexpr std::uint32_t kErrorHttpDownlevelServer = 12151;
constexpr std::uint32_t kErrorHttpInvalidServerResponse = 12152;
constexpr std::uint32_t kErrorHttpInvalidHeader = 12153;
constexpr std::uint32_t kErrorHttpInvalidQueryRequest = 12154;
constexpr std::uint32_t kErrorHttpHeaderAlreadyExists = 12155;
constexpr std::uint32_t kErrorHttpRedirectFailed = 12156;
constexpr std::uint32_t kErrorSecurityChannelError = 12157;
constexpr std::uint32_t kErrorHttpNotRedirected = 12160;
constexpr std::uint32_t kErrorDisconnected = 12163;
constexpr std::uint32_t kErrorServerUnreachable = 12164;
constexpr std::uint32_t kErrorProxyServerUnreachable = 12165;
constexpr std::uint32_t kErrorSecInvalidCert = 12169;
constexpr std::uint32_t kErrorSecCertRevoked = 12170;
constexpr std::uint32_t kErrorInternetLast = 12175;

} // namespace inet

// Result of Client::crackUrl. host and path are terminated texts.
struct UrlParts {
    int scheme = inet::kSchemeUnknown; // inet::kSchemeHttp, inet::kSchemeHttps, ...
    char host[inet::kUrlPartCapacity] = {};
    std::uint16_t port = 0; // explicit in the URL, else the scheme's default
    char path[inet::kUrlPartCapacity] = {};
};

// What a client can tell of why the last send or read of a request failed, for the fault
// detail: in which phase, with which peer, the system's error and which time-out.
struct FailureFacts {
    enum class Phase { Unknown, Resolving, Connecting, Tls, Tunnel, Sending, Waiting, Reading };
    // Head: the whole head did not arrive in time (a client that cannot see its bytes while
    // they come cannot tell an idle server from one that trickles it).
    enum class Timeout { None, Connect, Send, Receive, MinimumRate, Head };
    Phase phase = Phase::Unknown;
    // "host:port" of the origin server, and of the proxy the request goes through (empty:
    // direct, or not known).
    std::string server;
    std::string proxy;
    // The failing peer is the proxy (named in proxy, or, when that is empty, one of the
    // system's settings).
    bool atProxy = false;
    // The client cannot tell whether the system's settings sent the request through a proxy:
    // the peer it names as the server may be one.
    bool maybeProxy = false;
    int systemError = 0;    // errno / the socket error, 0 when none
    std::string systemText; // its text
    // Deadline: the operation's deadline (OperationBounds) ended the wait; AnswerSize: the
    // answer's bytes from the wire reached OperationBounds::maxAnswerBytes.
    bool deadline = false;
    bool answerSize = false;
    // With deadline or answerSize: every byte of the answers taken from the wire so far (status
    // lines, 1xx answers, heads, body, trailers), whether the final head had come complete, and
    // (in bytesRead) the body bytes that had arrived, those the client still holds included.
    std::uint64_t answerBytes = 0;
    bool headComplete = false;
    // The call was refused before it started: this many calls given up earlier still run on
    // threads of their own, the most the client keeps in a process (0: not so).
    std::uint32_t givenUpLimit = 0;
    Timeout timeout = Timeout::None;
    std::uint32_t timeoutMs = 0;          // the time-out that expired, or the rate's window
    std::uint32_t rateBytesPerSecond = 0; // with Timeout::MinimumRate
    std::uint64_t headLineLimit = 0;      // the answer's head had a line longer than this
    std::uint64_t headLimit = 0;          // the answer's head was longer than this, in all
    std::uint32_t interimLimit = 0;       // the server sent more interim (1xx) answers than this
    // The answer came with this content coding (Content-Encoding: gzip), which the client does
    // not decode; empty when none.
    std::string contentCoding;
    std::uint64_t bytesRead = 0;      // body bytes read when the answer broke off
    std::uint64_t bytesAnnounced = 0; // its Content-Length, 0 when none
};

// The bounds of one operation on a request, set by the transport before each sendRequest.
// No wait of the client (connect, TLS, tunnel, send, head, body, trailers, its own worker) may
// pass `deadline`: the time left cuts the connect, send and receive time-outs short, it never
// lengthens them; a wait it ends fails with inet::kErrorTimeout and FailureFacts::deadline.
// A readFile once the deadline has passed fails so at once, also when the client still holds
// body bytes (FailureFacts::bytesRead counts them), so that the transport can tell how much of
// the answer had arrived.
// `maxAnswerBytes` bounds every byte the client takes from the wire for the answers of one
// sendRequest and the readFile calls after it (status lines, 1xx answers, head, body with its
// chunk framing, trailers); past it the transfer ends and the call fails with
// inet::kErrorHttpInvalidServerResponse and FailureFacts::answerSize. 0: no bound.
struct OperationBounds {
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    std::uint64_t maxAnswerBytes = 0;
};

// One HTTP client. A client may hold any number of sessions; the objects of one session are
// used from one thread at a time, different sessions may be used from different threads at the
// same time. Every operation that fails records an error code that lastError() then returns on
// the same thread; successful operations may leave it unchanged.
class Client {
public:
    virtual ~Client() = default;

    // Splits a terminated absolute URL ("scheme://[user[:password]@]host[:port][/path]"), by
    // the rules of splitUrl (transport/url.h), which every client uses. Fills the scheme (http
    // or https, any case), the host name (an IPv6 literal with its brackets), the port
    // (explicit, else 80 for http and 443 for https) and the URL path (everything from the
    // first "/" or "?" after the authority, query included, fragment left out; "/"-less URLs
    // give an empty path). Fails (false, inet::kErrorInvalidUrl or
    // inet::kErrorUnrecognizedScheme) when the URL is malformed or when the host name or the
    // path does not fit kUrlPartCapacity with its terminator (260 or more characters).
    virtual bool crackUrl(const char *url, UrlParts &parts) = 0;

    // Opens a session. agent: the User-Agent name of the session. accessType:
    // inet::kOpenTypePreconfig (0, the system's proxy settings, proxy must be null) or
    // inet::kOpenTypeProxy (3, proxy names one proxy as "http://host:port" for every request,
    // HTTP and HTTPS alike). proxyBypass: null (no bypass list). flags: 0 (synchronous).
    // Returns the session, or nullptr with the error code recorded. No network traffic.
    virtual Handle openSession(const char *agent, std::uint32_t accessType, const char *proxy,
                               const char *proxyBypass, std::uint32_t flags) = 0;

    // Sets an option on a session; the value applies to every later connection and request of
    // it. Options: inet::kOptionProxyUsername / kOptionProxyPassword (value: the text, length:
    // its length without terminator; an empty text is set as an empty value), and
    // inet::kOptionConnectTimeout / kOptionReceiveTimeout / kOptionSendTimeout (value: a
    // std::uint32_t count of milliseconds, length 4). Returns false with the error code recorded
    // for an unknown option or a bad length; the transport ignores the outcome.
    virtual bool setOption(Handle session, std::uint32_t option, const void *value,
                           std::uint32_t length) = 0;

    // Gives the status notification handler to a session. Connection and request objects of the
    // session report to it with their own context value; the transport relies on
    // inet::kStatusConnectionClosed (51) being reported, during a client operation on a request,
    // when the client closes the request's network connection. Returns the previous handler.
    virtual StatusCallback setStatusCallback(Handle session, StatusCallback callback) = 0;

    // Creates a connection object for host:port in a session; host as crackUrl gives it (an
    // IPv6 literal in brackets, a bare one is accepted too). user and password: empty texts
    // (none). service: inet::kServiceHttp (3). flags: 0. context: given back with notices.
    // No network traffic is needed; unreachable servers show at sendRequest. Returns the
    // connection, or nullptr with the error code recorded.
    virtual Handle connect(Handle session, const char *host, std::uint16_t port, const char *user,
                           const char *password, std::uint32_t service, std::uint32_t flags,
                           ContextValue context) = 0;

    // Creates a request object on a connection. verb: "POST", "GET", "PUT", "DELETE" or
    // "CONNECT"; object: the URL path (or "host:port" for CONNECT); version: "HTTP/1.1";
    // referrer and acceptTypes: null. flags: 0 or more of inet::kFlagKeepConnection and
    // inet::kFlagSecure (TLS, certificates verified) plus the caller's extra flags. Returns the
    // request, or nullptr with the error code recorded.
    virtual Handle openRequest(Handle connection, const char *verb, const char *object,
                               const char *version, const char *referrer,
                               const char *const *acceptTypes, std::uint32_t flags,
                               ContextValue context) = 0;

    // Adds header lines ("Name: value\r\n", headersLength bytes) to a request that has not been
    // sent. With inet::kAddReqFlagAddIfNew a line is added only when the request does not
    // already carry a header of that name (compared without regard to case), and fails with
    // inet::kErrorHttpHeaderAlreadyExists otherwise. The transport ignores the outcome.
    virtual bool addRequestHeaders(Handle request, const char *headers, std::uint32_t headersLength,
                                   std::uint32_t modifiers) = 0;

    // Transmits the request with the whole body (body may be null when bodyLength is 0):
    // connecting, proxy, TLS, redirects and automatic authentication as the client does them,
    // then reads the response status line and headers. headers/headersLength: extra header lines
    // (the transport passes none: null, 0). May be called again on the same request after a
    // failure or a 401/407 that the error dialog resolved; the request is then sent anew with the
    // stored decision or credentials. Returns false with the error code recorded (network
    // failures, and the resolvable codes 12014, 12037-12040, 12043-12045).
    // Redirects: a 301, 302, 307 or 308 with a Location is followed with the same verb, body and
    // headers, at most kMaxRedirects times and never from HTTPS to HTTP unless the dialog allowed
    // it (12040). A 303 with a Location is not followed except by a GET (it would turn the request
    // into a GET without its body): the send fails with inet::kErrorHttpRedirectFailed (12156),
    // as it does when the limit is reached; queryInfo then answers the status and the Location
    // of the redirect that was refused. The answer to a request without its body is never
    // reported as the response.
    virtual bool sendRequest(Handle request, const char *headers, std::uint32_t headersLength,
                             const void *body, std::uint32_t bodyLength) = 0;

    // Sets the bounds of the operation that the next sendRequest (and its resends) and the
    // readFile calls after it belong to. Replaces any bounds set before on the request.
    virtual void setOperationBounds(Handle request, const OperationBounds &bounds) = 0;

    // Queries a response of a sent request; index: null. The transport asks for:
    // - inet::kQueryStatusCodeNumber (0x20000013): the status code as a std::uint32_t in a
    //   4-byte buffer (*length 4 in and out);
    // - inet::kQueryStatusText (20): the reason phrase of the status line ("Not Found", empty
    //   when the line has none) as a terminated text. For a proxy's refusal of a tunnel (a 407
    //   to the CONNECT) it is that answer's phrase, or the status's standard phrase where the
    //   client does not keep the proxy's line. The transport asks for it when the status is not
    //   2xx, or when a 2xx answer had an empty body, for the fault detail of a call that fails
    //   on the answer;
    // - inet::kQueryContentLength (5): the answer's Content-Length header as a terminated decimal
    //   text, for the transport's bound on an answer's size and the fault detail of a cut body;
    //   fails with inet::kErrorHttpHeaderNotFound when the answer has none;
    // - after a send that failed with inet::kErrorHttpRedirectFailed, the status code and
    //   inet::kQueryLocation (33): the Location header of the redirect that was refused, as a
    //   terminated text.
    // A text comes with its terminator, and *length (in: the buffer's size) is its length
    // without the terminator. Fails with inet::kErrorInsufficientBuffer when the buffer is too
    // small (*length: the size needed, terminator included), inet::kErrorHttpHeaderNotFound /
    // kErrorIncorrectHandleState when there is no response or no such header.
    virtual bool queryInfo(Handle request, std::uint32_t infoLevel, void *buffer,
                           std::uint32_t *length, std::uint32_t *index) = 0;

    // Reads response body bytes of a sent request into buffer, at most toRead, with the transfer
    // coding removed. *read receives the count; success with *read 0 means the end of the body.
    // A response stays readable after its connection was reported closed. Failure: false with
    // the error code recorded.
    virtual bool readFile(Handle request, void *buffer, std::uint32_t toRead,
                          std::uint32_t *read) = 0;

    // The error dialog for a failed or refused send of a request. error: the code to resolve
    // (12014 for a 401/407, 12037-12040, 12043-12045 for certificate, redirect and insecure-post
    // problems); flags: inet::kErrorUiAll (7). Stores the decision (credentials, acceptance) on
    // the request so that the next sendRequest can pass, and answers inet::kErrorForceRetry
    // (12032: resend, for 12014), inet::kErrorSuccess (0: resolved, for the others) or another
    // code (not resolved, e.g. inet::kErrorCancelled).
    virtual std::uint32_t errorDialog(Handle request, std::uint32_t error, std::uint32_t flags) = 0;

    // Closes a session, connection or request object. Closing a session or connection first
    // closes what is still open under it; an object is never closed twice by the transport.
    // Returns false with the error code recorded for an unknown handle.
    virtual bool closeHandle(Handle handle) = 0;

    // The error code of the last failed operation on the calling thread.
    virtual std::uint32_t lastError() = 0;

    // Who sent the answer of a request's last send, where the client can tell: the proxy
    // (its refusal of a tunnel) or the origin server (through a tunnel that was set up, or
    // direct). Unknown otherwise, e.g. for a forwarded plain-HTTP request, where a proxy may
    // answer in the server's place.
    enum class AnswerSource { Unknown, Server, Proxy };
    virtual AnswerSource answerSource(Handle request) {
        (void)request;
        return AnswerSource::Unknown;
    }

    // How the session of a request (or the session itself) chose its proxy, once it has: false
    // before the first send, or where the platform decides unseen.
    virtual bool proxyDecision(Handle sessionOrRequest, ProxyDecision &decision) {
        (void)sessionOrRequest;
        (void)decision;
        return false;
    }

    // What the client knows of why the last failed sendRequest or readFile of a request
    // failed. False when it knows nothing more than the error code.
    virtual bool failureFacts(Handle request, FailureFacts &facts) {
        (void)request;
        (void)facts;
        return false;
    }

    // Gives a session the sink of the trace (null: none). A client reports to it what it sees
    // of the session's requests on the wire; one that can see nothing ignores it.
    virtual void setTraceSink(Handle session, TraceSink *sink) {
        (void)session;
        (void)sink;
    }
};

// The declarations of the operations that every client implements, for its class.
#define ZEL_CLIENT_OPERATIONS                                                                      \
    bool crackUrl(const char *url, ::zel::transport::UrlParts &parts) override;                    \
    ::zel::transport::Handle openSession(const char *agent, std::uint32_t accessType,              \
                                         const char *proxy, const char *proxyBypass,               \
                                         std::uint32_t flags) override;                            \
    bool setOption(::zel::transport::Handle session, std::uint32_t option, const void *value,      \
                   std::uint32_t length) override;                                                 \
    ::zel::transport::StatusCallback setStatusCallback(                                            \
        ::zel::transport::Handle session, ::zel::transport::StatusCallback callback) override;     \
    ::zel::transport::Handle connect(::zel::transport::Handle session, const char *host,           \
                                     std::uint16_t port, const char *user, const char *password,   \
                                     std::uint32_t service, std::uint32_t flags,                   \
                                     ::zel::transport::ContextValue context) override;             \
    ::zel::transport::Handle openRequest(                                                          \
        ::zel::transport::Handle connection, const char *verb, const char *object,                 \
        const char *version, const char *referrer, const char *const *acceptTypes,                 \
        std::uint32_t flags, ::zel::transport::ContextValue context) override;                     \
    bool addRequestHeaders(::zel::transport::Handle request, const char *headers,                  \
                           std::uint32_t headersLength, std::uint32_t modifiers) override;         \
    bool sendRequest(::zel::transport::Handle request, const char *headers,                        \
                     std::uint32_t headersLength, const void *body, std::uint32_t bodyLength)      \
        override;                                                                                  \
    bool queryInfo(::zel::transport::Handle request, std::uint32_t infoLevel, void *buffer,        \
                   std::uint32_t *length, std::uint32_t *index) override;                          \
    bool readFile(::zel::transport::Handle request, void *buffer, std::uint32_t toRead,            \
                  std::uint32_t *read) override;                                                   \
    std::uint32_t errorDialog(::zel::transport::Handle request, std::uint32_t error,               \
                              std::uint32_t flags) override;                                       \
    bool closeHandle(::zel::transport::Handle handle) override;

// The client of this build, defined in the build's client implementation: with the default
// options (what the shipped library uses), or with the given ones.
std::unique_ptr<Client> makePlatformClient();
std::unique_ptr<Client> makePlatformClient(const ClientOptions &options);

} // namespace zel::transport
