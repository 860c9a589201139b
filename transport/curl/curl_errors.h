// How a failed transfer reads as the platform's error code.
#pragma once

#include <cstdint>

namespace zel::transport::curl {

struct Request;

// The platform's code for how r's (ended) transfer failed, 0 when it did not.
std::uint32_t transferError(const Request &r);

} // namespace zel::transport::curl
