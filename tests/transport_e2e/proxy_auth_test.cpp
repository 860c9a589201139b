// Proxy authentication schemes through the exported functions: squid asking for Digest
// (digest_file_auth) or NTLM (ntlm_fake_auth) is answered with the target description's Userid
// and Passwd within the same send, for plain HTTP and for the CONNECT of an HTTPS tunnel; a
// context takes its challenge on the connection the refusal came on, and sends no Basic
// credential after the proxy asked for another scheme; the credentials never reach the origin;
// wrong ones fail the call with a detail that names the proxy's 407.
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

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using zeltest::ProxyAuthScheme;

struct SchemeCase {
    const char *name;
    std::vector<ProxyAuthScheme> offered; // in the order of the proxy's 407
    // The 407s a context takes: the first request goes with Basic; a proxy that wants Digest
    // answers it with its challenge, one that wants NTLM with its scheme's name only, so that
    // NTLM's own challenge follows.
    std::size_t refusalsHttp, refusalsHttps;
    bool admitsBasic; // the proxy takes the first request's Basic credential
    // The 407s of a later context of the process through the same proxy, which answers with
    // the scheme the proxy asked for from its first request (HTTP and HTTPS alike).
    std::size_t laterRefusals;
};

// A TCP relay on 127.0.0.1 between the client and its proxy: it counts the connections the
// client opens to the proxy and keeps every byte the client sent on them. It stops in its
// destructor, and by itself after a time limit.
class ClientSideRelay {
public:
    explicit ClientSideRelay(uint16_t proxyPort, int maxSeconds = 60)
        : proxyPort_(proxyPort),
          deadline_(std::chrono::steady_clock::now() + std::chrono::seconds(maxSeconds)) {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(0);
        socklen_t length = sizeof a;
        if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            ::listen(listenFd_, 16) != 0 ||
            ::getsockname(listenFd_, reinterpret_cast<sockaddr *>(&a), &length) != 0) {
            if (listenFd_ >= 0)
                ::close(listenFd_);
            throw std::runtime_error("ClientSideRelay: cannot listen");
        }
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~ClientSideRelay() {
        stopping_ = true;
        thread_.join();
        ::close(listenFd_);
    }
    ClientSideRelay(const ClientSideRelay &) = delete;
    ClientSideRelay &operator=(const ClientSideRelay &) = delete;

    uint16_t port() const { return port_; }
    std::size_t connections() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return connections_;
    }
    // What the client sent, all connections together, in the order it came.
    std::string clientBytes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return clientBytes_;
    }

