// The diagnosis of the way to a service: what the client of this build does before the first
// request of an exchange (the proxy it takes, name resolution, the TCP connect, the proxy's
// answer to the credentials, the tunnel, the TLS handshake), one step at a time and through the
// client's own set-up, reporting what the client did. Each client folder implements diagnose().
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "transport/client_options.h"
#include "transport/proxy_decision.h"

namespace zel::transport::diagnosis {

enum class Outcome {
    kOk,
    kFailed,
    kNotUsed,      // the step does not apply (no proxy, plain HTTP)
    kNotReached,   // an earlier step failed
    kNotAvailable, // the platform cannot show the step; the summary says why
};

struct Step {
    Outcome outcome = Outcome::kNotReached;
    double milliseconds = -1;         // < 0: no time to show
    std::string summary;              // one line: what the client did, or the failure
    std::vector<std::string> details; // further lines (certificate fields, ...)
    std::string nextStep;             // for a failure: what to do next, one line
};

// The steps diagnose() reports, in their order.
enum StepIndex { kProxyInUse, kResolution, kTcpConnect, kProxyAuthentication, kProxyTunnel, kTls };
constexpr int kStepCount = 6;

// The proxy of a target description's ProxyDetails, as the runtime hands it to the transport.
struct ExplicitProxy {
    std::string host; // as written (an IPv6 literal with or without brackets)
    int port = 0;
    bool hasUser = false, hasPassword = false;
    std::string user, password;
};

struct Input {
    std::string uri; // an endpoint without blanks that splits by the transport's rules
    bool hasProxy = false;
    ExplicitProxy proxy;
    // The connect time-out the transport gives the client; unset: the client's default.
    bool connectTimeoutSet = false;
    std::uint32_t connectTimeoutMs = 0;
    ClientOptions options; // the client's options (trust anchors)
    // Called before a step that may wait long, with the longest wait in milliseconds.
    std::function<void(StepIndex step, std::uint32_t upToMs)> beforeWait;
};

struct Result {
    Step steps[kStepCount];
    // What the client used: the connect time-out, and the proxy ("" when it went direct, else
    // its host and port as "host:port").
    std::uint32_t connectTimeoutMs = 0;
    bool proxyKnown = false; // false: the client cannot tell (the platform hides it)
    std::string proxyAuthority;
    // Where the proxy choice came from, and what was passed over (Source::Unknown: the client
    // cannot tell).
    ProxyDecision proxyDecision;
};

// Runs the steps in order and stops at the first failing one; the steps after it stay
// kNotReached. Texts may hold a password (the client's own error texts); the caller redacts.
Result diagnose(const Input &input);

} // namespace zel::transport::diagnosis
