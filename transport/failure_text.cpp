// The part of a fault detail that says where a connection-level failure happened: the phase,
// the peer (server or proxy), the system's error and which time-out expired, from what the
// client could tell (Client::failureFacts). One wording for every client.
#include <cstdio>
#include <string>

#include "transport/plugin_internal.h"

namespace zel::transport {

namespace {

std::string seconds(std::uint32_t ms) {
    char buf[32];
    if (ms % 1000 == 0)
        std::snprintf(buf, sizeof(buf), "%u s", static_cast<unsigned>(ms / 1000));
    else
        std::snprintf(buf, sizeof(buf), "%.1f s", static_cast<double>(ms) / 1000.0);
    return buf;
}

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
    if (f.systemError != 0) {
        if (!why.empty())
            why += ", ";
        why += "system error " + std::to_string(f.systemError);
        if (!f.systemText.empty())
            why += " (" + xmlText(f.systemText, 120) + ")";
    }
    if (f.bytesAnnounced != 0 || f.bytesRead != 0) {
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

} // namespace zel::transport
