// The network steps of `zelcomms check` on a platform whose build has no
// probe for them: each is reported as not available, and the check goes on
// to the service's own operations through the library.
#include "tools/check_probe.h"

namespace zelcli::check {

ProxyChoice systemProxyFor(const Endpoint &) {
    ProxyChoice proxy;
    proxy.source = ProxyChoice::Source::kSystem;
    proxy.note = "the system's proxy settings (not inspected on this platform)";
    return proxy;
}

ProbeResult probeConnection(const ProbeInput &) {
    const StepResult unavailable{Outcome::kNotAvailable, -1, "not available on this platform", {}};
    return ProbeResult{unavailable, unavailable, unavailable, unavailable, unavailable};
}

} // namespace zelcli::check
