// The HTTP transport plug-in of the SOAP runtime.
#pragma once

struct soap;

namespace zel::transport {

// Registers the transport on a runtime context (plug-in id "wininet-2.3") with
// the given extra request flags, opening its client session from the context's
// proxy and time-out settings. Returns the runtime's registration result.
int registerTransport(struct soap *soap, unsigned long requestFlags = 0);

} // namespace zel::transport
