// The libcurl client (the client of the curl build).
#pragma once

#include <cstdint>
#include <memory>

#include "transport/client.h"

namespace zel::transport {

// Time-outs of a session for which neither the transport nor the client options set one
// (milliseconds).
constexpr std::uint32_t kCurlDefaultConnectTimeoutMs = 60000;
constexpr std::uint32_t kCurlDefaultReceiveTimeoutMs = 60000;
constexpr std::uint32_t kCurlDefaultSendTimeoutMs = 60000;
// The lowest rate a transfer may keep over the rate window (bytes per second), when the client
// options set none; far below any real network.
constexpr std::uint32_t kCurlDefaultMinimumRate = 1024;
// Redirects followed for one send before it fails with 12156.
constexpr long kCurlMaxRedirects = 10;

std::unique_ptr<Client> makeCurlClient(const ClientOptions &options);

} // namespace zel::transport
