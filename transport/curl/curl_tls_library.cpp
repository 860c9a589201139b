#include "transport/curl/curl_tls_library.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <cstring>

namespace zel::transport::curl {

namespace {

template <class F> void find(F &f, const char *name) {
    f = reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
}

} // namespace

const TlsLibrary &tlsLibrary() {
    static const TlsLibrary lib = [] {
        TlsLibrary l;
        const curl_version_info_data *v = curl_version_info(CURLVERSION_NOW);
        if (!v || !v->ssl_version || std::strncmp(v->ssl_version, "OpenSSL/", 8) != 0)
            return l;
        find(l.setClientCertCallback, "SSL_CTX_set_client_cert_cb");
        find(l.contextOf, "SSL_get_SSL_CTX");
        find(l.setData, "SSL_CTX_set_ex_data");
        find(l.getData, "SSL_CTX_get_ex_data");
        find(l.setKeylogCallback, "SSL_CTX_set_keylog_callback");
        find(l.setVerify, "SSL_CTX_set_verify");
        find(l.storeError, "X509_STORE_CTX_get_error");
        find(l.setStoreError, "X509_STORE_CTX_set_error");
        find(l.newStore, "X509_STORE_new");
        find(l.freeStore, "X509_STORE_free");
        find(l.upRef, "X509_STORE_up_ref");
        find(l.loadFile, "X509_STORE_load_file");
        find(l.loadPath, "X509_STORE_load_path");
        find(l.setFlags, "X509_STORE_set_flags");
        find(l.setStore, "SSL_CTX_set_cert_store");
        find(l.storeObjects, "X509_STORE_get0_objects");
        find(l.stackCount, "OPENSSL_sk_num");
        find(l.stackValue, "OPENSSL_sk_value");
        find(l.objectCertificate, "X509_OBJECT_get0_X509");
        find(l.checkPurpose, "X509_check_purpose");
        l.probeUsable = l.setClientCertCallback && l.contextOf && l.setData && l.getData &&
                        l.setKeylogCallback && l.setVerify && l.storeError && l.setStoreError;
        l.storeUsable = l.newStore && l.freeStore && l.upRef && l.loadFile && l.loadPath &&
                        l.setFlags && l.setStore && l.storeObjects && l.stackCount &&
                        l.stackValue && l.objectCertificate && l.checkPurpose;
        return l;
    }();
    return lib;
}

} // namespace zel::transport::curl
