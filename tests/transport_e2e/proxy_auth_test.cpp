// Proxy authentication schemes through the exported functions: squid asking for Digest
// (digest_file_auth) or NTLM (ntlm_fake_auth) is answered with the target description's Userid
// and Passwd within the same send, for plain HTTP and for the CONNECT of an HTTPS tunnel; the
// credentials never reach the origin; wrong ones fail the call with a detail that names the
// proxy's 407.
#include "activation_service.h"
#include "api/zelcomms.h"
#include "comms/soap_comms.h"
#include "forward_proxy.h"
#include "loopback_server.h"
#include "test_ca.h"
#include "tls_server.h"
#include "transport/client.h"
#include "transport/client_options.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using zeltest::ProxyAuthScheme;

struct SchemeCase {
    const char *name;
    std::vector<ProxyAuthScheme> offered; // in the order of the proxy's 407
};

std::ostream &operator<<(std::ostream &os, const SchemeCase &c) {
    return os << c.name;
}

struct Result {
    int32_t sendResult = -1;
    int32_t lastError = -1;
    std::string text;
    std::string fault;
};

class ProxyAuthentication : public ::testing::TestWithParam<SchemeCase> {
protected:
    static void SetUpTestSuite() { ca_ = new zeltest::TestCa(); }
    static void TearDownTestSuite() {
        delete ca_;
        ca_ = nullptr;
    }
    void SetUp() override {
        for (ProxyAuthScheme scheme : GetParam().offered)
            if (!zeltest::proxyAuthHelperInstalled(scheme))
                GTEST_SKIP() << "squid's helper for " << zeltest::proxyAuthSchemeName(scheme)
                             << " is not installed";
        zeltest::ForwardProxyOptions options;
        options.schemes = GetParam().offered;
        proxy_ = std::make_unique<zeltest::ForwardProxy>(options);
        options_.trustAnchorFile = ca_->caFile();
    }

    std::string target(const std::string &uri, const std::string &user,
                       const std::string &password) const {
        return "<Target><URI>" + uri +
               "</URI><Timeout>10</Timeout><ProxyDetails><Host>127.0.0.1</Host><Port>" +
               std::to_string(proxy_->port()) + "</Port><Userid>" + user + "</Userid><Passwd>" +
               password + "</Passwd></ProxyDetails></Target>";
    }

    // Opens a context as zelCommsOpenContext does (over a client that trusts the test CA),
    // sends one request and closes it.
    Result sendOnce(const std::string &targetDescription, const std::string &request) {
        Result r;
        zelCommsContext *ctx = new SOAP_comms(targetDescription.c_str(), nullptr, nullptr,
                                              zel::transport::makePlatformClient(options_));
        EXPECT_EQ(zelCommsGetStatus(ctx), ZEL_COMMS_OPENED);
        const char *slot = nullptr;
        r.sendResult =
            zelCommsSendRequest(ctx, ZEL_COMMS_REQUEST_GENERAL, request.c_str(), &slot, 0);
        r.lastError = zelCommsGetLastError(ctx);
        if (slot != nullptr)
            r.text = slot;
        if (const char *f = zelCommsGetFault(ctx))
            r.fault = f;
        zelCommsCloseContext(ctx);
        return r;
    }

    static zeltest::TestCa *ca_;
    std::unique_ptr<zeltest::ForwardProxy> proxy_;
    zel::transport::ClientOptions options_;
};

zeltest::TestCa *ProxyAuthentication::ca_ = nullptr;

TEST_P(ProxyAuthentication, TheConfiguredCredentialsAnswerThePlainRequestAndTheTunnel) {
    zeltest::ActivationService service;
    zeltest::TlsServer tls(ca_->valid().cert, ca_->valid().key, service.port());
    // A body above the size that goes out with the request head: it is sent again for each
    // round of the proxy's challenge.
    const std::string text(100 * 1024, 'p');
    for (const std::string &uri : {service.endpoint(), tls.url("/activation")}) {
        SCOPED_TRACE(uri);
        Result r = sendOnce(target(uri, proxy_->user(), proxy_->password()), text);
        EXPECT_EQ(r.sendResult, ZEL_COMMS_RESPONSE_RECEIVED) << r.text << proxy_->log();
        EXPECT_TRUE(r.text == "echo:" + text) << r.text.substr(0, 200);
    }
    // Connect, request and disconnect of both calls.
    EXPECT_EQ(service.logLines().size(), 6u);
}

