// End to end through the WinInet client under Wine: the library's functions against the
// Linux-side peers that zel-wine-peers starts (the local activation service, stunnel with the
// test CA, squid with Basic credentials, a recording origin) and against the exact-bytes
// loopback server in this process. Without ZEL_WINE_PEERS (the peers' list) the tests that
// need a Linux-side peer are skipped. scripts/wine-suite.sh puts the test CA into the prefix's
// root store for the run.
#include <winsock2.h> // before windows.h

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "api/zelcomms.h"
#include "comms/soap_comms.h"
#include "contract_support.h"
#include "loopback_server.h"
#include "transport/client_options.h"
#include "transport/wininet/wininet_client.h"

namespace {

using zeltest::CannedResponse;
using zeltest::httpHeader;
using zeltest::LoopbackServer;

std::map<std::string, std::string> readPeers() {
    std::map<std::string, std::string> peers;
    const char *file = std::getenv("ZEL_WINE_PEERS");
    if (file == nullptr)
        return peers;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos)
            peers[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return peers;
}

const std::map<std::string, std::string> &peers() {
    static const std::map<std::string, std::string> p = readPeers();
    return p;
}

std::string peer(const std::string &key) {
    auto it = peers().find(key);
    return it == peers().end() ? std::string() : it->second;
}

#define NEEDS_PEERS()                                                                              \
    if (peers().empty())                                                                           \
    GTEST_SKIP() << "no Linux-side peers (run through zel-wine-peers)"

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

using zelcontract::proxyDetails;
using zelcontract::Result;
using zelcontract::sendOnce;
using zelcontract::target;

CannedResponse soapAnswer(const std::string &data) {
    return {zelcontract::soapAnswer(data)};
}

CannedResponse connectAnswer() {
    return {zelcontract::connectAnswer()};
}

std::shared_ptr<zel::transport::Client>
clientWith(std::uint32_t receiveMs, zel::transport::ErrorDialogResolver resolver = nullptr) {
    zel::transport::ClientOptions options;
    options.receiveTimeoutMs = receiveMs;
    options.errorDialog = std::move(resolver);
    return zel::transport::makeWinInetClient(options);
}

// The origin's recorded requests (written by zel-wine-peers), in order.
std::vector<std::string> originRequests() {
    return zelcontract::Peers::get().recorded("origin");
}

class WinInetE2e : public ::testing::Test {};

// --- TLS with the test CA -----------------------------------------------------------------

TEST_F(WinInetE2e, AResolvedCertificateProblemIsSentAgain) {
    NEEDS_PEERS();
    int asked = 0;
    auto client = clientWith(0, [&](const zel::transport::ErrorDialogQuery &q) {
        ++asked;
        EXPECT_EQ(12038u, q.error);
        zel::transport::ErrorDialogAnswer a;
        a.resolved = true;
        return a;
    });
    // A server of its own: the platform keeps the accepted connection in a process-wide pool
    // and reuses it later without checking the certificate again.
    const Result r = sendOnce(
        target("https://127.0.0.1:" + peer("tls_wrong_host_accepted_port") + "/activation"), "x",
        client);
    EXPECT_EQ(ZEL_COMMS_RESPONSE_RECEIVED, r.status) << r.text;
    EXPECT_EQ(1, asked);
}

// --- The forward proxy with Basic credentials ---------------------------------------------

TEST_F(WinInetE2e, ProxyCredentialsReachTheProxyOnlyOverHttp) {
    NEEDS_PEERS();
    LoopbackServer origin;
    origin.setDefault(soapAnswer("via-proxy"));
    const Result r = sendOnce(
        target(origin.url("/activation"),
               proxyDetails(peer("proxy_port"), peer("proxy_user"), peer("proxy_password"))),
        "x");
    EXPECT_EQ(ZEL_COMMS_RESPONSE_RECEIVED, r.status) << r.text;
    EXPECT_EQ("via-proxy", r.text);
    ASSERT_FALSE(origin.requests().empty());
    for (const std::string &request : origin.requests())
        EXPECT_EQ("", httpHeader(request, "Proxy-Authorization")) << request;
}

TEST_F(WinInetE2e, ProxyCredentialsReachTheProxyOnlyThroughTheTunnel) {
    NEEDS_PEERS();
    const std::size_t before = originRequests().size();
    const Result r = sendOnce(
        target("https://127.0.0.1:" + peer("tls_good_port") + "/activation",
               proxyDetails(peer("proxy_port"), peer("proxy_user"), peer("proxy_password"))),
        "x");
    EXPECT_EQ(ZEL_COMMS_RESPONSE_RECEIVED, r.status) << r.text;
    std::vector<std::string> requests;
    for (int i = 0; i < 100 && requests.size() <= before; ++i) {
        Sleep(20);
        requests = originRequests();
    }
    ASSERT_GT(requests.size(), before);
    for (std::size_t i = before; i < requests.size(); ++i)
        EXPECT_EQ("", httpHeader(requests[i], "Proxy-Authorization")) << requests[i];
}

TEST_F(WinInetE2e, WrongProxyPasswordFailsWithTheProxysAnswer) {
    NEEDS_PEERS();
    LoopbackServer origin;
    origin.setDefault(soapAnswer("never"));
    const Result r =
        sendOnce(target(origin.url("/activation"),
                        proxyDetails(peer("proxy_port"), peer("proxy_user"), "not-the-password")),
                 "x");
    EXPECT_EQ(0, r.sendResult);
    EXPECT_EQ(0u, origin.requestCount());
}

TEST_F(WinInetE2e, AnHttpsEndpointGoesThroughTheProxyToo) {
    // The proxy text "http://host:port" names the proxy for HTTPS as well: with a wrong
    // password the tunnel is refused with the proxy's 407, where a direct connection would
    // have succeeded.
    NEEDS_PEERS();
    const Result r =
        sendOnce(target("https://127.0.0.1:" + peer("tls_good_port") + "/activation",
                        proxyDetails(peer("proxy_port"), peer("proxy_user"), "not-the-password")),
                 "x");
    EXPECT_EQ(0, r.sendResult);
    EXPECT_NE(std::string::npos, r.text.find("407")) << r.text;
}

// --- The local activation service -----------------------------------------------------------

std::size_t serviceConnections() {
    std::istringstream log(readFile(peer("counted_service_log")));
    std::size_t n = 0;
    std::string line;
    while (std::getline(log, line))
        if (line.rfind("connection", 0) == 0)
            ++n;
    return n;
}

TEST_F(WinInetE2e, OneConnectionPerContextOverTwoHundredCalls) {
    NEEDS_PEERS();
    const std::size_t before = serviceConnections();
    const std::string t =
        target("http://127.0.0.1:" + peer("counted_service_port") + "/activation");
    zelCommsContext *ctx = nullptr;
    ASSERT_EQ(ZEL_COMMS_OPENED, zelCommsOpenContext(t.c_str(), &ctx, nullptr, nullptr));
    for (int i = 0; i < 200; ++i) {
        const char *slot = nullptr;
        const std::string text = "call-" + std::to_string(i);
        ASSERT_EQ(ZEL_COMMS_RESPONSE_RECEIVED,
                  zelCommsSendRequest(ctx, ZEL_COMMS_REQUEST_GENERAL, text.c_str(), &slot, 0))
            << i;
        ASSERT_EQ("echo:" + text, std::string(slot));
    }
    zelCommsCloseContext(ctx);
    EXPECT_EQ(1u, serviceConnections() - before);
}

TEST_F(WinInetE2e, SixteenMebibyteTextsBothWays) {
    NEEDS_PEERS();
    std::string text(16u << 20, 'a');
    for (std::size_t i = 0; i < text.size(); i += 4099)
        text[i] = static_cast<char>('a' + (i / 4099) % 26);
    const Result r =
        sendOnce(target("http://127.0.0.1:" + peer("service_port") + "/activation"), text);
    ASSERT_EQ(ZEL_COMMS_RESPONSE_RECEIVED, r.status) << r.text.substr(0, 200);
    EXPECT_EQ(text.size() + 5, r.text.size());
    EXPECT_TRUE(r.text == "echo:" + text);
}

TEST_F(WinInetE2e, HttpsToTheServiceThroughTheTlsFrontEnd) {
    NEEDS_PEERS();
    const Result r =
        sendOnce(target("https://127.0.0.1:" + peer("service_tls_port") + "/activation"), "secure");
    EXPECT_EQ(ZEL_COMMS_RESPONSE_RECEIVED, r.status) << r.text;
    EXPECT_EQ("echo:secure", r.text);
}

// --- The exact-bytes server in this process ---------------------------------------------------

TEST_F(WinInetE2e, SilentKeepAliveCloseIsSentAgainOnANewConnection) {
    LoopbackServer server;
    CannedResponse first = connectAnswer();
    first.closeAfter = true; // closes the kept connection without saying so
    server.enqueue(first);
    server.setDefault(soapAnswer("second"));
    zelCommsContext *ctx = nullptr;
    const std::string t = target(server.url("/activation"));
    ASSERT_EQ(ZEL_COMMS_OPENED, zelCommsOpenContext(t.c_str(), &ctx, nullptr, nullptr));
    const char *slot = nullptr;
    ASSERT_EQ(ZEL_COMMS_RESPONSE_RECEIVED,
              zelCommsSendRequest(ctx, ZEL_COMMS_REQUEST_GENERAL, "one", &slot, 0));
    Sleep(300);
    EXPECT_EQ(ZEL_COMMS_RESPONSE_RECEIVED,
              zelCommsSendRequest(ctx, ZEL_COMMS_REQUEST_GENERAL, "two", &slot, 0));
    EXPECT_STREQ("second", slot);
    EXPECT_EQ(2u, server.connectionCount());
    zelCommsCloseContext(ctx);
}

TEST_F(WinInetE2e, NeverAnsweringServerEndsTheCallWithinTheReceiveTimeout) {
    LoopbackServer server(30);
    CannedResponse never = connectAnswer();
    never.delayMs = 25000;
    server.setDefault(never);
    const auto start = std::chrono::steady_clock::now();
    const Result r = sendOnce(target(server.url("/activation")), "x", clientWith(1500));
    const auto seconds = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count() /
                         1000.0;
    EXPECT_EQ(0, r.sendResult);
    EXPECT_EQ(ZEL_COMMS_ERR_CONNECTION, r.lastError);
    EXPECT_NE(std::string::npos, r.text.find("(HTTP client error 12002)")) << r.text;
    EXPECT_LT(seconds, 10.0);
}

TEST_F(WinInetE2e, UnansweredAuthenticationIsReadAsTheAnswerAtOnce) {
    // The real dialog has nobody to ask (it returns at once): the 401 is the answer.
    LoopbackServer server;
    CannedResponse denied;
    denied.bytes = zeltest::httpResponse(401, "denied\n", "text/plain",
                                         "WWW-Authenticate: Basic realm=\"zel\"\r\n");
    server.setDefault(denied);
    const auto start = std::chrono::steady_clock::now();
    const Result r = sendOnce(target(server.url("/activation")), "x");
    EXPECT_EQ(0, r.sendResult);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(WinInetE2e, ResolverCredentialsAreSentAgainWithTheBody) {
    LoopbackServer server;
    CannedResponse denied;
    denied.bytes = zeltest::httpResponse(401, "denied\n", "text/plain",
                                         "WWW-Authenticate: Basic realm=\"zel\"\r\n");
    // WinInet sends the stored credentials when the resend is challenged again (three round
    // trips, as for a proxy).
    server.enqueue(denied);
    server.enqueue(denied);
    server.setDefault(connectAnswer());
    auto client = clientWith(0, [](const zel::transport::ErrorDialogQuery &q) {
        zel::transport::ErrorDialogAnswer a;
        a.resolved = q.error == 12014 && q.status == 401;
        a.user = "zeluser";
        a.password = "pw";
        return a;
    });
    auto ctx = std::make_unique<SOAP_comms>(target(server.url("/activation")).c_str(), nullptr,
                                            nullptr, client);
    EXPECT_EQ(ZEL_COMMS_CONNECTED, ctx->connect());
    const std::vector<std::string> requests = server.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ("Basic emVsdXNlcjpwdw==", httpHeader(requests.back(), "Authorization"));
    EXPECT_EQ(zeltest::httpBody(requests.front()), zeltest::httpBody(requests.back()));
    zelCommsCloseContext(ctx.release());
}

TEST_F(WinInetE2e, NoResponseIsWrittenToTheDiskCache) {
    LoopbackServer server;
    const std::string marker = "cache-marker-" + std::to_string(GetTickCount64());
    server.setDefault(soapAnswer(marker));
    const Result r = sendOnce(target(server.url("/activation?" + marker)), "x");
    ASSERT_EQ(ZEL_COMMS_RESPONSE_RECEIVED, r.status) << r.text;
    char local[MAX_PATH] = {};
    ASSERT_NE(0u, GetEnvironmentVariableA("LOCALAPPDATA", local, sizeof(local)));
    const std::filesystem::path cache = std::filesystem::path(local) / "Microsoft" / "Windows";
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(cache, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (!it->is_regular_file())
            continue;
        const std::string content = readFile(it->path().string());
        EXPECT_EQ(std::string::npos, content.find(marker)) << it->path().string();
    }
}

// Redirects, unanswered and cut-off answers and trickles are in the client contract
// (tests/client_contract/).

// --- Other paths ---------------------------------------------------------------------------

TEST_F(WinInetE2e, AnIpv6LiteralEndpointIsReachedAndNamedInTheHostHeader) {
    LoopbackServer server(LoopbackServer::Family::V6);
    server.setDefault(soapAnswer("over-ipv6"));
    const Result r = sendOnce(target(server.url("/activation")), "x");
    EXPECT_EQ(ZEL_COMMS_RESPONSE_RECEIVED, r.status) << r.text;
    EXPECT_EQ("over-ipv6", r.text);
    ASSERT_FALSE(server.requests().empty());
    EXPECT_EQ("[::1]:" + std::to_string(server.port()),
              httpHeader(server.requests().front(), "Host"));
}

TEST_F(WinInetE2e, TheTargetsConnectTimeOut) {
    // Wine's WinInet has no working connect time-out: with the listen backlog full (SYNs
    // dropped) a connect ended with 12029 after 134.6 s, the kernel's SYN retries, whatever
    // INTERNET_OPTION_CONNECT_TIMEOUT said on the session, the connection or the request.
    // The option is set (session and request); that it holds cannot be shown under Wine.
    GTEST_SKIP() << "Wine ignores INTERNET_OPTION_CONNECT_TIMEOUT; not provable here";
}
} // namespace
