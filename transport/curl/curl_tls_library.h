// libcurl's TLS library (OpenSSL), its functions looked up at run time (dlsym) so that the
// library links libcurl only. One table serves the TLS probe and the shared trust store.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace zel::transport::curl {

struct TlsLibrary {
    // The TLS probe's.
    decltype(&SSL_CTX_set_client_cert_cb) setClientCertCallback = nullptr;
    decltype(&SSL_get_SSL_CTX) contextOf = nullptr;
    decltype(&SSL_CTX_set_ex_data) setData = nullptr;
    decltype(&SSL_CTX_get_ex_data) getData = nullptr;
    decltype(&SSL_CTX_set_keylog_callback) setKeylogCallback = nullptr;
    decltype(&SSL_CTX_set_verify) setVerify = nullptr;
    decltype(&X509_STORE_CTX_get_error) storeError = nullptr;
    decltype(&X509_STORE_CTX_set_error) setStoreError = nullptr;
    // The shared trust store's.
    decltype(&X509_STORE_new) newStore = nullptr;
    decltype(&X509_STORE_free) freeStore = nullptr;
    decltype(&X509_STORE_up_ref) upRef = nullptr;
    decltype(&X509_STORE_load_file) loadFile = nullptr;
    decltype(&X509_STORE_load_path) loadPath = nullptr;
    decltype(&X509_STORE_set_flags) setFlags = nullptr;
    decltype(&SSL_CTX_set_cert_store) setStore = nullptr;
    // To fill each certificate's cached extensions before the store is shared.
    decltype(&X509_STORE_get0_objects) storeObjects = nullptr;
    decltype(&OPENSSL_sk_num) stackCount = nullptr;
    decltype(&OPENSSL_sk_value) stackValue = nullptr;
    decltype(&X509_OBJECT_get0_X509) objectCertificate = nullptr;
    decltype(&X509_check_purpose) checkPurpose = nullptr;
    // Whether all of the probe's, and all of the trust store's, were found.
    bool probeUsable = false;
    bool storeUsable = false;
};

// The table, filled on first use; all null when libcurl runs on another TLS library.
const TlsLibrary &tlsLibrary();

} // namespace zel::transport::curl
