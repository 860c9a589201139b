// Setting up the easy handle of a request for one send, step by step: each step sets one
// concern's options. The client runs them all; the diagnosis of the way to a service runs the
// ones that decide the connection (transfer, TLS, proxy, credentials, headers) on an easy handle
// of its own and stops the transfer early.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <string>

#include "transport/client.h"
#include "transport/client_options.h"

namespace zel::transport::curl {

struct Request;
struct Session;

// Prepares r for a send of body (bodyLength bytes, may be null when 0): a fresh easy handle
// when the request's handle has carried a send already, the URL, the body, and every option of
// the transfer. False with the error code recorded.
bool setUpTransfer(Request &r, const ClientOptions &options, const void *body,
                   std::uint32_t bodyLength);

// After an answered send: a proxy that asked for Digest or NTLM (also in a challenge that curl
// answered within the transfer) is answered with it by the session's later sends. Whether the
// answer is a 407 asking for a scheme that the configured credentials answer and the send did
// not use; the resend and the session's later sends then answer with it.
bool learnProxySchemes(Request &r);

class TransferSetUp {
public:
    TransferSetUp(Request &r, const ClientOptions &options);

    // Every step below, in this order; false with the error code recorded.
    bool run(const void *body, std::uint32_t bodyLength);

    // A fresh easy handle for a request whose handle carried a send (r.easy must be set).
    bool freshHandle();
    // The request's URL from its connection and object.
    void buildUrl();
    bool takeBody(const void *body, std::uint32_t bodyLength);
    // URL, error buffer, protocols, share, user agent, connect time-out, keep-alive.
    void setTransfer();
    void setRedirects();
    // Verification against the trust store (or the options' trust anchor).
    void setTls();
    // The session's proxy, or the system's settings (the proxy variables, else what the system's
    // proxy library chose: decideSession), or none.
    void setProxy();
    // Proxy credentials as the core plans them, and the server's.
    void setCredentials();
    void setServerCredentials();
    void setHeaders();
    // A tunnel's first CONNECT with a Basic line of the client's own, when planned (after
    // setCredentials and setHeaders).
    void setTunnelCredentials();
    void setVerbAndBody();
    void setCallbacks();

    // For a transfer whose heads going out are watched by another debug function (the
    // diagnosis's): no line on the tunnel's first CONNECT alone, which that function would
    // wipe; before setCredentials.
    void withoutFirstConnectLine() { firstConnectLine_ = false; }

    // Whether libcurl took every option so far.
    bool ok() const { return ok_; }

private:
    // Sets one option; a refused one leaves ok() false.
    template <class T> void set(CURLoption option, T value);
    // Appends a line to a header list; without memory the list stays as it was.
    void append(curl_slist *&list, const char *line);
    bool secure() const;
    bool isConnect() const;
    // The planned proxy credentials: the dialog's or the session's.
    const std::string &proxyUser() const;
    const std::string &proxyPassword() const;

    Request &r_;
    Session &s_;
    const ClientOptions &options_;
    bool ok_ = true;
    bool firstConnectLine_ = true;
};

} // namespace zel::transport::curl
