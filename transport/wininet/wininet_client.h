// The WinInet client of the Windows build.
//
// Each operation of `Client` is a call of its counterpart in the Windows Internet client API.
// Around those calls the client keeps what the platform leaves to the application: time-outs on
// every request (the session-level ones are not honoured everywhere), proxy credentials for the
// named proxy only (the Basic credential with a forwarded request, the tunnel's CONNECT answered
// by the platform, never an origin's 407), no disk cache, redirects of a POST sent again with
// their body, a request sent once more after a kept connection was reset before any answer, a
// minimum transfer rate that also bounds a call while it blocks, and status 0, a head cut short
// or a body shorter than its Content-Length reported as broken connections.
#pragma once

#include "transport/client.h"
#include "transport/client_options.h"

#include <cstdint>
#include <memory>

namespace zel::transport {

// The client over WinInet (what makePlatformClient() returns on Windows). Of the options it
// reads the time-outs, the minimum rate and the error dialog's stand-in; certificates are always
// verified against the system's store (a test adds its CA there), so trustAnchorFile is not read.
std::unique_ptr<Client> makeWinInetClient(const ClientOptions &options);

} // namespace zel::transport
