// Internals of the transport plug-in: the transport state and the hooks, for the plug-in itself
// and for tests that drive the hooks directly.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "stdsoap2.h"
#include "transport/client.h"
#include "transport/runtime_timeout.h"
#include "transport/trace.h"
#include "transport/url.h"

namespace zel::transport {

// Plug-in id under which the transport state is filed in the runtime's plug-in registry.
extern const char kPluginId[];

// expectedLength while no body length has been posted (2^32 - 1).
constexpr std::uint64_t kNoLength = 4294967295ULL;

// What the open hook hands the runtime for its socket slot (an int on POSIX) in place of the
// request handle, which is kept in TransportState::requestHandle.
//
// The runtime never closes the slot itself while the transport is registered, but it does treat
// any value other than -1 as a live socket: before reusing a kept-alive connection it runs its
// liveness poll (soap_poll -> tcp_select) on the slot, and soap_force_closesock() closes it.
// The value must therefore never be an open descriptor of this process, or the poll could find
// "a live socket" (a writable stdout is enough) and make the runtime skip the close and open
// hooks and write a second message into a spent request, and a forced close could close
// someone else's file:
// - -1 is the runtime's "no socket";
// - other negative values reach FD_SET() in tcp_select (values below FD_SETSIZE take the select
//   path), which is undefined for them and aborts under _FORTIFY_SOURCE;
// - 0 .. FD_SETSIZE-1 (1024) and any value a process may raise its descriptor limit to can be
//   a real descriptor: stdin/stdout/stderr, the client's own sockets, the embedding program's.
// Linux caps every descriptor limit (fs.nr_open, and so RLIMIT_NOFILE) at 0x7FFFFFC0 (INT_MAX
// rounded down to a multiple of the word size in bits), so descriptors are always below it and
// this value can never be one. It is at or above FD_SETSIZE, so tcp_select polls it with poll(),
// which answers POLLNVAL without side effects: no event the runtime asked for is reported,
// soap_poll returns SOAP_EOF without setting an error, and the runtime always runs the close
// hook and then the open hook. A forced close is an EBADF no-op. There is one request per
// transport state at a time, so the one value maps to TransportState::requestHandle.
//
// On Windows the slot is a SOCKET, a 64-bit handle value. A process's handles (sockets among
// them) are indexes into its handle table times four, and the table holds at most 2^24
// entries, so every handle value is below 2^26 and the same value is never one. The runtime
// polls there with select(), which fails on it with WSAENOTSOCK: the runtime records "select
// failed in soap_poll()" with that error, clears its error code and runs the close hook and
// then the open hook; the open hook drops the fault texts that the poll left behind, so that
// they never stand for a later failure of the call. A forced close is a closesocket() that
// fails with WSAENOTSOCK.
constexpr SOAP_SOCKET kRequestSlot = 0x7FFFFFC0;

// Body bytes of an error answer kept for the short excerpt in a fault detail.
constexpr std::size_t kAnswerStartBytes = 256;

// One per runtime context, owned by the plug-in record (data), created at registration and
// freed by the delete hook.
struct TransportState {
    Handle sessionHandle = nullptr;    // the client session; lives until the delete hook
    Handle serverConnection = nullptr; // connection object of the current request, or none
    Handle requestHandle = nullptr;    // request last opened; the socket slot holds kRequestSlot
    std::int32_t disconnected = 0;     // connection reported closed, or a close was asked for
    std::uint32_t requestFlags = 0;    // extra request-open flags given at registration
    const char *sendBuffer = nullptr;  // body being gathered: the runtime's bytes or ownBuffer
    std::uint64_t expectedLength = kNoLength; // length at which the message is complete
    std::uint64_t bufferedLength = 0;         // bytes gathered so far
    std::int32_t expectChunkSize = 0;         // chunked output: the next piece is a size line

