// The libcurl client's objects: a session (one multi handle and one share handle), its
// connection objects (a host and port only) and its requests (one easy handle per send).
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "transport/client.h"
#include "transport/curl/curl_client.h"
#include "transport/curl/curl_digest.h"
#include "transport/curl/curl_trust_store.h"
#include "transport/handle_table.h"
#include "transport/proxy_credentials.h"
#include "transport/proxy_decision.h"
#include "transport/rate_watch.h"
#include "transport/transfer_account.h"

namespace zel::transport::curl {

using Clock = std::chrono::steady_clock;

// Bodies below this size go out with the request head in one write (libcurl
// copies a posted body of less than 64 KiB into the head).
constexpr std::size_t kSmallBody = 60 * 1024;

// Body bytes held for the caller before the transfer is paused.
constexpr std::size_t kReceiveBufferLimit = 128 * 1024;

// The largest receive buffer a session keeps for its next request. Larger ones come from
// and go back to the system (the allocator maps them by themselves), which measured faster
// for large answers than keeping them.
constexpr std::size_t kKeptReceiveCapacity = 96 * 1024;

// The largest header text a session keeps for its next request.
constexpr std::size_t kKeptHeaderCapacity = 16 * 1024;
// The room a request's header storage starts with: a usual head, the runtime's and the caller's.
constexpr std::size_t kFirstHeaderRoom = 1024;
constexpr std::size_t kFirstHeaderLines = 16;

// The most bytes of answer heads one transfer takes: its interim (1xx) answers, the heads of the
// redirects and authentication rounds it goes through, the final head and the body's trailers.
// libcurl keeps every head line of a transfer until it ends.
constexpr std::uint64_t kMaxHeadBytes = 256 * 1024;

// How much later than the operation's deadline curl's own time-outs end a transfer: the pump
// ends it at the deadline.
constexpr std::chrono::milliseconds kDeadlineMargin{50};

// How often a transfer that waits asks the system how much its socket received.
constexpr std::chrono::milliseconds kWireCheckInterval{100};

// The most interim (1xx) answers one transfer takes before its final answer.
constexpr std::uint32_t kMaxInterimAnswers = 100;

// Records the error code of a failed operation for lastError() on this thread; returns false.
bool fail(std::uint32_t code);

// curl's masks of authentication schemes and the core's sets of proxy schemes
// (ProxySchemeBits), each way; Negotiate is the core's other scheme.
unsigned fromCurlAuth(unsigned long mask);
unsigned long toCurlAuth(unsigned schemes);

struct Request;
struct TransferTrace; // transport/curl/curl_trace.h

// A header line of a request: views into the request's headerText, where each line is kept
// with a terminator (so line.data() is a C text).
struct Header {
    std::string_view name;
    std::string_view line; // "Name: value", no line end
};

// The proxy variables as curl reads them: the bypass list (no_proxy, else NO_PROXY) and, for each
// scheme, the first of <scheme>_proxy, the upper-case one (not for http: a web server sets
// HTTP_PROXY from a request's Proxy header), all_proxy and ALL_PROXY that is set; an empty value
// counts as not set. Read with the session's decision (decideSession); the check leaves them
// out, to show what curl read itself.
struct ProxyVariables {
    bool read = false;
    std::string noProxy;
    const char *httpName = ""; // the variable's name, "" when none is set
    std::string httpValue;
    const char *httpsName = "";
    std::string httpsValue;
    // The proxy a transfer to a secure or a plain URL can be told ("" for direct), so that curl
    // reads no variable: when the answer is the same whatever the host and the scheme (a
    // redirect may change the scheme within the transfer). Null where curl must decide per
    // host: it then reads the proxy variables itself, given the bypass list.
    const std::string *told(bool secure) const;
    // The variable whose value told(secure) is, "" for direct.
    const char *toldName(bool secure) const;
};

struct Session final : ClientObject {
    Session() : ClientObject(Kind::Session, nullptr) {}
    std::string agent;
    std::uint32_t accessType = inet::kOpenTypePreconfig;
    std::string proxy;
    // With the system's settings: how the proxy was chosen (made at the session's first send),
    // and, when the system's proxy library chose, which entry of its list the requests take
    // (an empty entry: direct). A failed connect moves on to the next entry.
    bool decided = false;
    ProxyDecision decision;
    bool systemList = false;
    std::vector<std::string> systemProxies;
    std::size_t systemIndex = 0;
    // With the proxy variables (Source::Environment): what curl would read from them for each
    // transfer, read when the session decided, so that its transfers are told instead.
    ProxyVariables proxyVariables;
    bool hasProxyUser = false, hasProxyPassword = false;
    std::string proxyUser, proxyPassword;
    std::uint32_t connectMs = kDefaultConnectTimeoutMs;
    std::uint32_t receiveMs = kDefaultReceiveTimeoutMs;
    std::uint32_t sendMs = kDefaultSendTimeoutMs;
    StatusCallback callback = nullptr;
    TraceSink *trace = nullptr; // the trace's sink, or none
    CURLM *multi = nullptr;
    CURLSH *share = nullptr;
    // Every open socket curl made for the session, with the request using it
    // (null when none is): that request is told when curl closes it. The
    // ports of a connected socket are read once and kept with it.
    struct SocketUse {
        Request *user = nullptr;
        int localPort = -1, peerPort = -1; // -1: not read yet
    };
    std::map<curl_socket_t, SocketUse> socketUser;
    // A server asked for a client certificate during the current send's handshake.
    bool clientCertRequested = false;
    // The proxy authentication schemes the session's proxy asked for (curl's mask; 0 until a
    // 407 named them): every later request answers with them.
    unsigned long proxyAuth = 0;
    // The process's memory of the proxy's scheme was asked (by the first request with
    // proxy credentials).
    bool proxySchemeAsked = false;
    // A Digest proxy's last challenge: later forwarded requests answer it themselves.
    DigestChallenge proxyDigest;
    bool ownProxyDigestRefused = false; // the proxy refused such an answer with a fresh nonce
    // The receive buffer of the session's last closed request, for its next request, when
    // it is no larger than kKeptReceiveCapacity: the requests on a kept connection reuse
    // it instead of making and freeing one each. The same for its header storage.
    std::string spareReceived;
    std::string spareHeaderText;
    std::vector<Header> spareHeaders;
    std::vector<curl_slist> spareHeaderNodes;
    // The URL of the session's last request and what it was made of: the next request to the
    // same place (every later call of a context) takes it as it is.
    struct UrlMemo {
        bool secure = false, connect = false;
        std::string host;
        std::uint16_t port = 0;
        std::string object;
        std::string url; // empty: none made yet
        // url as curl parses it, made once for all the requests to it (null when curl would
        // not take it: the request then hands over the text and fails as curl fails it).
        std::shared_ptr<CURLU> parsed;
    } lastUrl;
};

struct Connection final : ClientObject {
    explicit Connection(Session *s) : ClientObject(Kind::Connection, s), session(s) {}
    Session *const session;
    std::string host;
    std::uint16_t port = 0;
    ContextValue context = 0;
};

struct Request final : ClientObject {
    explicit Request(Connection *c) : ClientObject(Kind::Request, c), connection(c) {}
    Connection *const connection;
    std::string verb, object;
    std::uint32_t flags = 0;
    ContextValue context = 0;
    OperationBounds bounds;
    // The header lines added to the request, in order, and the text they are kept in.
    std::string headerText;
    std::vector<Header> headers;
    CURL *easy = nullptr;
    bool configured = false; // easy has been set up for a send
    // The transfer's header list, made by setHeaders: nodes that point into headerText (and
    // at constant texts). curl only reads the list, and only while it writes a request head
    // (within sendRequest), so the lines are not copied for it.
    std::vector<curl_slist> headerNodes;
    curl_slist *proxyHeaderList = nullptr;
    char errorText[CURL_ERROR_SIZE] = {};
    std::string url;
    std::shared_ptr<CURLU> parsedUrl; // the session's parsed url, kept while curl may read it
    TrustStore trustStore; // the shared anchors its TLS connections get (null: curl's own)

