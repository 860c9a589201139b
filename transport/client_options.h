// What a client is given when it is made: settings of the embedding program (or a test) that
// the transport does not pass through the client's operations. Platform-neutral: every client
// reads the fields it has a use for.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace zel::transport {

// What the error dialog is asked to resolve.
struct ErrorDialogQuery {
    std::uint32_t error = 0;  // 12014, 12037, 12038, 12040, 12044 or 12045
    std::uint32_t status = 0; // with 12014: 401 (the server) or 407 (the proxy)
    std::string url;          // the URL the request was sent to
};

// The decision. resolved with 12014 needs a user name (the password may be empty): the resend
// carries these credentials to the server (401) or the proxy (407) instead of any the request
// had. resolved with a certificate problem (12037, 12038, 12045) relaxes exactly that check for
// the resend of this one request. resolved with 12040 lets this request follow a redirect from
// HTTPS to HTTP. 12044 is resolved only with a client certificate.
struct ErrorDialogAnswer {
    bool resolved = false;
    std::string user;
    std::string password;
    std::string clientCertFile; // PEM, for 12044
    std::string clientKeyFile;  // PEM, for 12044
};

// What every client uses where neither the transport nor the client options set a value:
// time-outs in milliseconds, and the lowest rate a transfer may keep in bytes per second (far
// below any real network).
constexpr std::uint32_t kDefaultConnectTimeoutMs = 60000;
constexpr std::uint32_t kDefaultReceiveTimeoutMs = 60000;
constexpr std::uint32_t kDefaultSendTimeoutMs = 60000;
constexpr std::uint32_t kDefaultMinimumRateBytesPerSecond = 1024;

// Stands in for the interactive error dialog; runs on the thread of the send that needs it.
using ErrorDialogResolver = std::function<ErrorDialogAnswer(const ErrorDialogQuery &)>;

struct ClientOptions {
    // PEM file of trust anchors used instead of the system's trust store (empty: the store).
    std::string trustAnchorFile;
    // Time-outs of a session for which the transport sets none, in milliseconds (0: the
    // defaults above).
    std::uint32_t connectTimeoutMs = 0;
    std::uint32_t receiveTimeoutMs = 0;
    std::uint32_t sendTimeoutMs = 0;
    // The lowest rate a transfer may keep (bytes per second, 0: the default above), averaged
    // over a window of rateWindowMs while bytes are being sent or the answer is being received
    // (0: the window is the send or receive time-out). A slower transfer fails with 12002 like
    // an idle one, so a server that trickles its answer cannot hold the caller.
    std::uint32_t minimumRateBytesPerSecond = 0;
    std::uint32_t rateWindowMs = 0;
    // The program that asks the system's proxy library for a session's proxy (empty: the one
    // installed with the library). Read by clients that have no system proxy look-up of their
    // own.
    std::string proxyHelperPath;
    // Answers the error dialog in place of the platform's own (empty: the platform's dialog
    // where it has one; where it has none, nothing is resolved).
    ErrorDialogResolver errorDialog;
};

} // namespace zel::transport
