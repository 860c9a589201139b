// Setting up the easy handle of a request for one send.
#pragma once

#include <cstdint>

#include "transport/client_options.h"

namespace zel::transport::curl {

struct Request;

// Prepares r for a send of body (bodyLength bytes, may be null when 0): a fresh easy handle
// when the request's handle has carried a send already, the URL, the body, and every option of
// the transfer. False with the error code recorded.
bool setUpTransfer(Request &r, const ClientOptions &options, const void *body,
                   std::uint32_t bodyLength);

} // namespace zel::transport::curl
