// The libcurl client of the Linux build, and its hooks for embedding
// applications and tests.
#pragma once

#include "transport/client.h"

namespace zel::transport {

// The client over libcurl (what makePlatformClient() returns on Linux).
std::unique_ptr<Client> makeCurlClient();

} // namespace zel::transport
