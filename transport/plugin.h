// The HTTP transport plug-in of the SOAP runtime.
#pragma once

#include <memory>

#include "transport/client.h"

struct soap;

namespace zel::transport {

// Registers the transport on a runtime context (plug-in id "wininet-2.3") with the given extra
// request flags, opening its client session from the context's proxy and time-out settings,
// over the client of this build. Returns the runtime's registration result (0, or 20 when the
// session could not be opened; the runtime then keeps its own socket transport).
int registerTransport(struct soap *soap, unsigned long requestFlags = 0);

// The same over a given client, which the transport state (and the states of copied contexts)
// share until the runtime context is torn down.
int registerTransport(struct soap *soap, std::shared_ptr<Client> client,
                      unsigned long requestFlags = 0);

// Gives the transport the context's whole endpoint text, which must live as long as the
// context. The runtime cuts a text with a space inside into a list of endpoints and hands the
// open hook one part at a time; with the whole text the transport refuses every part of a text
// that has blanks, so that no request goes to a cut-off address.
void useEndpoint(struct soap *soap, const char *uri);

} // namespace zel::transport