    // Decisions of the error dialog, kept for every later send of this request.
    bool acceptCertDate = false, acceptCertName = false, acceptCertAuthority = false;
    bool allowDowngrade = false;
    bool hasServerCredentials = false, hasProxyCredentials = false;
    std::string serverUser, serverPassword, proxyUser, proxyPassword;
    std::string clientCertFile, clientKeyFile;
    std::uint32_t lastStatus = 0; // status of the last answered send, for the dialog

    // The current transfer.
    bool inMulti = false;
    bool sent = false; // sendRequest succeeded: a response is there to read
    bool done = false; // the transfer has ended (result says how)
    bool paused = false;
    // What the current send and transfer saw, the minimum rate over it and the bound on its
    // answer's bytes. account.started: connected and transferring, the idle watchdog applies;
    // account.headComplete: the final response head has arrived.
    TransferAccount account;
    CURLcode result = CURLE_OK;
    std::uint32_t failure = 0; // our own reason to end it (time-out), else 0
    // Which bound of ours ended the transfer (with failure set), or None.
    enum class Refusal { None, Deadline, AnswerSize, HeadSize, Interim, Coding };
    Refusal refusal = Refusal::None;
    FailureFacts::Timeout timeoutKind = FailureFacts::Timeout::None; // with failure 12002
    FailureFacts facts;      // of the last failed send or read
    long blockStatus = 0;    // status of the response head being read
    std::string blockReason; // and its reason phrase
    bool blockHasLocation = false;
    std::string blockLocation;
    bool redirected = false;
    // The last redirect of the send, followed or refused (0: none).
    std::uint32_t redirectStatus = 0;
    std::string redirectLocation;
    bool connectAuthFailed = false; // the proxy refused the tunnel with 407
    bool tunnelRefused = false;     // the answer is the proxy's refusal of the tunnel
    // Authentication schemes offered by the head being read, and by the last
    // final one, as curl's masks: a resend with the dialog's credentials uses them.
    unsigned long blockServerAuth = 0, blockProxyAuth = 0;
    unsigned long offeredServerAuth = 0, offeredProxyAuth = 0;
    // Which proxy credential the current transfer sends where, and the schemes (curl's mask)
    // it may answer with.
    ProxyCredentialPlan proxyPlan;
    unsigned long proxyAuthUsed = 0;
    // The current transfer answers the session's Digest challenge with a header of its own
    // (curl does no proxy authentication for it).
    bool ownProxyDigest = false;
    std::uint32_t status = 0;
    std::string reason; // the answer's reason phrase
    Clock::time_point lastActivity;
    curl_off_t lastUp = 0, lastDown = 0;
    // Head and body bytes received by the current transfer, and the bytes of a head line the
    // system has received that no callback has seen yet (while the head comes).
    std::uint64_t receivedBytes = 0;
    std::uint64_t headBytesUnseen = 0;
    // Of the current transfer: the head lines' bytes, the interim answers, and the content
    // coding of the head being read. (The account counts every head line libcurl hands over
    // and every body byte against bounds.maxAnswerBytes, and the body bytes libcurl offered
    // last and holds while the transfer is paused.)
    std::uint64_t headBytes = 0;
    std::uint32_t interimAnswers = 0;
    std::string blockCoding;
    // The connect time-out handed to curl for the current transfer (account.tcpUp: whether
    // its TCP connection was up when the deadline ended it).
    std::uint32_t connectLimitMs = 0;
    // What the system counted as received on the sockets of the current send (chunk framing
    // included, which curl takes without handing it over), from the first look on: the socket
    // in use (CURL_SOCKET_BAD: none) and whether it was looked at, its count then and at the
    // last look, the counts of the send's earlier sockets, and the callbacks' count at the
    // send's first look (wireBaseSet), which stands for what came before it.
    curl_socket_t wireSocket = CURL_SOCKET_BAD;
    bool wireStarted = false, wireBaseSet = false;
    std::uint64_t wireStart = 0, wireLast = 0, wireBefore = 0, wireBase = 0;
    Clock::time_point lastWireCheck;
    // The account's minimum-rate watch runs from the moment the connection is up: over the
    // send time-out's window while the body goes out, then over the receive time-out's.

    // The body being sent: the caller's bytes, or our own copy once the caller
    // may take them back while curl could still need them.
    const char *upload = nullptr;
    size_t uploadLength = 0;
    size_t uploadPos = 0;
    std::string uploadCopy;

    // Received body bytes not yet read by the caller; room for the body (as far as the
    // limit) is made from its Content-Length when its first bytes arrive.
    std::string received;
    size_t receivedPos = 0;
    bool receiveReserved = false;

    // What the trace has been told of the current transfer (with a trace sink only).
    std::shared_ptr<TransferTrace> trace;
};

// The bytes the system has received on a TCP socket (0 when it cannot tell).
std::uint64_t socketBytesReceived(curl_socket_t socket);

// Moves r's wire count on to the socket's count now (the first look starts it); folds it in
// and lets go of the socket when it is about to close or another one takes over.
void countWire(Request &r, bool closing);

// Bytes of the current send's answers taken from the wire: what the system counted on its
// sockets, or what curl handed over where that is more.
std::uint64_t wireBytes(const Request &r);

} // namespace zel::transport::curl
