// The WinInet client of the Windows build.
//
// Each operation of `Client` is a call of its counterpart in the Windows Internet client API.
// Around those calls the client keeps what the platform leaves to the application: time-outs
// and proxy credentials on every request (the session-level ones are not honoured everywhere),
// no disk cache, redirects of a POST sent again with their body, a minimum transfer rate, and
// status 0 or a body shorter than its Content-Length reported as broken connections.
#pragma once

#include "transport/client.h"
#include "transport/client_options.h"

#include <cstdint>
#include <memory>

namespace zel::transport {

// Time-outs of a request whose session was given none (milliseconds), when the client options
// give none either: the same as the libcurl client's.
constexpr std::uint32_t kWinInetDefaultConnectTimeoutMs = 60000;
constexpr std::uint32_t kWinInetDefaultReceiveTimeoutMs = 60000;
constexpr std::uint32_t kWinInetDefaultSendTimeoutMs = 60000;
// A response body that arrives more slowly than this (unless the client options name another
// rate), averaged over the receive time-out, fails with 12002.
constexpr std::uint32_t kWinInetMinimumBytesPerSecond = 1024;
// Redirects followed for one send before it fails with 12156.
constexpr int kWinInetMaxRedirects = 10;

// The client over WinInet (what makePlatformClient() returns on Windows). Of the options it
// reads the time-outs, the minimum rate and the error dialog's stand-in; certificates are always
// verified against the system's store (a test adds its CA there), so trustAnchorFile is not read.
std::unique_ptr<Client> makeWinInetClient(const ClientOptions &options);

} // namespace zel::transport
