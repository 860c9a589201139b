// The part of a fault detail that says where a connection-level failure happened: the phase,
// the peer (server or proxy), the system's error and which time-out expired, from what the
// client could tell (Client::failureFacts). One wording for every client.
#include <algorithm>
#include <cstdio>
#include <string>

#include "transport/plugin_internal.h"

namespace zel::transport {

namespace {

// Whole seconds are shown without a fraction, others rounded to one decimal: 60000 gives "60 s",
// 1540 gives "1.5 s", and 0 gives "0 s".
std::string seconds(std::uint32_t ms) {
    char buf[32];
    if (ms % 1000 == 0)
        std::snprintf(buf, sizeof(buf), "%u s", static_cast<unsigned>(ms / 1000));
    else
        std::snprintf(buf, sizeof(buf), "%.1f s", static_cast<double>(ms) / 1000.0);
    return buf;
}

// Names the one host the failure is blamed on. An empty proxy name means that only its origin, the
// system's settings, can be told; maybeProxy counts only when the failure was not placed at the
// proxy. Names pass through xmlText() because the result ends up in a fault detail.
std::string peerName(const FailureFacts &f) {
    if (f.atProxy)
        return f.proxy.empty() ? "the proxy of the system's settings"
                               : "the proxy " + xmlText(f.proxy, 300);
    std::string out = "the server";
    if (!f.server.empty())
        out += " " + xmlText(f.server, 300);
    if (f.maybeProxy)
        out += " (or a proxy of the system's settings)";
    return out;
}

} // namespace

std::string failureText(const FailureFacts &f) {
    using Phase = FailureFacts::Phase;
    using Timeout = FailureFacts::Timeout;
    std::string out;
    const std::string peer = peerName(f);
    switch (f.phase) {
    case Phase::Unknown:
        break;
    case Phase::Resolving:
        out = "resolving " + peer;
        break;
    case Phase::Connecting:
        out = "connecting to " + peer;
        break;
    case Phase::Tls:
        out = "in the TLS handshake with " + peer;
        break;
    case Phase::Tunnel:
        out = "opening a tunnel through " + peer;
        break;
    case Phase::Sending:
        out = "sending the request to " + peer;
        break;
    case Phase::Waiting:
        out = "waiting for the answer of " + peer;
        break;
    case Phase::Reading:
        out = "reading the answer of " + peer;
        break;
    }
    const bool pastTheProxy = f.phase != Phase::Resolving && f.phase != Phase::Connecting;
    if (!out.empty() && f.atProxy && !f.server.empty() && pastTheProxy)
        out += " to the server " + xmlText(f.server, 300);
    else if (!out.empty() && !f.atProxy && !f.proxy.empty() && pastTheProxy)
        out += " through the proxy " + xmlText(f.proxy, 300);
    std::string why;
    switch (f.timeout) {
    case Timeout::None:
        break;
    case Timeout::Connect:
        why = "the connect time-out of " + seconds(f.timeoutMs) + " expired";
        break;
    case Timeout::Send:
        why = "no byte could be sent within the send time-out of " + seconds(f.timeoutMs);
        break;
    case Timeout::Receive:
        why = "no byte arrived within the receive time-out of " + seconds(f.timeoutMs);
        break;
    case Timeout::Head:
        why = "no complete head of the answer arrived within " + seconds(f.timeoutMs);
        break;
    case Timeout::MinimumRate:
        why = "fewer than " + std::to_string(f.rateBytesPerSecond) + " bytes a second over " +
              seconds(f.timeoutMs);
        break;
    }
    if (f.givenUpLimit != 0) {
        if (!why.empty())
            why += ", ";
        why += "no call starts while " + std::to_string(f.givenUpLimit) +
               " calls given up earlier still run, the most a process keeps";
    }
    if (f.headLineLimit != 0) {
        if (!why.empty())
            why += ", ";
        why += "a line of the answer's head is longer than the client takes (" +
               std::to_string(f.headLineLimit) + " bytes)";
    }
    if (f.headLimit != 0) {
        if (!why.empty())
            why += ", ";
        why += "the answer's head lines (interim answers and trailers included) came to more "
               "than the client takes (" +
               std::to_string(f.headLimit) + " bytes)";
    }
    if (f.interimLimit != 0) {
        if (!why.empty())
            why += ", ";
        why += "the server sent more than " + std::to_string(f.interimLimit) +
               " interim answers (1xx, such as 100 Continue) before its answer";
    }
    if (!f.contentCoding.empty()) {
        if (!why.empty())
            why += ", ";
        why += "the answer is compressed (Content-Encoding: " + xmlText(f.contentCoding, 60) +
               "), which the library does not take";
    }
    if (f.systemError != 0) {
        if (!why.empty())
            why += ", ";
        why += "system error " + std::to_string(f.systemError);
        if (!f.systemText.empty())
            why += " (" + xmlText(f.systemText, 120) + ")";
    }
    // The bound texts (boundTimeText, boundSizeText) say how much had arrived.
    if (!f.deadline && !f.answerSize && (f.bytesAnnounced != 0 || f.bytesRead != 0)) {
        if (!why.empty())
            why += ", ";
        why += std::to_string(f.bytesRead) + " of " +
               (f.bytesAnnounced != 0 ? std::to_string(f.bytesAnnounced) + " announced"
                                      : std::string("the")) +
               " bytes of the body arrived";
    }
    if (out.empty())
        return why.empty() ? std::string() : ": " + why;
    return " while " + (why.empty() ? out : out + ": " + why);
}

namespace {

// Where a bound ended the operation, from the client's facts: " while waiting for the answer
// of the server 127.0.0.1:8080", or empty.
std::string boundPlace(const FailureFacts *facts) {
    if (facts == nullptr)
        return std::string();
    FailureFacts place;
    place.phase = facts->phase;
    place.server = facts->server;
    place.proxy = facts->proxy;
    place.atProxy = facts->atProxy;
    place.maybeProxy = facts->maybeProxy;
    return failureText(place);
}

} // namespace

std::string boundTimeText(std::uint32_t seconds, const FailureFacts *facts, bool headArrived,
                          std::uint64_t bodyBytes) {
    std::string out = "The operation took longer than the bound of " + std::to_string(seconds) +
                      " s on one operation (OperationTimeout)" + boundPlace(facts) + "; ";
    std::uint64_t headBytes = 0;
    if (facts != nullptr) {
        headArrived = headArrived || facts->headComplete;
        bodyBytes = std::max(bodyBytes, facts->bytesRead);
        headBytes = facts->answerBytes;
    }
    if (headArrived)
        out += "the answer's head and " + std::to_string(bodyBytes) +
               (bodyBytes == 1 ? " byte" : " bytes") + " of its body had arrived";
    else if (headBytes != 0)
        out += std::to_string(headBytes) + (headBytes == 1 ? " byte" : " bytes") +
               " of the answer's head had arrived";
    else
        out += "no byte of the answer had arrived";
    return out;
}

std::string boundSizeText(const std::string &bound, const FailureFacts *facts) {
    std::string out = "The answer grew past the bound of " + bound +
                      " on an answer's size (MaxAnswerSize)" + boundPlace(facts);
    if (facts != nullptr && facts->answerBytes != 0)
        out += "; " + std::to_string(facts->answerBytes) +
               " bytes had come (head lines, interim answers and trailers counted with the body)";
    return out;
}

std::string outOfMemoryText(const FailureFacts &where, bool reading, std::uint64_t bodyBytes,
                            std::uint64_t heldBytes, std::uint64_t askedBytes) {
    std::string out = "The system ran out of memory" + failureText(where);
    if (reading)
        out += "; " + std::to_string(bodyBytes) + (bodyBytes == 1 ? " byte" : " bytes") +
               " of the answer's body had arrived";
    out +=
        "; the operation held " + std::to_string(heldBytes) + (heldBytes == 1 ? " byte" : " bytes");
    if (askedBytes != 0)
        out += " and asked for " + std::to_string(askedBytes) + " more";
    return out;
}

} // namespace zel::transport
