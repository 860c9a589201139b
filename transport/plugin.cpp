// The HTTP transport plug-in: the runtime's connect, header, send, receive and close steps over
// a Client, one whole request at a time.
#include "transport/plugin.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "soap/memory_account.h"
#include "transport/http_text.h"
#include "transport/plugin_internal.h"
#include "transport/url.h"

namespace zel::transport {

const char kPluginId[] = "wininet-2.3";

namespace {

constexpr const char kAgent[] = "gSOAP";
constexpr const char kHttpVersion[] = "HTTP/1.1";
// Longest header line ("Name: value\r\n") handed to the client.
constexpr std::size_t kMaxHeaderLine = 4095;
// Longest proxy text and CONNECT object, terminator excluded.
constexpr std::size_t kMaxShortText = 259;

// The runtime's HTTP commands that pick a verb other than POST.
constexpr int kCommandGet = 2002;
constexpr int kCommandPut = 2003;
constexpr int kCommandDelete = 2005;
constexpr int kCommandConnect = 2008;

struct Registration {
    std::shared_ptr<Client> client;
    std::uint32_t requestFlags;
};

// The verb of the runtime's HTTP command: POST for every SOAP call.
const char *verbFor(int command) {
    switch (command) {
    case kCommandGet:
        return "GET";
    case kCommandPut:
        return "PUT";
    case kCommandDelete:
        return "DELETE";
    case kCommandConnect:
        return "CONNECT";
    default:
        return "POST";
    }
}

bool chunkedOutput(const struct soap *soap) {
    return (soap->omode & SOAP_IO) == SOAP_IO_CHUNK;
}
bool chunkedNow(const struct soap *soap) {
    return (soap->mode & SOAP_IO) == SOAP_IO_CHUNK;
}

// The request the socket slot refers to, or none.
Handle slotRequest(const struct soap *soap, const TransportState *state) {
    return soap->socket == kRequestSlot ? state->requestHandle : nullptr;
}

void closeObject(TransportState *state, Handle &handle) {
    if (handle != nullptr) {
        state->client->closeHandle(handle);
        handle = nullptr;
    }
}

void dropMessage(TransportState *state) {
    std::free(state->ownBuffer);
    state->ownBuffer = nullptr;
    state->ownCapacity = 0;
    state->sendBuffer = nullptr;
    state->bufferedLength = 0;
    state->expectedLength = kNoLength;
}

// Reads a posted Content-Length. 64 bits, so that a body over 4 GiB is refused at the send
// instead of being cut at a wrapped length.
std::uint64_t decimalLength(const char *text) {
    std::uint64_t value = 0;
    for (const char *p = text; *p >= '0' && *p <= '9'; ++p) {
        const std::uint64_t digit = static_cast<std::uint64_t>(*p - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return std::numeric_limits<std::uint64_t>::max();
        value = value * 10 + digit;
    }
    return value;
}

// Makes room for `needed` bytes in the transport-owned buffer, keeping what it holds.
bool reserve(TransportState *state, std::uint64_t needed) {
    std::uint64_t capacity;
    if (state->expectedLength == kNoLength) {
        // No length was posted: grow by doubling from what has arrived rather than reserving
        // the marker's 4 GiB.
        capacity = state->ownCapacity != 0 ? state->ownCapacity : needed;
        while (capacity < needed)
            capacity *= 2;
    } else {
        while (needed > state->expectedLength) {
            if (state->expectedLength > std::numeric_limits<std::uint64_t>::max() / 2)
                return false;
            state->expectedLength = state->expectedLength == 0 ? needed : state->expectedLength * 2;
        }
        capacity = state->expectedLength;
    }
    if (capacity == 0)
        capacity = 1;
    if (capacity > std::numeric_limits<std::size_t>::max())
        return false;
    void *grown = std::realloc(state->ownBuffer, static_cast<std::size_t>(capacity));
    if (grown == nullptr)
        return false;
    state->ownBuffer = static_cast<char *>(grown);
    state->ownCapacity = capacity;
    state->sendBuffer = state->ownBuffer;
    return true;
}

bool successStatus(std::uint32_t status) {
    return status >= 200 && status < 300;
}

void forgetAnswer(TransportState *state) {
    state->failureKnown = false;
    state->failure = FailureFacts{};
    state->answerStatus = 0;
    state->answerSource = Client::AnswerSource::Unknown;
    state->answerReasonKnown = false;
    state->answerReason[0] = '\0';
    state->answerBodyLength = 0;
    state->answerStartLength = 0;
    state->answerLengthAsked = false;
    state->answerLengthKnown = false;
    state->answerLength = 0;
    state->answerReceived = 0;
    state->markupState = 0;
    state->boundFailure.clear();
}

// "64 MiB" for a whole number of MiB, else "N bytes".
std::string sizeText(std::uint64_t bytes) {
    constexpr std::uint64_t kMiB = 1024 * 1024;
    if (bytes != 0 && bytes % kMiB == 0)
        return std::to_string(bytes / kMiB) + " MiB";
    return std::to_string(bytes) + " bytes";
}

bool pastDeadline(const TransportState *state) {
    return state->operationSeconds != 0 &&
           std::chrono::steady_clock::now() >= state->operationDeadline;
}

// Ends the operation at its time bound: the client's time-out code, and the bound in the detail
// with what had arrived (the client's facts, when it ended the wait, count what it holds).
void failOnTime(struct soap *soap, TransportState *state, const FailureFacts *facts,
                std::uint64_t bodyBytes) {
    soap->errnum = static_cast<int>(inet::kErrorTimeout);
    state->boundFailure =
        boundTimeText(state->operationSeconds, facts, state->answerStatus != 0, bodyBytes);
}

// Ends the answer at the bound on its size, which the client saw crossed.
void failOnSize(struct soap *soap, TransportState *state, const FailureFacts *facts) {
    soap->errnum = static_cast<int>(inet::kErrorHttpInvalidServerResponse);
    state->boundFailure = boundSizeText(sizeText(soap->recv_maxlength), facts);
}

// After a failed send or read whose facts were noted: true when a bound of the operation ended
// it (the client says so, or its time-out came past the deadline), with the detail set.
bool failedOnBound(struct soap *soap, TransportState *state, std::uint32_t code,
                   std::uint64_t bodyBytes) {
    const FailureFacts *facts = state->failureKnown ? &state->failure : nullptr;
    if ((facts != nullptr && facts->deadline) ||
        (code == inet::kErrorTimeout && pastDeadline(state))) {
        failOnTime(soap, state, facts, bodyBytes);
        return true;
    }
    if (facts != nullptr && facts->answerSize) {
        failOnSize(soap, state, facts);
        return true;
    }
    return false;
}

// Asks the client once per answer for the Content-Length it read; an answer without one (chunked,
// or ended by the connection's close) has none.
void queryAnswerLength(TransportState *state, Handle request) {
    state->answerLengthAsked = true;
    char text[32] = {};
    std::uint32_t size = sizeof(text);
    if (!state->client->queryInfo(request, inet::kQueryContentLength, text, &size, nullptr) ||
        text[0] < '0' || text[0] > '9')
        return;
    state->answerLengthKnown = true;
    state->answerLength = decimalLength(text);
}

// Keeps what the client can tell of the request's failed send or read, for the fault detail.
void noteFailure(TransportState *state, Handle request) {
    state->failure = FailureFacts{};
    state->failureCode = state->client->lastError();
    state->failureKnown = state->client->failureFacts(request, state->failure);
}

// Asks the client for the answer's reason phrase (once per answer); a phrase that does not
// fit is cut.
void queryReason(TransportState *state, Handle request) {
    state->answerReasonKnown = true;
    state->answerReason[0] = '\0';
    std::uint32_t length = sizeof(state->answerReason);
    if (state->client->queryInfo(request, inet::kQueryStatusText, state->answerReason, &length,
                                 nullptr))
        return;
    state->answerReason[0] = '\0';
    if (state->client->lastError() != inet::kErrorInsufficientBuffer || length > 65536)
        return;
    std::string whole(length, '\0');
    if (!state->client->queryInfo(request, inet::kQueryStatusText, whole.data(), &length, nullptr))
        return;
    std::snprintf(state->answerReason, sizeof(state->answerReason), "%s", whole.c_str());
}

// Counts the body bytes handed to the runtime and keeps the first of an error answer; the
// phrase of a 2xx answer is asked for when its body turns out empty.
void noteBody(TransportState *state, Handle request, const char *bytes, std::size_t n) {
    if (state->answerStatus == 0)
        return;
    if (!successStatus(state->answerStatus) && state->answerStartLength < kAnswerStartBytes) {
        const std::size_t take = std::min(n, kAnswerStartBytes - state->answerStartLength);
        std::memcpy(state->answerStart + state->answerStartLength, bytes, take);
        state->answerStartLength += take;
    }
    state->answerBodyLength += n;
    if (n == 0 && state->answerBodyLength == 0 && !state->answerReasonKnown)
        queryReason(state, request);
}

void noteAnswer(TransportState *state, Handle request, std::uint32_t status) {
    forgetAnswer(state);
    state->answerStatus = status;
    state->answerSource = state->client->answerSource(request);
    if (!successStatus(status))
        queryReason(state, request);
}

bool resolvableSendError(std::uint32_t code) {
    switch (code) {
    case inet::kErrorIncorrectPassword:
    case inet::kErrorSecCertDateInvalid:
    case inet::kErrorSecCertCnInvalid:
    case inet::kErrorHttpToHttpsOnRedir:
    case inet::kErrorHttpsToHttpOnRedir:
    case inet::kErrorPostIsNonSecure:
    case inet::kErrorClientAuthCertNeeded:
    case inet::kErrorInvalidCa:
        return true;
    default:
        return false;
    }
}

// Asks the client's error dialog about a problem of the request; true when it was resolved and
// the request may be sent again.
bool resolve(TransportState *state, Handle request, std::uint32_t code) {
    const std::uint32_t answer = state->client->errorDialog(request, code, inet::kErrorUiAll);
    if (code == inet::kErrorIncorrectPassword)
        return answer == inet::kErrorForceRetry;
    return answer == inet::kErrorSuccess;
}

// Keeps the status and Location of the redirect that a failed send refused, for the fault
// detail; what the client cannot tell stays out.
void noteRefusedRedirect(TransportState *state, Handle request) {
    Client &client = *state->client;
    std::uint32_t status = 0;
    std::uint32_t size = sizeof(status);
    if (!client.queryInfo(request, inet::kQueryStatusCodeNumber, &status, &size, nullptr))
        return;
    state->refusedRedirectStatus = status;
    char location[kMaxHeaderLine + 1];
    size = sizeof(location);
    if (client.queryInfo(request, inet::kQueryLocation, location, &size, nullptr))
        state->refusedRedirectLocation.assign(location, std::strlen(location));
}

// For the trace: who answered, where the client can tell.
const char *answerSourceText(Client::AnswerSource source) {
    switch (source) {
    case Client::AnswerSource::Server:
        return " from the server";
    case Client::AnswerSource::Proxy:
        return " from the proxy";
    default:
        return "";
    }
}

// For the trace: the client's code and what it tells of a failed send.
void traceSendFailure(TransportState *state, Handle request, std::uint32_t code) {
    try {
        FailureFacts facts;
        const bool known = state->client->failureFacts(request, facts);
        const char *text = clientErrorText(code);
        state->trace->sendFailed(code, (text != nullptr ? std::string(" (") + text + ")" : "") +
                                           (known ? failureText(facts) : std::string()));
    } catch (...) {
        // Without memory the line is left out.
    }
}

// Sends the gathered body, resolving credential and certificate problems on the way.
int sendMessage(struct soap *soap, TransportState *state, Handle request) {
    if (state->bufferedLength > std::numeric_limits<std::uint32_t>::max()) {
        soap->errnum = static_cast<int>(inet::kErrorInvalidParameter);
        return SOAP_HTTP_ERROR;
    }
    const std::uint32_t length = static_cast<std::uint32_t>(state->bufferedLength);
    Client &client = *state->client;
    state->refusedRedirectStatus = 0;
    state->refusedRedirectLocation.clear();
    for (bool resend = false;; resend = true) {
        soap->error = SOAP_OK;
        forgetAnswer(state);
        if (pastDeadline(state)) {
            failOnTime(soap, state, nullptr, 0);
            return SOAP_HTTP_ERROR;
        }
        if (state->trace)
            state->trace->requestGoes(state->sendBuffer, length, resend);
        if (!client.sendRequest(request, nullptr, 0, state->sendBuffer, length)) {
            const std::uint32_t code = client.lastError();
            soap->errnum = static_cast<int>(code);
            if (state->trace)
                traceSendFailure(state, request, code);
            if (resolvableSendError(code) && resolve(state, request, code)) {
                state->disconnected = 0;
                continue;
            }
            if (code == inet::kErrorHttpRedirectFailed)
                noteRefusedRedirect(state, request);
            noteFailure(state, request);
            failedOnBound(soap, state, code, 0);
            return SOAP_HTTP_ERROR;
        }
        std::uint32_t status = 0;
        std::uint32_t size = sizeof(status);
        if (!client.queryInfo(request, inet::kQueryStatusCodeNumber, &status, &size, nullptr)) {
            soap->errnum = static_cast<int>(client.lastError());
            return SOAP_HTTP_ERROR;
        }
        noteAnswer(state, request, status);
        if (state->trace)
            state->trace->answerStatus(status, answerSourceText(state->answerSource));
        // An answer whose head came at the deadline fails at its first read, which tells how
        // much of it the client holds.
        if ((status == inet::kHttpStatusDenied || status == inet::kHttpStatusProxyAuthReq) &&
            resolve(state, request, inet::kErrorIncorrectPassword)) {
            state->disconnected = 0;
            continue;
        }
        // Any other status, error statuses included, reaches the runtime as the body.
        return SOAP_OK;
    }
}

// What answered (or why nothing could be asked) goes into the detail of a failure that a
// received fault does not explain, so that a proxy that wants credentials reads differently from
// a server that is down.
void setAnswerDetail(struct soap *soap, const TransportState *state) {
    if (soap->error == SOAP_OK || soap->error == SOAP_FAULT)
        return;
    const std::string text = answerDetail(soap, state);
    if (text.empty())
        return;
    const char **detail = soap_faultdetail(soap);
    if (detail != nullptr && *detail == nullptr)
        *detail = soap_strdup(soap, text.c_str());
}

// A client failure as the fault detail gives it: its text and number, then where it happened
// when the client told ("... (HTTP client error 12029) while connecting to the server ...").
std::string clientFailureDetail(const char *known, std::uint32_t number,
                                const TransportState *state) {
    std::string out = std::string(known) + " (HTTP client error " + std::to_string(number) + ")";
    if (state != nullptr && state->failureKnown)
        out += failureText(state->failure);
    return out;
}

// Fault texts for the client's error codes, which the system's message table does not know.
void setClientErrorText(struct soap *soap, const TransportState *state, const char **text) {
    if (*text != nullptr || soap->errnum < static_cast<int>(inet::kErrorInternetBase) ||
        soap->errnum > 12999)
        return;
    const std::uint32_t number = static_cast<std::uint32_t>(soap->errnum);
    const char *known = clientErrorText(number);
    if (known == nullptr)
        known = "HTTP client failure";
    if (soap->error == SOAP_HTTP_ERROR && state != nullptr && !state->boundFailure.empty())
        return; // the detail names the bound (setAnswerDetail)
    if (soap->error == SOAP_HTTP_ERROR) {
        // The text of this code is fixed and the same for every failed send; the client's
        // reason (refused, timed out, not resolved, certificate) goes into the detail so the
        // fault text still tells them apart.
        const char **detail = soap_faultdetail(soap);
        if (detail != nullptr && *detail == nullptr) {
            char buf[sizeof(soap->msgbuf)];
            if (number == inet::kErrorHttpRedirectFailed && state != nullptr &&
                state->refusedRedirectStatus != 0)
                // The Location is the server's text: shown as XML character data.
                std::snprintf(buf, sizeof(buf), "%s: status %u, Location %s (HTTP client error %u)",
                              known, static_cast<unsigned>(state->refusedRedirectStatus),
                              state->refusedRedirectLocation.empty()
                                  ? "unknown"
                                  : xmlText(state->refusedRedirectLocation, 300).c_str(),
                              number);
            else
                std::snprintf(buf, sizeof(buf), "%s",
                              clientFailureDetail(known, number, state).c_str());
            *detail = soap_strdup(soap, buf);
        }
        return;
    }
    const char *prefix;
    if (soap->error == SOAP_TCP_ERROR)
        prefix = "";
    else if (soap->error == SOAP_EOF)
        prefix = "End of file or no input: ";
    else
        return;
    std::snprintf(soap->msgbuf, sizeof(soap->msgbuf), "%s%s (HTTP client error %u)", prefix, known,
                  number);
    *text = soap->msgbuf;
    // Where it happened goes into the detail, unless a bound ended it (setAnswerDetail names
    // the bound).
    const char **detail = soap_faultdetail(soap);
    if (state != nullptr && state->failureKnown && state->boundFailure.empty() &&
        detail != nullptr && *detail == nullptr && !failureText(state->failure).empty())
        *detail = soap_strdup(soap, clientFailureDetail(known, number, state).c_str());
}

// The failure goes into the trace; a trace that could not be written is named in the fault
// detail, once.
void traceFailure(struct soap *soap, TransportState *state, const char **text,
                  const char **detail) {
    try {
        // The detail is XML character data: the path is shown as such.
        std::string note = xmlText(state->trace->takeUnwritableNote(), 600);
        if (!note.empty() && detail != nullptr) {
            if (*detail != nullptr && **detail != '\0')
                note = std::string(*detail) + "; " + note;
            if (const char *copy = soap_strdup(soap, note.c_str()))
                *detail = copy;
        }
    } catch (...) {
        // Without memory the note is left out.
    }
    state->trace->failure(soap->error, text != nullptr ? *text : nullptr,
                          detail != nullptr ? *detail : nullptr);
}

void setErrorText(struct soap *soap, const char **code, const char **text) {
    TransportState *state = findState(soap);
    if (state != nullptr && state->previousSetError != nullptr)
        state->previousSetError(soap, code, text);
    setClientErrorText(soap, state, text);
    if (state != nullptr)
        setAnswerDetail(soap, state);
    // A read that broke off is the cause of what the runtime then made of the bytes it had
    // ("Data required", a syntax error): the detail says so.
    const char **detail = soap_faultdetail(soap);
    if (state != nullptr && state->failureKnown && detail != nullptr && *detail == nullptr &&
        soap->error != SOAP_OK && soap->error != SOAP_FAULT) {
        const char *known = clientErrorText(state->failureCode);
        if (known != nullptr && !failureText(state->failure).empty())
            *detail =
                soap_strdup(soap, clientFailureDetail(known, state->failureCode, state).c_str());
    }
    // Memory that ran out (the runtime's own, or the transport's) is named with where the
    // exchange was, when nothing else explained the failure.
    if (state != nullptr && soap->error == SOAP_EOM && detail != nullptr && *detail == nullptr) {
        if (*text == nullptr || **text == '\0')
            *text = "Out of memory";
        *detail = soap_strdup(soap, outOfMemoryDetail(soap).c_str());
    }
    if (state != nullptr && state->trace && soap->error != SOAP_OK)
        traceFailure(soap, state, text, detail);
}

void setTimeout(TransportState *state, std::uint32_t option, int value) {
    std::uint32_t milliseconds = 0;
    if (millisecondsFromRuntime(value, milliseconds))
        state->client->setOption(state->sessionHandle, option, &milliseconds, sizeof(milliseconds));
}

// Opens the client session from the runtime's proxy and time-out settings and installs the
// hooks.
bool setUpSession(struct soap *soap, TransportState *state, std::uint32_t requestFlags) {
    std::shared_ptr<Client> client = std::move(state->client);
    *state = TransportState{};
    state->client = std::move(client);
    state->requestFlags = requestFlags;

    char proxy[kMaxShortText + 1] = {};
    const bool haveProxy = soap->proxy_host != nullptr;
    if (haveProxy)
        std::snprintf(proxy, sizeof(proxy), "http://%s",
                      authority(soap->proxy_host, soap->proxy_port).c_str());
    state->explicitProxy = haveProxy;

    state->sessionHandle = state->client->openSession(
        kAgent, haveProxy ? inet::kOpenTypeProxy : inet::kOpenTypePreconfig,
        haveProxy ? proxy : nullptr, nullptr, 0);
    if (state->sessionHandle == nullptr) {
        soap->error = SOAP_EOF;
        soap->errnum = static_cast<int>(state->client->lastError());
        return false;
    }

    try {
        state->trace = TraceWriter::fromEnvironment();
    } catch (...) {
        state->trace.reset(); // without memory the context goes untraced
    }
    if (state->trace) {
        if (haveProxy)
            state->trace->addSecret(soap->proxy_userid, soap->proxy_passwd);
        // proxy + 7: the proxy text without its "http://".
        state->trace->sessionOpened(
            haveProxy, haveProxy ? proxy + 7 : "",
            haveProxy && soap->proxy_userid != nullptr && *soap->proxy_userid != '\0',
            haveProxy && soap->proxy_passwd != nullptr && *soap->proxy_passwd != '\0',
            soap->connect_timeout);
        state->client->setTraceSink(state->sessionHandle, state->trace.get());
    }

    if (haveProxy) {
        if (soap->proxy_userid != nullptr)
            state->client->setOption(state->sessionHandle, inet::kOptionProxyUsername,
                                     soap->proxy_userid,
                                     static_cast<std::uint32_t>(std::strlen(soap->proxy_userid)));
        if (soap->proxy_passwd != nullptr)
            state->client->setOption(state->sessionHandle, inet::kOptionProxyPassword,
                                     soap->proxy_passwd,
                                     static_cast<std::uint32_t>(std::strlen(soap->proxy_passwd)));
    }

    setTimeout(state, inet::kOptionConnectTimeout, soap->connect_timeout);
    setTimeout(state, inet::kOptionReceiveTimeout,
               soap->transfer_timeout != 0 ? soap->transfer_timeout : soap->recv_timeout);
    setTimeout(state, inet::kOptionSendTimeout,
               soap->transfer_timeout != 0 ? soap->transfer_timeout : soap->send_timeout);

    state->client->setStatusCallback(state->sessionHandle, statusHandler);

    soap->fopen = openHook;
    soap->fposthdr = headerHook;
    soap->fsend = sendHook;
    soap->frecv = recvHook;
    soap->fclose = closeHook;
    if (soap->fseterror != setErrorText) {
        state->previousSetError = soap->fseterror;
        soap->fseterror = setErrorText;
    }
    return true;
}

void deleteHook(struct soap *soap, struct soap_plugin *plugin) {
    TransportState *state = static_cast<TransportState *>(plugin->data);
    if (state == nullptr)
        return;
    state->disconnected = 1;
    checkConnection(soap, state);
    if (state->trace)
        state->trace->answerEnds();
    // What the check could not close (the slot no longer named the request) goes first, so
    // that nothing is closed again with the session.
    closeObject(state, state->requestHandle);
    closeObject(state, state->serverConnection);
    closeObject(state, state->sessionHandle);
    dropMessage(state);
    delete state;
    plugin->data = nullptr;
}

int createState(struct soap *soap, struct soap_plugin *plugin, std::shared_ptr<Client> client,
                std::uint32_t requestFlags) {
    TransportState *state = new (std::nothrow) TransportState;
    if (state == nullptr)
        return SOAP_EOM;
    state->client = std::move(client);
    if (state->client == nullptr || !setUpSession(soap, state, requestFlags)) {
        delete state;
        return SOAP_EOM;
    }
    plugin->data = state;
    return SOAP_OK;
}

int copyHook(struct soap *copy, struct soap_plugin *destination, struct soap_plugin *source) {
    const TransportState *from = static_cast<const TransportState *>(source->data);
    destination->data = nullptr;
    if (from == nullptr)
        return SOAP_EOM;
    return createState(copy, destination, from->client, from->requestFlags);
}

int registerPlugin(struct soap *soap, struct soap_plugin *plugin, void *argument) {
    Registration *registration = static_cast<Registration *>(argument);
    plugin->id = kPluginId;
    plugin->fcopy = copyHook;
    plugin->fdelete = deleteHook;
    return createState(soap, plugin, registration->client, registration->requestFlags);
}

} // namespace

TransportState *findState(struct soap *soap) {
    return static_cast<TransportState *>(soap_lookup_plugin(soap, kPluginId));
}

namespace {

bool isHexDigit(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// An IPv6 address, possibly with an IPv4 tail ("::ffff:127.0.0.1").
bool isIpv6Text(const char *text, std::size_t length) {
    if (length < 2)
        return false;
    for (std::size_t i = 0; i < length; ++i)
        if (!isHexDigit(text[i]) && text[i] != ':' && text[i] != '.')
            return false;
    return std::memchr(text, ':', length) != nullptr;
}

// A registered name or IPv4 address: unreserved characters, percent-escapes and sub-delimiters.
bool isRegName(const char *text, std::size_t length) {
    if (length == 0)
        return false;
    for (std::size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (std::isalnum(static_cast<unsigned char>(c)) || std::strchr("-._~!$&'()*+,;=", c))
            continue;
        if (c == '%' && i + 2 < length && isHexDigit(text[i + 1]) && isHexDigit(text[i + 2])) {
            i += 2;
            continue;
        }
        return false;
    }
    return true;
}

} // namespace

bool hostHeaderFor(const UrlParts &parts, char *out, std::size_t size) {
    if (size == 0)
        return false;
    out[0] = '\0';
    // Some clients keep the brackets of an IPv6 literal.
    const HostText text = hostText(parts.host);
    if (!text.written)
        return false;
    const char *host = text.bare.data();
    std::size_t length = text.bare.size();
    const bool literal = text.ipv6;
    if (literal) {
        // A zone ("%25eth0", "%eth0") names an interface of this machine and is not sent.
        const char *zone = static_cast<const char *>(std::memchr(host, '%', length));
        if (zone != nullptr)
            length = static_cast<std::size_t>(zone - host);
        if (!isIpv6Text(host, length))
            return false;
    } else if (!isRegName(host, length)) {
        return false;
    }
    const bool defaultPort =
        (parts.scheme == inet::kSchemeHttps && parts.port == inet::kDefaultHttpsPort) ||
        (parts.scheme != inet::kSchemeHttps && parts.port == inet::kDefaultHttpPort);
    // Put together without the printf engine: this runs for every call.
    char port[8];
    std::size_t portLength = 0;
    if (!defaultPort) {
        port[0] = ':';
        portLength = static_cast<std::size_t>(
            std::to_chars(port + 1, port + sizeof(port), parts.port).ptr - port);
    }
    const std::size_t brackets = literal ? 2 : 0;
    if (brackets + length + portLength >= size)
        return false;
    char *p = out;
    if (literal)
        *p++ = '[';
    std::memcpy(p, host, length);
    p += length;
    if (literal)
        *p++ = ']';
    std::memcpy(p, port, portLength);
    p[portLength] = '\0';
    return true;
}

bool checkConnection(struct soap *soap, TransportState *state) {
    if ((state->disconnected || state->serverConnection == nullptr) &&
        slotRequest(soap, state) != nullptr) {
        closeObject(state, state->requestHandle);
        soap->socket = SOAP_INVALID_SOCKET;
    }
    if (soap->socket == SOAP_INVALID_SOCKET && state->serverConnection != nullptr) {
        // The slot was given up (by the runtime, too): the request under it goes with the
        // connection.
        closeObject(state, state->requestHandle);
        closeObject(state, state->serverConnection);
    }
    state->disconnected = 0;
    if (soap->socket == SOAP_INVALID_SOCKET)
        dropMessage(state);
    return state->serverConnection != nullptr;
}

SOAP_SOCKET openHook(struct soap *soap, const char *endpoint, const char *host, int port) {
    soap->error = SOAP_OK;
    // The runtime's liveness poll of the previous request's slot may just have failed (on
    // Windows, select() records "select failed in soap_poll()"): its fault texts and error
    // number are no part of this call and must not stand for a later failure of it. The
    // fault record is the runtime's managed memory, released with the call's other data.
    soap->fault = nullptr;
    soap->errnum = 0;
    TransportState *state = findState(soap);
    if (state == nullptr) {
        soap->errnum = static_cast<int>(inet::kErrorInternalError);
        soap->error = SOAP_TCP_ERROR;
        return SOAP_INVALID_SOCKET;
    }
    Client &client = *state->client;

    forgetAnswer(state);
    if (state->trace)
        state->trace->operationBegins(verbFor(soap->status), endpoint);
    state->hostHeader[0] = '\0';
    if (state->operationSeconds != 0)
        state->operationDeadline =
            std::chrono::steady_clock::now() + std::chrono::seconds(state->operationSeconds);

    // The runtime hands over one part of a text with a space inside; a text with blanks
    // anywhere is refused before any traffic, whichever part this is.
    state->endpointBlanks = blanksIn(state->endpointText);
    if (state->endpointBlanks == Blanks::None)
        state->endpointBlanks = blanksIn(endpoint);
    UrlParts parts;
    const bool refused = endpoint == nullptr || state->endpointBlanks != Blanks::None;
    if (refused || !client.crackUrl(endpoint, parts)) {
        soap->errnum = static_cast<int>(refused ? inet::kErrorInvalidUrl : client.lastError());
        soap->error = SOAP_TCP_ERROR;
        return SOAP_INVALID_SOCKET;
    }
    // A host that cannot be named in a Host header is no URL to send to.
    if (!hostHeaderFor(parts, state->hostHeader, sizeof(state->hostHeader))) {
        soap->errnum = static_cast<int>(inet::kErrorInvalidUrl);
        soap->error = SOAP_TCP_ERROR;
        return SOAP_INVALID_SOCKET;
    }

    const ContextValue context = reinterpret_cast<ContextValue>(soap);
    Handle connection = client.connect(state->sessionHandle, parts.host, parts.port, "", "",
                                       inet::kServiceHttp, 0, context);
    if (connection == nullptr) {
        soap->errnum = static_cast<int>(client.lastError());
        soap->error = SOAP_TCP_ERROR;
        return SOAP_INVALID_SOCKET;
    }

    std::uint32_t flags = state->requestFlags;
    if (soap->omode & SOAP_IO_KEEPALIVE)
        flags |= inet::kFlagKeepConnection;
    if (parts.scheme == inet::kSchemeHttps)
        flags |= inet::kFlagSecure;

    const char *verb = verbFor(soap->status);
    const char *object = parts.path;
    char connectObject[kMaxShortText + 1] = {};
    if (soap->status == kCommandConnect) {
        std::snprintf(connectObject, sizeof(connectObject), "%s",
                      authority(host != nullptr ? host : "", port).c_str());
        object = connectObject;
    }

    Handle request = client.openRequest(connection, verb, object, kHttpVersion, nullptr, nullptr,
                                        flags, context);
    if (request == nullptr) {
        soap->errnum = static_cast<int>(client.lastError());
        client.closeHandle(connection);
        soap->error = SOAP_HTTP_ERROR;
        return SOAP_INVALID_SOCKET;
    }
    OperationBounds bounds;
    if (state->operationSeconds != 0)
        bounds.deadline = state->operationDeadline;
    bounds.maxAnswerBytes = soap->recv_maxlength;
    client.setOperationBounds(request, bounds);
    state->serverConnection = connection;
    state->requestHandle = request;
    return kRequestSlot;
}

int headerHook(struct soap *soap, const char *name, const char *value) {
    soap->error = SOAP_OK;
    TransportState *state = findState(soap);
    if (state == nullptr || !checkConnection(soap, state))
        return SOAP_EOF;
    if (name == nullptr)
        return SOAP_OK; // end of the header block
    if (value == nullptr) {
        // The request line starts a new message; the client writes its own. A body left
        // over from an unfinished message is dropped with its buffer.
        dropMessage(state);
        forgetAnswer(state);
        state->expectChunkSize = chunkedOutput(soap);
        state->chunkedPosted = false;
        state->messageSent = false;
        return SOAP_OK;
    }
    if (std::strcmp(name, "Content-Length") == 0)
        state->expectedLength = decimalLength(value);
    if (std::strcmp(name, "Transfer-Encoding") == 0 && std::strcmp(value, "chunked") == 0)
        state->chunkedPosted = true;
    // The request goes where the client's split of the URL says; the Host header names that.
    if (std::strcmp(name, "Host") == 0 && state->hostHeader[0] != '\0')
        value = state->hostHeader;

    // "Name: value\r\n", put together by hand: this runs for every header of every message.
    char line[kMaxHeaderLine + 1];
    const std::size_t nameLength = std::strlen(name);
    const std::size_t valueLength = std::strlen(value);
    const std::size_t length = nameLength + 2 + valueLength + 2;
    if (length > kMaxHeaderLine)
        return SOAP_EOM;
    std::memcpy(line, name, nameLength);
    std::memcpy(line + nameLength, ": ", 2);
    std::memcpy(line + nameLength + 2, value, valueLength);
    std::memcpy(line + nameLength + 2 + valueLength, "\r\n", 2);
    line[length] = '\0';
    Handle request = slotRequest(soap, state);
    if (request == nullptr)
        return SOAP_EOF;
    if (state->trace)
        state->trace->postedHeader(name, value);
    // A header that the client already placed on the request wins.
    state->client->addRequestHeaders(request, line, static_cast<std::uint32_t>(length),
                                     inet::kAddReqFlagAddIfNew);
    return SOAP_OK;
}

int sendHook(struct soap *soap, const char *piece, std::size_t n) {
    TransportState *state = findState(soap);
    if (state == nullptr)
        return SOAP_EOF;
    // A zero-length piece is an empty body only for a plain message that has not been sent.
    // The runtime also flushes an empty buffer at other moments: its (here empty) header buffer
    // before the first chunk, between chunks, and after a body that ended on a full buffer;
    // none of these is a message of its own.
    // After the send nothing more goes out, and the answer stays readable from its request
    // even when the client has reported the connection closed meanwhile (a "Connection:
    // close" answer read during the send), so such a flush checks nothing.
    if (n == 0 && state->messageSent)
        return SOAP_OK;
    if (n == 0 && state->chunkedPosted)
        return checkConnection(soap, state) ? SOAP_OK : SOAP_EOF;
    if (n == 0)
        state->expectedLength = 0;
    if (!checkConnection(soap, state))
        return SOAP_EOF;
    Handle request = slotRequest(soap, state);
    if (request == nullptr)
        return SOAP_EOF;

    const bool chunked = chunkedNow(soap);
    if (state->sendBuffer == nullptr) {
        if (chunked) {
            std::uint64_t size = 0;
            std::size_t digits = 0;
            chunkSize(std::string_view(piece, n), size, digits);
            state->expectedLength = n + 16 + size;
        } else if (n == state->expectedLength) {
            state->sendBuffer = piece; // the whole body: sent from the runtime's bytes
            state->bufferedLength = n;
        }
    }
    if (state->sendBuffer != piece) {
        const std::uint64_t needed = state->bufferedLength + n;
        if ((state->sendBuffer == nullptr || needed > state->ownCapacity) &&
            !reserve(state, needed)) {
            dropMessage(state);
            return SOAP_EOM;
        }
        if (n != 0)
            std::memcpy(state->ownBuffer + state->bufferedLength, piece, n);
        state->bufferedLength = needed;
        // The closing chunk "\r\n0\r\n\r\n" ends the message.
        if (chunked && state->expectChunkSize && n >= 4 && piece[2] == '0' &&
            !std::isalnum(static_cast<unsigned char>(piece[3])))
            state->expectedLength = state->bufferedLength;
    }
    if (state->bufferedLength < state->expectedLength) {
        state->expectChunkSize = chunked && !state->expectChunkSize;
        return SOAP_OK;
    }

    const int result = sendMessage(soap, state, request);
    dropMessage(state);
    state->messageSent = true;
    return result;
}

namespace {

// States of the scan for markup declarations, one byte of the transport state.
enum MarkupScan : std::uint8_t {
    kText,         // character data or inside a tag
    kOpen,         // after "<" (the runtime skips blanks here)
    kBang,         // after "<!"
    kBangDash,     // after "<!-"
    kComment,      // inside "<!-- ... -->"
    kCommentDash,  // a "-" inside a comment
    kCommentDash2, // "--" inside a comment
    kCData,        // inside "<![ ... ]]>" (the runtime takes any "<![" as a CDATA start)
    kCDataBracket, // a "]" inside CDATA
    kCDataBracket2,
    kPi,         // inside "<? ... ?>"
    kPiQuestion, // a "?" inside a processing instruction
};

bool isXmlBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The next byte of interest for a state that waits for one character; n when there is none.
std::size_t skipTo(const char *bytes, std::size_t i, std::size_t n, char c) {
    const void *at = std::memchr(bytes + i, c, n - i);
    return at != nullptr ? static_cast<std::size_t>(static_cast<const char *>(at) - bytes) : n;
}

} // namespace

bool holdsMarkupDeclaration(std::uint8_t &state, const char *bytes, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        switch (state) {
        case kText:
            i = skipTo(bytes, i, n, '<');
            if (i < n)
                state = kOpen;
            break;
        case kOpen:
            if (bytes[i] == '!')
                state = kBang;
            else if (bytes[i] == '?')
                state = kPi;
            else if (!isXmlBlank(bytes[i]))
                state = kText;
            break;
        case kBang:
            if (bytes[i] == '-')
                state = kBangDash;
            else if (bytes[i] == '[')
                state = kCData;
            else
                return true;
            break;
        case kBangDash:
            if (bytes[i] != '-')
                return true;
            state = kComment;
            break;
        case kComment:
            i = skipTo(bytes, i, n, '-');
            if (i < n)
                state = kCommentDash;
            break;
        case kCommentDash:
            state = bytes[i] == '-' ? kCommentDash2 : kComment;
            break;
        case kCommentDash2:
            state = bytes[i] == '>' ? kText : bytes[i] == '-' ? kCommentDash2 : kComment;
            break;
        case kCData:
            i = skipTo(bytes, i, n, ']');
            if (i < n)
                state = kCDataBracket;
            break;
        case kCDataBracket:
            state = bytes[i] == ']' ? kCDataBracket2 : kCData;
            break;
        case kCDataBracket2:
            state = bytes[i] == '>' ? kText : bytes[i] == ']' ? kCDataBracket2 : kCData;
            break;
        case kPi:
            i = skipTo(bytes, i, n, '?');
            if (i < n)
                state = kPiQuestion;
            break;
        case kPiQuestion:
            state = bytes[i] == '>' ? kText : bytes[i] == '?' ? kPiQuestion : kPi;
            break;
        default:
            state = kText;
            break;
        }
    }
    return false;
}

// Why an answer's body is refused when it holds a markup declaration.
constexpr const char kDeclarationRefused[] =
    "a document type declaration (DOCTYPE) or another markup declaration, which a SOAP message "
    "must not carry";

// The text starts, after blanks, with an XML declaration ("<?xml").
bool xmlDocument(const char *text, std::size_t length) {
    std::size_t i = 0;
    while (i < length && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n'))
        ++i;
    return length - i >= 5 && std::memcmp(text + i, "<?xml", 5) == 0;
}

std::size_t recvHook(struct soap *soap, char *buffer, std::size_t capacity) {
    TransportState *state = findState(soap);
    Handle request = state != nullptr ? slotRequest(soap, state) : nullptr;
    if (request == nullptr) {
        soap->errnum = static_cast<int>(inet::kErrorInvalidHandle);
        return 0;
    }
    // An answer that a bound ended stays ended: the runtime sees the end of its input.
    if (!state->boundFailure.empty())
        return 0;
    // The runtime's own bound on a message's size, checked here first so that the failure can
    // say so: a known length above it fails before anything is read, a body that grows past it
    // as soon as it does.
    const std::uint64_t limit = soap->recv_maxlength;
    if (!state->answerLengthAsked) {
        queryAnswerLength(state, request);
        if (limit != 0 && state->answerLengthKnown && state->answerLength > limit) {
            state->boundFailure = "The answer announces " + std::to_string(state->answerLength) +
                                  " bytes (Content-Length), more than the bound of " +
                                  sizeText(limit) +
                                  " on an answer's size (MaxAnswerSize); none of it was read";
            return 0;
        }
    }
    std::size_t total = 0;
    while (total < capacity) {
        // Past the deadline the client still gets the read: one that keeps the operation's
        // bounds fails it at once and tells what it holds; one that hands bytes over ends here
        // after them.
        const bool late = pastDeadline(state);
        std::size_t rest = capacity - total;
        // One byte past the bound is enough to see it crossed.
        if (limit != 0) {
            const std::uint64_t room = limit - std::min(limit, state->answerReceived + total) + 1;
            rest = static_cast<std::size_t>(std::min<std::uint64_t>(rest, room));
        }
        const std::uint32_t wanted = rest > std::numeric_limits<std::uint32_t>::max()
                                         ? std::numeric_limits<std::uint32_t>::max()
                                         : static_cast<std::uint32_t>(rest);
        std::uint32_t read = 0;
        if (!state->client->readFile(request, buffer + total, wanted, &read)) {
            const std::uint32_t code = state->client->lastError();
            soap->errnum = static_cast<int>(code);
            noteFailure(state, request);
            const std::uint64_t arrived = state->answerReceived + total;
            if (failedOnBound(soap, state, code, arrived)) {
                state->answerReceived = arrived;
                return 0;
            }
            break;
        }
        total += read;
        if (late) {
            state->answerReceived += total;
            failOnTime(soap, state, nullptr, state->answerReceived);
            return 0;
        }
        if (read == 0)
            break;
        if (limit != 0 && state->answerReceived + total > limit) {
            state->boundFailure = boundSizeText(sizeText(limit), nullptr);
            state->answerReceived += total;
            return 0;
        }
    }
    const bool errorStatus = state->answerStatus != 0 && !successStatus(state->answerStatus);
    if (holdsMarkupDeclaration(state->markupState, buffer, total)) {
        soap->errnum = static_cast<int>(inet::kErrorHttpInvalidServerResponse);
        state->answerReceived += total;
        if (!errorStatus) {
            state->boundFailure = std::string("The answer holds ") + kDeclarationRefused;
            return 0;
        }
        // An error answer fails the call anyway: its detail shows the status, and the runtime
        // reads nothing of it, so that no fault it holds is taken from a declaration's
        // entities. A page (whose HTML often starts with a declaration) is shown by the start
        // of its text; an XML message is refused as such, as its text would show the
        // declaration only.
        noteBody(state, request, buffer, total);
        if (xmlDocument(state->answerStart, state->answerStartLength))
            state->boundFailure =
                answerHead(soap, state) + "; its body was refused: it holds " + kDeclarationRefused;
        else
            state->boundFailure = answerDetail(soap, state);
        return 0;
    }
    state->answerReceived += total;
    soap->length += total;
    noteBody(state, request, buffer, total);
    if (state->trace) {
        state->trace->answerBytes(buffer, total);
        if (total == 0)
            state->trace->answerEnds();
    }
    return total;
}

int closeHook(struct soap *soap) {
    TransportState *state = findState(soap);
    if (state != nullptr && state->trace)
        state->trace->answerEnds();
    if (state != nullptr) {
        state->disconnected = 1;
        checkConnection(soap, state);
    }
    return SOAP_OK;
}

// The address a connected notice names, for the trace (a client that gives one gives it as a
// terminated text).
void traceConnected(ContextValue context, const void *info, std::uint32_t infoLength) {
    TransportState *state = findState(reinterpret_cast<struct soap *>(context));
    if (state == nullptr || !state->trace || info == nullptr || infoLength == 0 || infoLength > 256)
        return;
    const char *text = static_cast<const char *>(info);
    const std::size_t length = strnlen(text, infoLength);
    if (length != 0 && length < infoLength)
        state->trace->connectedTo(std::string_view(text, length), false);
}

void statusHandler(Handle, ContextValue context, std::uint32_t status, void *info,
                   std::uint32_t infoLength) {
    if (status == inet::kStatusConnectedToServer && context != 0)
        traceConnected(context, info, infoLength);
    if (status != inet::kStatusConnectionClosed || context == 0)
        return;
    TransportState *state = findState(reinterpret_cast<struct soap *>(context));
    if (state != nullptr && state->serverConnection != nullptr)
        state->disconnected = 1;
}

int registerTransport(struct soap *soap, std::shared_ptr<Client> client,
                      unsigned long requestFlags) {
    if (soap == nullptr)
        return SOAP_EOM;
    Registration registration{std::move(client), static_cast<std::uint32_t>(requestFlags)};
    return soap_register_plugin_arg(soap, registerPlugin, &registration);
}

void useEndpoint(struct soap *soap, const char *uri) {
    if (TransportState *state = soap != nullptr ? findState(soap) : nullptr)
        state->endpointText = uri;
}

void useOperationTimeLimit(struct soap *soap, std::uint32_t seconds) {
    if (TransportState *state = soap != nullptr ? findState(soap) : nullptr)
        state->operationSeconds = seconds;
}

bool operationDeadline(struct soap *soap, std::chrono::steady_clock::time_point &deadline,
                       std::uint32_t &seconds) {
    TransportState *state = soap != nullptr ? findState(soap) : nullptr;
    if (state == nullptr || state->operationSeconds == 0)
        return false;
    deadline = state->operationDeadline;
    seconds = state->operationSeconds;
    return true;
}

int registerTransport(struct soap *soap, unsigned long requestFlags) {
    std::shared_ptr<Client> client;
    try {
        client = makePlatformClient();
    } catch (...) {
        client.reset();
    }
    return registerTransport(soap, std::move(client), requestFlags);
}

std::string outOfMemoryDetail(struct soap *soap) {
    FailureFacts where;
    bool reading = false;
    std::uint64_t bodyBytes = 0;
    if (const TransportState *state = findState(soap)) {
        reading = state->answerStatus != 0;
        bodyBytes = state->answerReceived;
        where.phase = reading ? FailureFacts::Phase::Reading : FailureFacts::Phase::Sending;
        where.server = state->hostHeader;
    }
    const zel::account::Figures held = zel::account::figures(soap);
    return outOfMemoryText(where, reading, bodyBytes, held.heldAtShortage, held.askedAtShortage);
}

} // namespace zel::transport
