// The TLS probe: sees, inside the TLS handshake, that a server asks for a client certificate,
// forgives the problems of the server's certificate that the error dialog accepted (those
// only), and keeps libcurl from logging TLS secrets. libcurl's TLS library is looked up at
// run time, so the library does not link it.
#pragma once

#include <curl/curl.h>

namespace zel::transport::curl {

// Whether libcurl runs over a TLS library the probe knows (OpenSSL).
bool tlsProbeUsable();

// CURLOPT_SSL_CTX_FUNCTION, with the Session as data: marks the session's
// clientCertRequested when a server asks for a certificate and none is configured, and
// forgives in the chain's verification the certificate problems (date, authority) that the
// dialog accepted for the request making the connection.
CURLcode onTlsContext(CURL *, void *context, void *user);

} // namespace zel::transport::curl
