// The stand-in for the platform's error dialog that a client is given in its options, and what
// its answer means: one way for every client to ask it, to tell whether the answer resolves the
// problem, what the client stores on the request for the resend, and the code it answers with.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "transport/client_options.h"

namespace zel::transport {

struct ErrorDialogFacts {
    ErrorDialogFacts(std::uint32_t e, std::uint32_t s, std::string u)
        : error(e), status(s), url(std::move(u)) {}
    std::uint32_t error;  // the code the dialog is asked about
    std::uint32_t status; // with 12014, who asked: 401 (the server) or 407 (the proxy)
    std::string url;      // where the request was sent
    // What the client can store: a date or authority problem accepted alone (the other checks
    // staying on), and a client certificate from files.
    bool acceptsDateOrAuthorityAlone = true;
    bool takesClientCertificate = true;
};

struct ErrorDialogDecision {
    // What the client stores on the request, so that the resend can pass.
    enum class Store {
        Nothing,
        ServerCredentials,     // answer.user and answer.password, for the server
        ProxyCredentials,      // the same, for the proxy
        AcceptCertDate,        // a certificate out of its dates
        AcceptCertName,        // a certificate for another host name
        AcceptCertAuthority,   // a certificate of an unknown authority
        AllowInsecureRedirect, // a redirect from HTTPS to HTTP
        ClientCertificate,     // answer.clientCertFile and answer.clientKeyFile
    };
    Store store = Store::Nothing;
    // What the client's errorDialog returns: 12032 (send again) for credentials, 0 for a
    // decision, 1223 (cancelled) when nothing was resolved.
    std::uint32_t code = 0;
    ErrorDialogAnswer answer;
};

// Asks resolver (when it is set) about the facts' error for the request, and decides.
ErrorDialogDecision decideErrorDialog(const ErrorDialogResolver &resolver,
                                      const ErrorDialogFacts &facts);

} // namespace zel::transport
