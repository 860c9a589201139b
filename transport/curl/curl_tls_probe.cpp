// A server that demands a client certificate aborts the handshake in a way
// that, with TLS 1.3, reaches the client only as a broken connection, often
// without the alert. The request for a certificate is seen in the handshake
// itself, through the TLS library's client-certificate callback.
//
// A certificate problem that the error dialog accepted for a request is forgiven in the
// verification of the chain, through the TLS library's verify callback: that problem only,
// every other check stays.
#include "transport/curl/curl_tls_probe.h"

#include "transport/curl/curl_errors.h"
#include "transport/curl/curl_objects.h"
#include "transport/curl/curl_tls_library.h"

namespace zel::transport::curl {

namespace {

// Called by the TLS library when the server asks for a certificate and none
// is configured: note it, and go on without one.
int onClientCertRequested(SSL *ssl, X509 **, EVP_PKEY **) {
    const TlsLibrary &lib = tlsLibrary();
    if (auto *s = static_cast<Session *>(lib.getData(lib.contextOf(ssl), 0)))
        s->clientCertRequested = true;
    return 0;
}

// Called by the TLS library for every certificate of the chain, with its verdict so far: a
// failure whose problem the dialog accepted is cleared, so that it neither stops the handshake
// nor shows in the chain's result; any other failure stands.
template <bool ForgiveDate, bool ForgiveAuthority>
int forgiveAccepted(int preverified, X509_STORE_CTX *store) {
    if (preverified)
        return 1;
    const TlsLibrary &lib = tlsLibrary();
    const std::uint32_t problem = verifyResultError(lib.storeError(store));
    if ((ForgiveDate && problem == inet::kErrorSecCertDateInvalid) ||
        (ForgiveAuthority && problem == inet::kErrorInvalidCa)) {
        lib.setStoreError(store, X509_V_OK);
        return 1;
    }
    return 0;
}

} // namespace

bool tlsProbeUsable() {
    return tlsLibrary().probeUsable;
}

// Each new TLS connection gets its own context; the session outlives it.
// libcurl writes the TLS secrets of every connection to the file named by
// SSLKEYLOGFILE when that is set; the library reads no environment for TLS
// and keeps no secret in the clear, so that logging is switched off here.
// The request making the connection (the easy handle's private pointer) is read
// here only: the context may outlive it on a kept connection.
CURLcode onTlsContext(CURL *easy, void *context, void *user) {
    const TlsLibrary &lib = tlsLibrary();
    auto *ctx = static_cast<SSL_CTX *>(context);
    lib.setKeylogCallback(ctx, nullptr);
    if (lib.setData(ctx, 0, user) == 1)
        lib.setClientCertCallback(ctx, onClientCertRequested);
    char *data = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &data);
    if (const auto *r = reinterpret_cast<const Request *>(data)) {
        if (r->trustStore)
            useTrustStore(ctx, r->trustStore);
        if (r->acceptCertDate && r->acceptCertAuthority)
            lib.setVerify(ctx, SSL_VERIFY_PEER, forgiveAccepted<true, true>);
        else if (r->acceptCertDate)
            lib.setVerify(ctx, SSL_VERIFY_PEER, forgiveAccepted<true, false>);
        else if (r->acceptCertAuthority)
            lib.setVerify(ctx, SSL_VERIFY_PEER, forgiveAccepted<false, true>);
    }
    return CURLE_OK;
}

} // namespace zel::transport::curl