private:
    struct Pair {
        int client, proxy;
    };
    static sockaddr_in loopback(uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
    static bool sendAll(int fd, const char *data, std::size_t n) {
        while (n > 0) {
            const ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            data += sent;
            n -= static_cast<std::size_t>(sent);
        }
        return true;
    }
    void run() {
        std::vector<Pair> pairs;
        char buffer[65536];
        while (!stopping_ && std::chrono::steady_clock::now() < deadline_) {
            std::vector<pollfd> fds{{listenFd_, POLLIN, 0}};
            for (const Pair &p : pairs) {
                fds.push_back({p.client, POLLIN, 0});
                fds.push_back({p.proxy, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), 50) <= 0)
                continue;
            std::vector<Pair> kept;
            for (std::size_t i = 0; i < pairs.size(); ++i) {
                const Pair p = pairs[i];
                bool open = true;
                for (int side = 0; side < 2 && open; ++side) {
                    if (!(fds[1 + 2 * i + side].revents & (POLLIN | POLLHUP | POLLERR)))
                        continue;
                    const int from = side == 0 ? p.client : p.proxy;
                    const ssize_t got = ::recv(from, buffer, sizeof buffer, 0);
                    if (got > 0 && side == 0) {
                        std::lock_guard<std::mutex> lock(mutex_);
                        clientBytes_.append(buffer, static_cast<std::size_t>(got));
                    }
                    open = got > 0 && sendAll(side == 0 ? p.proxy : p.client, buffer,
                                              static_cast<std::size_t>(got));
                }
                if (open) {
                    kept.push_back(p);
                } else {
                    ::close(p.client);
                    ::close(p.proxy);
                }
            }
            pairs.swap(kept);
            if (fds[0].revents & POLLIN) {
                const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
                const int proxy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                const sockaddr_in a = loopback(proxyPort_);
                if (client >= 0 && proxy >= 0 &&
                    ::connect(proxy, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0) {
                    pairs.push_back({client, proxy});
                    std::lock_guard<std::mutex> lock(mutex_);
                    ++connections_;
                } else {
                    if (client >= 0)
                        ::close(client);
                    if (proxy >= 0)
                        ::close(proxy);
                }
            }
        }
        for (const Pair &p : pairs) {
            ::close(p.client);
            ::close(p.proxy);
        }
    }

    const uint16_t proxyPort_;
    const std::chrono::steady_clock::time_point deadline_;
    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::size_t connections_ = 0;
    std::string clientBytes_;
    std::thread thread_;
};

std::size_t occurrences(const std::string &text, const std::string &part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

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
        freshProxy();
        options_.trustAnchorFile = ca_->caFile();
    }

    // A proxy offering the case's schemes, with a log of its own.
    void freshProxy() {
        proxy_ = nullptr;
        zeltest::ForwardProxyOptions options;
        options.schemes = GetParam().offered;
        proxy_ = std::make_unique<zeltest::ForwardProxy>(options);
    }

    std::string target(const std::string &uri, const std::string &user,
                       const std::string &password) const {
        return target(uri, user, password, proxy_->port());
    }
    std::string target(const std::string &uri, const std::string &user, const std::string &password,
                       uint16_t proxyPort) const {
        return "<Target><URI>" + uri +
               "</URI><Timeout>10</Timeout><ProxyDetails><Host>127.0.0.1</Host><Port>" +
               std::to_string(proxyPort) + "</Port><Userid>" + user + "</Userid><Passwd>" +
               password + "</Passwd></ProxyDetails></Target>";
    }

    // One context through the relay in front of the proxy: its operations (zelConnect, the
    // requests, zelDisconnect), each expected to succeed.
    void contextLife(const std::string &uri, ClientSideRelay &relay, int requests) {
        zelCommsContext *ctx =
            new SOAP_comms(target(uri, proxy_->user(), proxy_->password(), relay.port()).c_str(),
                           nullptr, nullptr, zel::transport::makePlatformClient(options_));
        const char *slot = nullptr;
        for (int i = 0; i < requests; ++i)
            EXPECT_NE(zelCommsSendRequest(ctx, ZEL_COMMS_REQUEST_GENERAL, "call", &slot, 0),
                      ZEL_COMMS_FAILED)
                << (slot ? slot : "") << proxy_->log();
        zelCommsCloseContext(ctx);
    }

    // The requests squid refused with 407 and those it passed, once it logged `passed` (squid
    // writes its access log a little after it answered; a tunnel's line when it closed).
    std::pair<std::size_t, std::size_t> refusedAndPassed(std::size_t passed) const {
        std::size_t refused = 0, seen = 0;
        for (int waited = 0; waited <= 3000 && seen < passed; waited += 50) {
            if (waited > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            refused = seen = 0;
            for (const std::string &line : proxy_->accessLog()) {
                refused += line.find("/407 ") != std::string::npos;
                seen += line.find("/200 ") != std::string::npos;
            }
        }
        return {refused, seen};
    }

    // A way to the service through the proxy, and what a context's first life takes on it:
    // 407s, and 200s (each operation, or the tunnel).
    struct Path {
        const char *name;
        std::string uri;
        std::size_t refusals, passed;
    };

    // For HTTP and HTTPS: a fresh proxy and a relay in front of it, one context life through
    // them with its 407s and 200s checked, then more(path, relay).
    template <class More> void afterAFirstLifeOnEachPath(More more) {
        zeltest::ActivationService service;
        zeltest::TlsServer tls(ca_->valid().cert, ca_->valid().key, service.port());
        const Path paths[] = {{"HTTP", service.endpoint(), GetParam().refusalsHttp, 5},
                              {"HTTPS", tls.url("/activation"), GetParam().refusalsHttps, 1}};
        for (const Path &path : paths) {
            SCOPED_TRACE(path.name);
            freshProxy();
            ClientSideRelay relay(proxy_->port());
            contextLife(path.uri, relay, 3);
            const auto [refused, passed] = refusedAndPassed(path.passed);
            EXPECT_EQ(passed, path.passed) << proxy_->log();
            EXPECT_EQ(refused, path.refusals);
            more(path, relay);
        }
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
    const auto [refused, passed] = refusedAndPassed(12);
    // Connect, ten requests and disconnect; the first request's Basic try is refused once.
    EXPECT_EQ(passed, 12u) << proxy_->log();
    EXPECT_LE(refused, 1u) << proxy_->log();
}

// A context through the proxy takes the fewest challenges its scheme allows, on one
// connection: also over HTTPS, where the tunnel's CONNECT that the proxy refused is answered
// on the connection the refusal came on (squid keeps it open).
TEST_P(ProxyAuthentication, AContextTakesItsChallengeOnOneConnection) {
    afterAFirstLifeOnEachPath(
        [](const Path &, ClientSideRelay &relay) { EXPECT_EQ(relay.connections(), 1u); });
}

// A later context through a proxy that asked an earlier one for Digest or NTLM answers with
// that scheme from its first request: the one 407 of the scheme's own challenge, and no Basic
// credential before it.
TEST_P(ProxyAuthentication, ALaterContextAnswersWithTheSchemeTheProxyAskedFor) {
    afterAFirstLifeOnEachPath([this](const Path &path, ClientSideRelay &relay) {
        const std::size_t mark = relay.clientBytes().size();
        for (int later = 1; later <= 2; ++later) {
            SCOPED_TRACE(later);
            const std::size_t before = relay.clientBytes().size();
            contextLife(path.uri, relay, 3);
            const auto [refused, passed] = refusedAndPassed(path.passed * (later + 1));
            EXPECT_EQ(passed, path.passed * (later + 1)) << proxy_->log();
            EXPECT_EQ(refused, path.refusals + GetParam().laterRefusals * later);
            const std::size_t basic =
                occurrences(relay.clientBytes().substr(before), "Proxy-Authorization: Basic ");
            EXPECT_EQ(basic > 0, GetParam().admitsBasic);
        }
        EXPECT_GT(relay.clientBytes().size(), mark);
        EXPECT_EQ(relay.connections(), 3u);
    });
}

// Once the proxy asked for Digest or NTLM, no Basic credential goes to it again: not with a
// later request, nor with a later tunnel's CONNECT (the origin here closes every connection, so
// that each operation opens a tunnel of its own).
TEST_P(ProxyAuthentication, NoBasicCredentialFollowsAChallengeForAnotherScheme) {
    zeltest::LoopbackServer origin;
    const std::string connectAnswer = zeltest::httpResponse(
        200, zeltest::soap11Envelope("<zel2:zelConnectResponse><connectionHandle>7"
                                     "</connectionHandle></zel2:zelConnectResponse>"));
    origin.enqueue({connectAnswer, std::string::npos, true});
    origin.setDefault(
        {zeltest::httpResponse(200, zeltest::soap11Envelope(
                                        "<zel2:zelRequestResponse><responseData>done</responseData>"
                                        "</zel2:zelRequestResponse>")),
         std::string::npos, true});
    zeltest::TlsServer tls(ca_->valid().cert, ca_->valid().key, origin.port());
    for (const std::string &uri : {origin.url("/activation"), tls.url("/activation")}) {
        SCOPED_TRACE(uri);
        ClientSideRelay relay(proxy_->port());
        const std::size_t before = origin.requestCount();
        contextLife(uri, relay, 3);
        // zelConnect, three requests and zelDisconnect, each on a connection to the origin of
        // its own.
        const std::size_t operations = origin.requestCount() - before;
        EXPECT_EQ(operations, 5u);
        const std::size_t basic = occurrences(relay.clientBytes(), "Proxy-Authorization: Basic ");
        // A proxy that takes Basic gets it with every request it sees (the tunnel's CONNECTs over
        // HTTPS); any other only with the first.
        EXPECT_EQ(basic, GetParam().admitsBasic ? operations : 1u);
    }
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
    ::testing::Values(
        SchemeCase{"Basic", {ProxyAuthScheme::Basic}, 0, 0, true, 0},
        SchemeCase{"Digest", {ProxyAuthScheme::Digest}, 1, 1, false, 1},
        SchemeCase{"Ntlm", {ProxyAuthScheme::Ntlm}, 2, 2, false, 1},
        SchemeCase{
            "DigestOrBasic", {ProxyAuthScheme::Digest, ProxyAuthScheme::Basic}, 0, 0, true, 0},
        SchemeCase{
            "NtlmOrDigest", {ProxyAuthScheme::Ntlm, ProxyAuthScheme::Digest}, 1, 1, false, 1}),
    [](const ::testing::TestParamInfo<SchemeCase> &i) { return std::string(i.param.name); });

} // namespace
