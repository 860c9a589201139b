// The network steps of `zelcomms check`: what the platform's HTTP client does
// before the first request of an exchange (proxy choice, name resolution, TCP
// connect, proxy authentication and tunnel, TLS handshake), one step at a time.
//
// One implementation is built per platform: check_probe_curl.cpp runs the
// steps with libcurl as the library's Linux client does;
// check_probe_unavailable.cpp reports them as not available.
#ifndef ZELCOMMS_TOOLS_CHECK_PROBE_H
#define ZELCOMMS_TOOLS_CHECK_PROBE_H

#include <cstdint>
#include <string>
#include <vector>

#include "transport/client_options.h"

namespace zelcli::check {

enum class Outcome {
    kOk,
    kFailed,
    kNotUsed,      // the step does not apply (no proxy, plain HTTP)
    kNotReached,   // an earlier step failed
    kNotAvailable, // this platform's build cannot run the step
};

struct StepResult {
    Outcome outcome = Outcome::kNotReached;
    double milliseconds = -1;         // < 0: no time to show
    std::string summary;              // one line: what was found, or the failure
    std::vector<std::string> details; // further lines (certificate fields, ...)
};

// The service endpoint, split from the target's URI.
struct Endpoint {
    bool secure = false; // https
    std::string host;    // without brackets for an IPv6 literal
    std::uint16_t port = 0;
    std::string uri; // the URI as the library uses it
};

// How the HTTP client reaches the endpoint.
struct ProxyChoice {
    enum class Source {
        kNone,        // direct
        kExplicit,    // ProxyDetails of the target description
        kEnvironment, // a proxy variable of the environment
        kSystem,      // the system's settings, which this platform's build cannot inspect
    };
    Source source = Source::kNone;
    std::string variable; // kEnvironment: the variable's name
    std::string url;      // what the client is given as the proxy (may hold credentials)
    std::string shownUrl; // the same with any password replaced by "***"
    std::string scheme;   // "http", "https", "socks5", ...
    std::string host;     // without brackets
    std::uint16_t port = 0;
    std::string user; // empty: none
    bool hasPassword = false;
    std::string password; // never printed
    std::string note;     // why no proxy (a no_proxy match), or a remark
    std::string problem;  // non-empty: the setting cannot be used
};

// The proxy that the client picks for an endpoint when the target description
// names none: on Linux, curl's proxy variables; elsewhere kSystem.
ProxyChoice systemProxyFor(const Endpoint &endpoint);

struct ProbeInput {
    Endpoint endpoint;
    ProxyChoice proxy;
    std::uint32_t connectTimeoutMs = zel::transport::kDefaultConnectTimeoutMs;
    // PEM trust anchors instead of the system's store (empty: the store, as the
    // library uses it).
    std::string trustAnchorFile;
};

struct ProbeResult {
    StepResult resolution;
    StepResult tcpConnect;
    StepResult proxyAuthentication;
    StepResult proxyTunnel;
    StepResult tlsHandshake;
};

// Runs the steps in order and stops at the first failing one; the steps after
// it stay kNotReached.
ProbeResult probeConnection(const ProbeInput &input);

} // namespace zelcli::check

#endif
