// The HTTP transport plug-in of the SOAP runtime.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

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

// Bounds the whole time of each later service operation (SOAP call) of the context, from the
// connect step to the end of its answer, to the given seconds (0: no bound). An operation past it
// fails with the client's time-out code (12002) and a fault detail that names the bound. The
// bound is checked before and after every client call of the operation; one client call is held
// by the client's idle time-outs and minimum rate. The size of an answer is bounded by the
// runtime's recv_maxlength (bytes, 0: none), read by the transport at each answer: a
// Content-Length above it fails before any byte is read, a body that grows past it fails there.
void useOperationTimeLimit(struct soap *soap, std::uint32_t seconds);

// The deadline of the operation under way (set when its request is opened) and the bound it came
// from; false when the context's operations have no time bound.
bool operationDeadline(struct soap *soap, std::chrono::steady_clock::time_point &deadline,
                       std::uint32_t &seconds);

// The fault detail of an operation of the context for which the system had no memory: where its
// exchange was, and what the operation held (its memory account's figures at the shortage).
std::string outOfMemoryDetail(struct soap *soap);

} // namespace zel::transport