// A context's later requests through a proxy that asked for Digest answer its challenge at
// once: not an empty request and a 407 each before the request itself.
TEST_P(ProxyAuthentication, LaterRequestsOfAContextAnswerInOneRoundTrip) {
    if (GetParam().offered != std::vector<ProxyAuthScheme>{ProxyAuthScheme::Digest})
        GTEST_SKIP() << "a Digest proxy's case";
    zeltest::ActivationService service;
    zelCommsContext *ctx =
        new SOAP_comms(target(service.endpoint(), proxy_->user(), proxy_->password()).c_str(),
                       nullptr, nullptr, zel::transport::makePlatformClient(options_));
    const char *slot = nullptr;
    for (int i = 0; i < 10; ++i) {
        const std::string text = "call " + std::to_string(i);
        ASSERT_EQ(zelCommsSendRequest(ctx, ZEL_COMMS_REQUEST_GENERAL, text.c_str(), &slot, 0),
                  ZEL_COMMS_RESPONSE_RECEIVED)
            << (slot ? slot : "") << proxy_->log();
        EXPECT_EQ(std::string(slot), "echo:" + text);
    }
    zelCommsCloseContext(ctx);
    std::size_t refused = 0, passed = 0;
    // squid writes its access log a little after it answered: wait for the last line.
    for (int waited = 0; waited <= 3000 && passed < 12; waited += 50) {
        if (waited > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        refused = passed = 0;
        for (const std::string &line : proxy_->accessLog()) {
            refused += line.find("/407 ") != std::string::npos;
            passed += line.find("/200 ") != std::string::npos;
        }
    }
    // Connect, ten requests and disconnect; the first request's Basic try is refused once.
    EXPECT_EQ(passed, 12u) << proxy_->log();
    EXPECT_LE(refused, 1u) << proxy_->log();
}

TEST_P(ProxyAuthentication, TheOriginNeverSeesTheCredentials) {
    zeltest::LoopbackServer origin;
    origin.setDefault({zeltest::httpResponse(
        200, zeltest::soap11Envelope("<zel2:zelConnectResponse><connectionHandle>7"
                                     "</connectionHandle></zel2:zelConnectResponse>"))});
    zeltest::TlsServer tls(ca_->valid().cert, ca_->valid().key, origin.port());
    for (const std::string &uri : {origin.url("/activation"), tls.url("/activation")})
        sendOnce(target(uri, proxy_->user(), proxy_->password()), "x");
    ASSERT_GE(origin.requests().size(), 2u);
    for (const std::string &request : origin.requests()) {
        EXPECT_EQ(request.rfind("POST /activation HTTP/1.1\r\n", 0), 0u) << request.substr(0, 100);
        EXPECT_EQ(zeltest::httpHeader(request, "Proxy-Authorization"), "");
        EXPECT_EQ(zeltest::httpHeader(request, "Authorization"), "");
        EXPECT_EQ(request.find(proxy_->password()), std::string::npos);
    }
}

TEST_P(ProxyAuthentication, WrongCredentialsFailWithTheProxysAnswer) {
    zeltest::ActivationService service;
    zeltest::TlsServer tls(ca_->valid().cert, ca_->valid().key, service.port());
    // NTLM's helper takes every password: the proxy refuses the user name instead.
    const bool ntlmOnly = GetParam().offered == std::vector<ProxyAuthScheme>{ProxyAuthScheme::Ntlm};
    const std::string user = ntlmOnly ? "intruder" : proxy_->user();
    const std::string password = ntlmOnly ? proxy_->password() : "not-the-password";
    const std::string detail = "<FaultDetail>HTTP 407 Proxy Authentication Required from the proxy "
                               "127.0.0.1:" +
                               std::to_string(proxy_->port());
    for (const std::string &uri : {service.endpoint(), tls.url("/activation")}) {
        SCOPED_TRACE(uri);
        Result r = sendOnce(target(uri, user, password), "refused");
        EXPECT_EQ(r.sendResult, ZEL_COMMS_FAILED);
        EXPECT_EQ(r.lastError, ZEL_COMMS_ERR_CONNECTION);
        EXPECT_NE(r.fault.find(detail), std::string::npos) << r.fault;
        EXPECT_EQ(r.fault.find(password), std::string::npos);
    }
    EXPECT_TRUE(service.logLines().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Schemes, ProxyAuthentication,
    ::testing::Values(SchemeCase{"Basic", {ProxyAuthScheme::Basic}},
                      SchemeCase{"Digest", {ProxyAuthScheme::Digest}},
                      SchemeCase{"Ntlm", {ProxyAuthScheme::Ntlm}},
                      SchemeCase{"DigestOrBasic",
                                 {ProxyAuthScheme::Digest, ProxyAuthScheme::Basic}},
                      SchemeCase{"NtlmOrDigest", {ProxyAuthScheme::Ntlm, ProxyAuthScheme::Digest}}),
    [](const ::testing::TestParamInfo<SchemeCase> &i) { return std::string(i.param.name); });

} // namespace
