// The stand-in for the platform's error dialog that a client is given in its options: one way
// for every client to ask it and to tell whether its answer can resolve the problem.
#pragma once

#include <cstdint>
#include <string>

#include "transport/client_options.h"

namespace zel::transport {

// Asks resolver about error (with 12014, status says who asked: 401 or 407) for the request
// sent to url. True when the answer resolves it: resolved, with a user name for 12014 and a
// client certificate for 12044; the client then stores the decision on the request.
bool askErrorDialog(const ErrorDialogResolver &resolver, std::uint32_t error, std::uint32_t status,
                    const std::string &url, ErrorDialogAnswer &answer);

} // namespace zel::transport
