// IPv6-literal endpoints through the exported functions: the exact request bytes that reach a
// server on ::1, with and without a port in the URI, plain and through the TLS front end; and a
// proxy named by its IPv6 address.
#include "api/zelcomms.h"
#include "comms/soap_comms.h"
#include "forward_proxy.h"
#include "loopback_server.h"
#include "stdsoap2.h"
#include "test_ca.h"
#include "tls_server.h"
#include "transport/client.h"
#include "transport/client_options.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// The bare address, as binding and the server options take it. Brackets belong only in URIs and in
// the Host header.
const char kIpv6Loopback[] = "::1";

// The runtime itself splits a bracketed host, so the host and port it hands the transport (and
// the CONNECT object made from them) are right: it was built with its IPv6 setting, and so was
// this file, which includes its header with the same settings.
TEST(RuntimeEndpoint, ABracketedHostIsSplitAtItsBrackets) {
#ifndef WITH_IPV6
    FAIL() << "stdsoap2.h was included without the runtime's settings";
#endif
    struct soap *soap = soap_new();
    ASSERT_NE(soap, nullptr);
    // Setting the endpoint only parses it into host, port and path; nothing is connected. The host
    // comes out without its brackets, and the colons of the address are not mistaken for the one
    // before 8888.
    soap_set_endpoint(soap, "http://[::1]:8888/activation");
    EXPECT_STREQ(soap->host, "::1");
    EXPECT_EQ(soap->port, 8888);
    EXPECT_STREQ(soap->path, "/activation");
    // The same runtime object is used again, so the fields of the first endpoint must be replaced.
    soap_set_endpoint(soap, "https://[::1]/activation");
    EXPECT_STREQ(soap->host, "::1");
    EXPECT_STREQ(soap->path, "/activation");
    soap_free(soap);
}

struct Ipv6Case {
    const char *name;
    bool tls;
    bool defaultPort; // the URI names no port: 80 or 443 on ::1
};

// Lets the test framework print a case by its name instead of dumping its bytes.
std::ostream &operator<<(std::ostream &os, const Ipv6Case &c) {
    return os << c.name;
}

// Serves both the parameterised test and the plain one below. The plain one must not call
// GetParam(), which is valid only in a test that has a parameter.
class Ipv6Endpoint : public ::testing::TestWithParam<Ipv6Case> {
protected:
    static void SetUpTestSuite() { ca_ = new zeltest::TestCa(); }
    static void TearDownTestSuite() {
        delete ca_;
        ca_ = nullptr;
    }
    // Each client made from these options accepts the certificates issued by the test CA.
    void SetUp() override { options_.trustAnchorFile = ca_->caFile(); }

    zel::transport::ClientOptions options_;

    static zeltest::TestCa *ca_;
};

zeltest::TestCa *Ipv6Endpoint::ca_ = nullptr;

