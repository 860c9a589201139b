// How a failed transfer reads as the platform's error code.
#pragma once

#include <cstdint>

#include "transport/client.h"

namespace zel::transport::curl {

struct Request;

// The platform's code for how r's (ended) transfer failed, 0 when it did not.
std::uint32_t transferError(const Request &r);

// Where and why r's (ended) transfer failed, for the fault detail.
FailureFacts transferFacts(Request &r);

// The platform's code for a certificate chain's verification result (an X509_V_ERR_* value),
// 0 for a result it has no code of its own for.
std::uint32_t verifyResultError(long verifyResult);

} // namespace zel::transport::curl
