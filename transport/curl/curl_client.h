// The libcurl client (the client of the curl build).
#pragma once

#include <cstdint>
#include <memory>

#include "transport/client.h"

namespace zel::transport {

std::unique_ptr<Client> makeCurlClient(const ClientOptions &options);

} // namespace zel::transport
