// The proxy decision of a client session: which proxies its requests take, where that choice
// came from, and which other sources were passed over and why. A client fills it once per
// session; `check` and the trace read it (Client::proxyDecision, diagnosis::Result).
#pragma once

#include <string>
#include <vector>

namespace zel::transport {

struct ProxyDecision {
    enum class Source {
        Unknown,     // not decided yet, or the client cannot tell (the platform decides)
        Target,      // the target description's ProxyDetails
        Environment, // the proxy variables (libcurl's rules)
        Desktop,     // the desktop's manual settings
        Pac,         // an automatic-configuration script (PAC) at a URL
        Wpad,        // a PAC found by discovery (WPAD)
        None,        // the system's settings name no proxy
        Failed,      // the look-up failed; the requests go direct
    };
    Source source = Source::Unknown;
    // In words: "GNOME settings", "PAC http://127.0.0.1:8081/proxy.pac", "https_proxy".
    std::string sourceText;
    // The PAC's answer as it gave it ("PROXY 127.0.0.1:3128; DIRECT"), when one ran.
    std::string pacAnswer;
    // The proxies in the order they are tried on a failed connect: "http://host:port", or
    // "DIRECT". Empty: direct.
    std::vector<std::string> proxies;
    // The hosts that the settings reach directly, as the system's proxy library read them.
    std::string ignoreHosts;
    // Entries of the answer that are not used, and why ("socks5://h:1080: ...").
    std::vector<std::string> skipped;
    // Sources that were passed over, and why ("HTTP_PROXY is set but not read: ...").
    std::vector<std::string> ignored;
    // With Source::Failed: why the look-up failed.
    std::string failure;
    double lookupMs = -1; // how long the look-up took (< 0: none was made)
};

} // namespace zel::transport
