// The WinInet client's part of the trace: what the platform lets a program see of an answered
// send (the request head it sent, the answer's head, the proxy of the system's settings, the
// server certificate), handed to the session's trace sink as facts. The platform answers a
// proxy's 407 and sets up a CONNECT tunnel inside one send and shows neither.
#pragma once

#include <windows.h>
#include <wininet.h>

#include "transport/trace_sink.h"

namespace zel::transport {

// After a send that got an answer. session: the platform's session (for the system's proxy
// setting when preconfigured); secure: the request went over TLS.
void traceAnsweredSend(TraceSink &sink, HINTERNET session, HINTERNET request, bool secure,
                       bool preconfigured);

} // namespace zel::transport