TEST_P(Ipv6Endpoint, TheRequestBytesNameTheHostInBrackets) {
    const Ipv6Case &c = GetParam();
    std::string why;
    if (!zeltest::canBindLoopback(kIpv6Loopback, 0, why))
        GTEST_SKIP() << "the IPv6 loopback address ::1 is not usable here: " << why;
    const uint16_t wellKnown = c.tls ? 443 : 80;
    // Binding 80 or 443 may need privileges, or the port may be taken. Such a machine skips the
    // case, since that says nothing about the transport.
    if (c.defaultPort && !zeltest::canBindLoopback(kIpv6Loopback, wellKnown, why))
        GTEST_SKIP() << "a URI without a port needs port " << wellKnown << " on ::1: " << why;

    // The origin records the exact bytes; the TLS front end passes them through unchanged.
    zeltest::LoopbackServer::Listen where;
    where.family = zeltest::LoopbackServer::Family::V6;
    where.port = c.tls || !c.defaultPort ? 0 : wellKnown;
    // Port 0 asks for a free port. Only a plain case without a port puts the origin on 80; with
    // TLS the front end takes 443 and the origin behind it stays on a free port. The origin is
    // declared before the front end, so it is destroyed after it.
    auto origin = std::make_unique<zeltest::LoopbackServer>(where);
    // Queued in the order in which the context makes its calls: connect, request, disconnect. A
    // different order would give a call the answer to another one.
    for (const char *file : {"connect_zero_timeout", "request_block_true", "disconnect"})
        origin->enqueue({zeltest::httpResponse(
            200, zeltest::readDataFile(std::string("soap/") + file + ".response"))});
    std::unique_ptr<zeltest::TlsServer> tls;
    if (c.tls) {
        zeltest::TlsServerOptions options;
        options.address = kIpv6Loopback;
        options.port = c.defaultPort ? wellKnown : 0;
        options.backendAddress = kIpv6Loopback;
        tls = std::make_unique<zeltest::TlsServer>(ca_->valid().cert, ca_->valid().key,
                                                   origin->port(), options);
    }
    // The port the client connects to: the front end's with TLS, otherwise the origin's.
    const uint16_t port = c.tls ? tls->port() : origin->port();
    const std::string uri = std::string(c.tls ? "https" : "http") + "://[::1]" +
                            (c.defaultPort ? "" : ":" + std::to_string(port)) + "/activation";
    // The Host header follows the URI: a default port is left out, any other is appended after the
    // bracket. With port 40001 it is "[::1]:40001".
    const std::string host = c.defaultPort ? "[::1]" : "[::1]:" + std::to_string(port);

    // The time-out of 0 goes with the recorded connect_zero_timeout files; the connect body is
    // compared with that recording byte for byte below.
    const std::string target = "<Target><URI>" + uri + "</URI><Timeout>0</Timeout></Target>";
    // As zelCommsOpenContext opens one, over a client that trusts the test CA.
    zelCommsContext *ctx = new SOAP_comms(target.c_str(), nullptr, nullptr,
                                          zel::transport::makePlatformClient(options_));
    ASSERT_EQ(zelCommsGetStatus(ctx), ZEL_COMMS_OPENED);
    const char *slot = nullptr;
    EXPECT_EQ(zelCommsSendRequest(ctx, ZEL_COMMS_REQUEST_GENERAL, "hello world", &slot, 0),
              ZEL_COMMS_RESPONSE_RECEIVED)
        << (slot != nullptr ? slot : "");
    // Closing sends the disconnect, so it has to come before the requests are read; otherwise the
    // third one would be missing.
    zelCommsCloseContext(ctx);

    const std::vector<std::string> requests = origin->requests();
    // Ends the test on a wrong count, which also guards the index into the vector below.
    ASSERT_EQ(requests.size(), 3u);
    const std::string body = zeltest::readDataFile("soap/connect_zero_timeout.request");
    // One comparison of the whole message, so the order of the headers, their spelling and the
    // absence of extra ones are all checked.
    EXPECT_EQ(requests[0], "POST /activation HTTP/1.1\r\n"
                           "Host: " +
                               host +
                               "\r\n"
                               "User-Agent: gSOAP/2.8\r\n"
                               "Content-Type: text/xml; charset=utf-8\r\n"
                               "Connection: keep-alive\r\n"
                               "SOAPAction: \"urn:#zelConnect\"\r\n"
                               "Content-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body);
    for (const std::string &request : requests)
        EXPECT_EQ(zeltest::httpHeader(request, "Host"), host) << request.substr(0, 200);
}

// The target description's proxy named by its IPv6 address, for plain HTTP and for the tunnel
// to an IPv6 origin: squid on ::1 forwards both, with the Basic credentials.
TEST_F(Ipv6Endpoint, AProxyOnAnIpv6AddressForwardsAndTunnels) {
    std::string why;
    if (!zeltest::canBindLoopback(kIpv6Loopback, 0, why))
        GTEST_SKIP() << "the IPv6 loopback address ::1 is not usable here: " << why;
    zeltest::ForwardProxyOptions proxyOptions;
    proxyOptions.address = kIpv6Loopback;
    zeltest::ForwardProxy proxy(proxyOptions);
    zeltest::LoopbackServer origin(zeltest::LoopbackServer::Family::V6);
    origin.setDefault(
        {zeltest::httpResponse(200, zeltest::readDataFile("soap/connect_zero_timeout.response"))});
    zeltest::TlsServerOptions tlsOptions;
    tlsOptions.address = kIpv6Loopback;
    tlsOptions.backendAddress = kIpv6Loopback;
    zeltest::TlsServer tls(ca_->valid().cert, ca_->valid().key, origin.port(), tlsOptions);
    // The proxy's host is given as a bare address, without the brackets a URI would need.
    const std::string details = "<ProxyDetails><Host>::1</Host><Port>" +
                                std::to_string(proxy.port()) + "</Port><Userid>" + proxy.user() +
                                "</Userid><Passwd>" + proxy.password() + "</Passwd></ProxyDetails>";
    // Each URI is paired with the port its Host header must name. Both lead to the same origin,
    // but the tunnelled one names the front end's port.
    const std::pair<std::string, uint16_t> ends[] = {{origin.url("/activation"), origin.port()},
                                                     {tls.url("/activation"), tls.port()}};
    for (const auto &[uri, port] : ends) {
        SCOPED_TRACE(uri);
        // The origin is shared by both rounds and keeps its records, so the round counts from
        // here.
        const std::size_t before = origin.requestCount();
        const std::string target =
            "<Target><URI>" + uri + "</URI><Timeout>10</Timeout>" + details + "</Target>";
        SOAP_comms context(target.c_str(), nullptr, nullptr,
                           zel::transport::makePlatformClient(options_));
        ASSERT_EQ(zelCommsGetStatus(&context), ZEL_COMMS_OPENED);
        ULONG64 handle = 0;
        EXPECT_EQ(context.zelConnect(0, handle), SOAP_OK) << proxy.log();
        // The largest unsigned 64-bit value, 2^64 - 1, taken from the recorded response. A handle
        // cut to 32 bits would not match.
        EXPECT_EQ(handle, 18446744073709551615ULL);
        ASSERT_EQ(origin.requestCount(), before + 1);
        const std::string request = origin.requests().back();
        EXPECT_EQ(zeltest::httpHeader(request, "Host"), "[::1]:" + std::to_string(port));
        // The credentials are meant for the proxy alone; neither the forwarded request nor the
        // tunnelled one may carry them to the origin.
        EXPECT_EQ(zeltest::httpHeader(request, "Proxy-Authorization"), "");
    }
    EXPECT_FALSE(proxy.accessLog().empty());
}

// The four combinations of the two flags: plain or TLS, with or without a port in the URI.
INSTANTIATE_TEST_SUITE_P(PlainAndTls, Ipv6Endpoint,
                         ::testing::Values(Ipv6Case{"PlainWithPort", false, false},
                                           Ipv6Case{"PlainWithoutPort", false, true},
                                           Ipv6Case{"TlsWithPort", true, false},
                                           Ipv6Case{"TlsWithoutPort", true, true}),
                         [](const ::testing::TestParamInfo<Ipv6Case> &i) {
                             // The name becomes part of the test's name, so it must be unique
                             // within the suite and hold only letters, digits and underscores.
                             return std::string(i.param.name);
                         });

} // namespace
