// A server that demands a client certificate aborts the handshake in a way
// that, with TLS 1.3, reaches the client only as a broken connection, often
// without the alert. The request for a certificate is seen in the handshake
// itself, through the TLS library's client-certificate callback.
//
// A certificate problem that the error dialog accepted for a request is forgiven in the
// verification of the chain, through the TLS library's verify callback: that problem only,
// every other check stays.
#include "transport/curl/curl_tls_probe.h"

#include <dlfcn.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cstring>

#include "transport/curl/curl_errors.h"
#include "transport/curl/curl_objects.h"

namespace zel::transport::curl {

namespace {

struct TlsLibrary {
    decltype(&SSL_CTX_set_client_cert_cb) setClientCertCallback = nullptr;
    decltype(&SSL_get_SSL_CTX) contextOf = nullptr;
    decltype(&SSL_CTX_set_ex_data) setData = nullptr;
    decltype(&SSL_CTX_get_ex_data) getData = nullptr;
    decltype(&SSL_CTX_set_keylog_callback) setKeylogCallback = nullptr;
    decltype(&SSL_CTX_set_verify) setVerify = nullptr;
    decltype(&X509_STORE_CTX_get_error) storeError = nullptr;
    decltype(&X509_STORE_CTX_set_error) setStoreError = nullptr;
    bool usable = false;
};

const TlsLibrary &tlsLibrary() {
    static const TlsLibrary lib = [] {
        TlsLibrary l;
        const curl_version_info_data *v = curl_version_info(CURLVERSION_NOW);
        if (!v || !v->ssl_version || std::strncmp(v->ssl_version, "OpenSSL/", 8) != 0)
            return l;
        l.setClientCertCallback = reinterpret_cast<decltype(l.setClientCertCallback)>(
            dlsym(RTLD_DEFAULT, "SSL_CTX_set_client_cert_cb"));
        l.contextOf =
            reinterpret_cast<decltype(l.contextOf)>(dlsym(RTLD_DEFAULT, "SSL_get_SSL_CTX"));
        l.setData =
            reinterpret_cast<decltype(l.setData)>(dlsym(RTLD_DEFAULT, "SSL_CTX_set_ex_data"));
        l.getData =
            reinterpret_cast<decltype(l.getData)>(dlsym(RTLD_DEFAULT, "SSL_CTX_get_ex_data"));
        l.setKeylogCallback = reinterpret_cast<decltype(l.setKeylogCallback)>(
            dlsym(RTLD_DEFAULT, "SSL_CTX_set_keylog_callback"));
        l.setVerify =
            reinterpret_cast<decltype(l.setVerify)>(dlsym(RTLD_DEFAULT, "SSL_CTX_set_verify"));
        l.storeError = reinterpret_cast<decltype(l.storeError)>(
            dlsym(RTLD_DEFAULT, "X509_STORE_CTX_get_error"));
        l.setStoreError = reinterpret_cast<decltype(l.setStoreError)>(
            dlsym(RTLD_DEFAULT, "X509_STORE_CTX_set_error"));
        l.usable = l.setClientCertCallback && l.contextOf && l.setData && l.getData &&
                   l.setKeylogCallback && l.setVerify && l.storeError && l.setStoreError;
        return l;
    }();
    return lib;
}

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
    return tlsLibrary().usable;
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
