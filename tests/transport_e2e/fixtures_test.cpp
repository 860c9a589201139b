// The real components the end-to-end tests use, checked with plain libcurl:
// the test certificates, the TLS front end and the forward proxy.
#include "forward_proxy.h"
#include "loopback_server.h"
#include "test_ca.h"
#include "tls_server.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// The outcome of one transfer. The status stays 0 when no HTTP response arrived, which tells a
// failed handshake from an error answer.
struct Result {
    CURLcode code = CURLE_OK;
    long status = 0;
    long verifyResult = 0;
    std::string body;
};

// libcurl may hand the body over in several pieces, so each one is appended. The return value must
// be the full byte count: any other number makes libcurl abort the transfer with a write error.
size_t collect(char *data, size_t size, size_t n, void *user) {
    static_cast<std::string *>(user)->append(data, size * n);
    return size * n;
}

// One GET with a fresh handle; caFile empty: the system's trust store.
Result get(const std::string &url, const std::string &caFile, const std::string &proxy = "",
           const std::string &proxyCredentials = "") {
    Result r;
    CURL *h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // A limit on the whole transfer, so a peer that hangs fails the test after 20 seconds instead
    // of blocking the run.
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
    if (!caFile.empty())
        curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str()); // "" is no proxy, whatever the environment
    // Without credentials neither option is set, so the proxy sees a request that carries no
    // Proxy-Authorization at all.
    if (!proxyCredentials.empty()) {
        curl_easy_setopt(h, CURLOPT_PROXYUSERPWD, proxyCredentials.c_str());
        curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
    }
    r.code = curl_easy_perform(h);
    // The results belong to the handle and have to be read before it is cleaned up.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
    curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &r.verifyResult);
    curl_easy_cleanup(h);
    return r;
}

// The CA is made once and shared by the suite, while each test gets its own backend, so the
// recorded requests start empty and a test may assert that nothing arrived.
class FixturesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        ca_ = new zeltest::TestCa();
    }
    static void TearDownTestSuite() {
        delete ca_;
        ca_ = nullptr;
    }
    void SetUp() override {
        // The body "hello" marks an answer as the backend's own; a page made by the proxy would
        // not match it.
        backend_.setDefault({zeltest::httpResponse(200, "hello", "text/plain")});
    }

    static zeltest::TestCa *ca_;
    zeltest::LoopbackServer backend_;
};

zeltest::TestCa *FixturesTest::ca_ = nullptr;

TEST_F(FixturesTest, TrustedCertificateServesTheBackend) {
    zeltest::TlsServer tls(ca_->valid().cert, ca_->valid().key, backend_.port());
    // The one certificate has to match both the address and the name.
    for (const char *host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        Result r = get(tls.url("/x", host), ca_->caFile());
        EXPECT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code) << tls.log();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "hello");
    }
    // An assertion that ends the test, because back() on an empty vector would be undefined.
    ASSERT_FALSE(backend_.requests().empty());
    EXPECT_EQ(backend_.requests().back().rfind("GET /x HTTP/1.1\r\n", 0), 0u);
}

TEST_F(FixturesTest, BadCertificatesAreRefused) {
    struct Case {
        const char *name;
        const zeltest::CertificateFiles &files;
        long verifyResult; // OpenSSL's verification result; 0 for a host name mismatch
    } cases[] = {
        {"expired", ca_->expired(), 10},        {"not yet valid", ca_->notYetValid(), 9},
        {"wrong host", ca_->wrongHost(), 0},    {"unknown CA", ca_->unknownCa(), 20},
        {"self-signed", ca_->selfSigned(), 18},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        zeltest::TlsServer tls(c.files.cert, c.files.key, backend_.port());
        Result r = get(tls.url("/"), ca_->caFile());
        EXPECT_EQ(r.code, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(r.code);
        if (c.verifyResult == 0) // the chain is fine; the name check fails after it
            EXPECT_LE(r.verifyResult, 1);
        else
            EXPECT_EQ(r.verifyResult, c.verifyResult);
    }
    // Each refusal happens in the handshake, before the client sends its request, so the backend
    // behind the front end has seen nothing.
    EXPECT_TRUE(backend_.requests().empty());
}

TEST_F(FixturesTest, ClientCertificateRequiredRefusesAHandshakeWithout) {
    zeltest::TlsServerOptions options;
    options.requireClientCa = ca_->caFile();
    zeltest::TlsServer tls(ca_->valid().cert, ca_->valid().key, backend_.port(), options);
    Result r = get(tls.url("/"), ca_->caFile());
    // The exact code is left open: with TLS 1.3 the client can finish its side of the handshake
    // before the server refuses it, so the error may appear only on a later read.
    EXPECT_NE(r.code, CURLE_OK);
    EXPECT_TRUE(backend_.requests().empty());
}

TEST_F(FixturesTest, ProxyWantsBasicCredentialsForHttpAndConnect) {
    zeltest::ForwardProxy proxy;
    zeltest::TlsServer tls(ca_->valid().cert, ca_->valid().key, backend_.port());
    std::string good = proxy.user() + ":" + proxy.password();
    // A plain URL is sent to the proxy as an ordinary request, an https one through a CONNECT
    // tunnel; both ways are tried with good and with wrong credentials.
    struct Case {
        std::string url;
        std::string credentials;
        bool passes;
    } cases[] = {
        {backend_.url("/plain"), good, true},
        {tls.url("/tunnel"), good, true},
        {backend_.url("/plain"), proxy.user() + ":wrong", false},
        {tls.url("/tunnel"), proxy.user() + ":wrong", false},
        {backend_.url("/plain"), "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url + " " + c.credentials);
        Result r = get(c.url, ca_->caFile(), proxy.url(), c.credentials);
        if (c.passes) {
            EXPECT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code) << proxy.log();
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.body, "hello");
        } else {
            // Over plain HTTP the proxy's refusal is a normal response, so the code is CURLE_OK
            // with status 407. A refused CONNECT makes the transfer itself fail. Either one counts
            // as refused.
            EXPECT_TRUE(r.code != CURLE_OK || r.status == 407)
                << curl_easy_strerror(r.code) << " " << r.status;
            EXPECT_NE(r.body, "hello");
        }
    }
    // The proxy passes no credential on to the origin.
    for (const auto &req : backend_.requests())
        EXPECT_EQ(zeltest::httpHeader(req, "Proxy-Authorization"), "");
    EXPECT_FALSE(proxy.accessLog().empty());
}

} // namespace
