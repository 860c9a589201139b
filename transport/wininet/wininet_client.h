// The WinInet client of the Windows build.
//
// Each operation of `Client` is a call of its counterpart in the Windows Internet client API.
// Around those calls the client keeps what the platform leaves to the application: time-outs
// and proxy credentials on every request (the session-level ones are not honoured everywhere),
// no disk cache, redirects of a POST sent again with their body, a minimum transfer rate, and
// status 0 or a body shorter than its Content-Length reported as broken connections.
#pragma once

#include "transport/client.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zel::transport {

// What the error dialog is asked to resolve.
struct WinInetDialogQuery {
    std::uint32_t error = 0;  // 12014, 12037, 12038, 12040, 12044 or 12045
    std::uint32_t status = 0; // with 12014: 401 (the server) or 407 (the proxy)
    std::string url;          // the URL the request was sent to
};

// The decision. resolved with 12014 needs a user name: the resend carries these credentials
// to the server (401) or the proxy (407). resolved with a certificate problem relaxes that
// one check for the resend. resolved with 12040 lets the request follow a redirect from HTTPS
// to HTTP.
struct WinInetDialogAnswer {
    bool resolved = false;
    std::string user;
    std::string password;
};

using WinInetDialogResolver = std::function<WinInetDialogAnswer(const WinInetDialogQuery &)>;

struct WinInetClientOptions {
    // Stands in for the interactive InternetErrorDlg when set (tests: nobody can click).
    WinInetDialogResolver resolver;
    // Time-outs of a request whose session was given none (milliseconds).
    std::uint32_t connectTimeoutMs = 60000;
    std::uint32_t receiveTimeoutMs = 60000;
    std::uint32_t sendTimeoutMs = 60000;
    // A response that arrives more slowly than this, averaged over the receive time-out,
    // fails with 12002 (0: no bound).
    std::uint32_t minimumBytesPerSecond = 1024;
    // Redirects followed for one send before it fails with 12156.
    int maxRedirects = 10;
};

std::unique_ptr<Client> makeWinInetClient(WinInetClientOptions options = {});

} // namespace zel::transport
