// The libcurl client of the Linux build, and its hooks for embedding
// applications and tests.
//
// Besides the operations of `Client`, the platform's client has an
// interactive error dialog and system-wide settings; this platform has
// neither, so they are hooks that an embedding application (or a test)
// installs in its own process. The library itself never calls them and reads
// no environment for TLS: certificates are verified against the system's trust
// store unless a test trust anchor was installed.
#pragma once

#include "transport/client.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zel::transport {

// The client over libcurl (what makePlatformClient() returns on Linux).
std::unique_ptr<Client> makeCurlClient();

// Time-outs of a session for which the transport sets none (milliseconds).
constexpr std::uint32_t kCurlDefaultConnectTimeoutMs = 60000;
constexpr std::uint32_t kCurlDefaultReceiveTimeoutMs = 60000;
constexpr std::uint32_t kCurlDefaultSendTimeoutMs = 60000;
// Redirects followed for one send before it fails with 12156.
constexpr long kCurlMaxRedirects = 10;

// What the error dialog is asked to resolve.
struct ErrorDialogQuery {
    std::uint32_t error = 0;  // 12014, 12037, 12038, 12040, 12044 or 12045
    std::uint32_t status = 0; // with 12014: 401 (the server) or 407 (the proxy)
    std::string url;          // the URL the request was sent to
};

// The decision. resolved with 12014 needs a user name (the password may be
// empty): the resend carries these credentials to the server (401) or the
// proxy (407) instead of any the request had. resolved with a certificate
// problem (12037, 12038, 12045) relaxes exactly that check for the resend of
// this one request. resolved with 12040 lets this request follow a redirect
// from HTTPS to HTTP. 12044 is resolved only with a client certificate.
struct ErrorDialogAnswer {
    bool resolved = false;
    std::string user;
    std::string password;
    std::string clientCertFile; // PEM, for 12044
    std::string clientKeyFile;  // PEM, for 12044
};

using ErrorDialogResolver = std::function<ErrorDialogAnswer(const ErrorDialogQuery &)>;

// Installs the process-wide stand-in for the error dialog (an empty function
// restores the default, which answers "not resolved" to everything). It runs
// on the thread of the send that needs it.
void setErrorDialogResolver(ErrorDialogResolver resolver);

// Tests only: a PEM file of trust anchors that sessions opened afterwards use
// instead of the system's trust store (an empty text restores the store).
void setTestTrustAnchor(const std::string &caFile);

// Tests only: the defaults above for sessions opened afterwards (0 restores a
// default), so that a time-out test need not wait a minute.
void setDefaultTimeouts(std::uint32_t connectMs, std::uint32_t receiveMs, std::uint32_t sendMs);

} // namespace zel::transport
