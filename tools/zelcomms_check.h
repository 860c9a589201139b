// `zelcomms check`: tells, step by step and with timings, how far a machine
// gets towards the activation service of a target description.
#ifndef ZELCOMMS_TOOLS_CHECK_H
#define ZELCOMMS_TOOLS_CHECK_H

#include "api/zelcomms.h"
#include "transport/client_options.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace zelcli {

// Exit status of `check`: kCheckFirstStep + the number of the first failing
// step (1 to 9), 0 when none failed, kExitUsage (2) for a bad command line.
constexpr int kCheckFirstStep = 10;

// What the check is given besides its arguments: the program passes the
// defaults (the library's own contexts, the system's trust store); a test may
// open contexts over a client of its own and pass the trust anchors those use.
struct CheckSeams {
    std::function<int32_t(const char *targetDescription, zelCommsContext **context,
                          zelCommsStatusCallback callback, void *userData)>
        openContext = zelCommsOpenContext;
    std::string trustAnchorFile; // PEM file for the TLS step; empty: the system's store
    // The program that reads the system's proxy settings for the proxy step; empty: the one
    // installed beside the library that zelCommsOpenContext belongs to.
    std::string proxyHelperPath;
    // The receive time-out of the contexts that openContext makes, for what a failure says.
    std::uint32_t receiveTimeoutMs = zel::transport::kDefaultReceiveTimeoutMs;
};

// Runs `zelcomms check` with the arguments after "check"; the report goes to
// `out`, usage errors to standard error.
int checkCommand(int argc, char **argv, const CheckSeams &seams = CheckSeams{}, FILE *out = stdout);

} // namespace zelcli

#endif