    // Transport-owned gathering buffer (sendBuffer points at it when set) and its size.
    char *ownBuffer = nullptr;
    std::uint64_t ownCapacity = 0;
    // The Host header of the current request, made from the client's split of the endpoint URL
    // ("[::1]:8888", "service.example"): the runtime's own value comes from its own split.
    char hostHeader[inet::kUrlPartCapacity + 8] = {};
    // The redirect that made the last send fail with 12156 (its status, 0 when none, and
    // Location), for the fault detail.
    std::uint32_t refusedRedirectStatus = 0;
    std::string refusedRedirectLocation;
    // What answered the current request, for the fault detail of a call that fails on it: the
    // status (0 before an answer), the client's reason phrase, the body bytes handed to the
    // runtime and the first of them (kept only for answers that are not 2xx).
    std::uint32_t answerStatus = 0;
    Client::AnswerSource answerSource = Client::AnswerSource::Unknown;
    bool answerReasonKnown = false;
    char answerReason[64] = {};
    std::uint64_t answerBodyLength = 0;
    char answerStart[kAnswerStartBytes] = {};
    std::size_t answerStartLength = 0;
    // The context's whole endpoint text (useEndpoint), null when none was given; it lives as
    // long as the context. The open hook refuses every part of a text with blanks.
    const char *endpointText = nullptr;
    // The blanks of the endpoint that the open hook last refused (or found none in).
    Blanks endpointBlanks = Blanks::None;
    // The session was opened with the context's own proxy (proxy_host), not the system's.
    bool explicitProxy = false;
    // The message's header block announced "Transfer-Encoding: chunked".
    bool chunkedPosted = false;
    // The current message has been handed to the client.
    bool messageSent = false;
    // What the client told of the current request's last failed send or read.
    bool failureKnown = false;
    std::uint32_t failureCode = 0;
    FailureFacts failure;
    // The bound on one service operation's whole time (seconds, 0: none; useOperationTimeLimit)
    // and the moment the current operation reaches it, set by the open hook.
    std::uint32_t operationSeconds = 0;
    std::chrono::steady_clock::time_point operationDeadline{};
    // The answer's Content-Length as the client read it, asked for at the first read.
    bool answerLengthAsked = false;
    bool answerLengthKnown = false;
    std::uint64_t answerLength = 0;
    // Body bytes of the current answer handed to the runtime (whatever its status).
    std::uint64_t answerReceived = 0;
    // Where the scan of the answer for markup declarations stands (MarkupScan in plugin.cpp).
    std::uint8_t markupState = 0;
    // Why a bound of the transport ended the current operation (its size, its time, a document
    // type declaration, a cut body), for the fault detail; empty when none did.
    std::string boundFailure;
    // The trace of the context's exchanges (ZELCOMMS_TRACE), or none.
    std::unique_ptr<TraceWriter> trace;
    // The client the session belongs to; shared with copies of the context.
    std::shared_ptr<Client> client;
    // The runtime's fault-text hook that was installed before ours.
    void (*previousSetError)(struct soap *, const char **, const char **) = nullptr;
};

TransportState *findState(struct soap *soap);

// Returns whether a connection object is held; closes the request and the connection when the
// connection was reported closed or is no longer wanted.
bool checkConnection(struct soap *soap, TransportState *state);

// The hooks installed in the runtime context.
SOAP_SOCKET openHook(struct soap *soap, const char *endpoint, const char *host, int port);
int headerHook(struct soap *soap, const char *name, const char *value);
int sendHook(struct soap *soap, const char *piece, std::size_t n);
std::size_t recvHook(struct soap *soap, char *buffer, std::size_t capacity);
int closeHook(struct soap *soap);
void statusHandler(Handle handle, ContextValue context, std::uint32_t status, void *info,
                   std::uint32_t infoLength);

// The Host header value for a split endpoint URL: the host (an IPv6 literal in brackets, without
// a zone) and ":port" unless the port is the scheme's default. False when the host is not a
// well-formed host name or address; out is then empty.
bool hostHeaderFor(const UrlParts &parts, char *out, std::size_t size);

// The fault detail for a call that failed on the request's answer or on its endpoint text, or
// an empty text when neither explains the failure: "HTTP 407 Proxy Authentication Required from
// the proxy 127.0.0.1:3128", "HTTP 503 Service Unavailable from the server 127.0.0.1:8080:
// \"No service here\"", "HTTP 200 OK from the server 127.0.0.1:8080 with an empty body", "No
// endpoint URI: the URI is empty or begins with a blank". XML character data (markup escaped),
// printable ASCII; never a password, and of the body at most a short excerpt of its text.
std::string answerDetail(const struct soap *soap, const TransportState *state);
// Its first part for an answer with a status: "HTTP 500 Internal Server Error from the server
// 127.0.0.1:8080", without the body's excerpt.
std::string answerHead(const struct soap *soap, const TransportState *state);

// Whether a received piece of an answer holds a markup declaration ("<!DOCTYPE", "<!ENTITY", any
// "<!" that opens neither a comment nor a CDATA section), which a SOAP message must not carry.
// state carries the scan from one piece to the next (0 at the start of an answer); comments, CDATA
// sections and processing instructions are skipped.
bool holdsMarkupDeclaration(std::uint8_t &state, const char *bytes, std::size_t n);

// A peer's text as XML character data of printable ASCII (see answerDetail), at most limit
// characters.
std::string xmlText(const std::string &text, std::size_t limit);

// Where a connection-level failure happened, as the fault detail says it after the client's
// error text (" while connecting to the server 127.0.0.1:9: system error 111 (Connection
// refused)"); empty when the facts tell nothing.
std::string failureText(const FailureFacts &facts);

// The detail of an operation that its time bound (OperationTimeout, seconds) ended: where the
// client was, when it told (facts may be null), and how much of the answer had arrived: the
// client's count of it or, where larger, the transport's (whether the head had come, and the
// body bytes handed to the runtime).
std::string boundTimeText(std::uint32_t seconds, const FailureFacts *facts, bool headArrived,
                          std::uint64_t bodyBytes);

// The detail of an answer that grew past the bound on its size (MaxAnswerSize; bound as the text
// names it: "64 MiB"), with where and how many bytes had come when the client told.
std::string boundSizeText(const std::string &bound, const FailureFacts *facts);

// The detail of an operation for which the system had no memory, the one text of every such
// failure: where the exchange was (facts: the phase and the server), while reading how many body
// bytes had been handed to the runtime, what the operation held and what it asked for then (0:
// not known).
std::string outOfMemoryText(const FailureFacts &where, bool reading, std::uint64_t bodyBytes,
                            std::uint64_t heldBytes, std::uint64_t askedBytes);

// Readable text of a client error code (12000 and up), or null for other numbers.
const char *clientErrorText(std::uint32_t code);

} // namespace zel::transport
