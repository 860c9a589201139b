// The libcurl client's part of the trace: with a trace sink on the session, libcurl's own view
// of a transfer (the request and answer heads as they went over the wire, CONNECTs and a
// proxy's 407s included; the proxy it took from the environment; the address it connected to;
// the TLS version and the peer's certificate) goes to the sink as facts.
#pragma once

#include <memory>

namespace zel::transport::curl {

struct Request;

// Turns on libcurl's debug reports for the request's transfer (its easy handle must be the one
// of the send) and points them at the session's sink.
void setUpTrace(Request &r);

} // namespace zel::transport::curl
