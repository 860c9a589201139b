// End to end through the library's exported functions and the transport over
// the libcurl client: HTTPS against stunnel with the test CA, squid with Basic
// authentication for HTTP and HTTPS, time-outs, connection reuse and large
// texts. Every peer is started by the test on loopback and stopped by it.
#include "activation_service.h"
#include "api/zelcomms.h"
#include "comms/soap_comms.h"
#include "external_process.h"
#include "forward_proxy.h"
#include "loopback_server.h"
#include "soapActivationBindingProxy.h"
#include "test_ca.h"
#include "tls_server.h"
#include "transport/client.h"
#include "transport/plugin.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using zeltest::httpHeader;

// What one send left behind. The numbers start at -1 to mark them as not yet filled in, and the
// texts are copies, so they can be read after the context is closed.
struct Result {
    int32_t sendResult = -1;
    int32_t status = -1;
    int32_t lastError = -1;
    std::string text; // the text slot after the send: response or fault text
    std::string fault;
};

// Builds the target description. Extra is inserted as it is, after the time-out, and nothing is
// escaped, so callers pass text that is already valid inside XML.
std::string target(const std::string &uri, const std::string &extra = "", int timeout = 10) {
    return "<Target><URI>" + uri + "</URI><Timeout>" + std::to_string(timeout) + "</Timeout>" +
           extra + "</Target>";
}

// Makes the proxy element that callers hand to target() as its extra part. The proxy is always
// addressed on 127.0.0.1.
std::string proxyDetails(uint16_t port, const std::string &user, const std::string &password) {
    return "<ProxyDetails><Host>127.0.0.1</Host><Port>" + std::to_string(port) + "</Port><Userid>" +
           user + "</Userid><Passwd>" + password + "</Passwd></ProxyDetails>";
}

// The CA and the proxy are started once for the suite, while the client options are new for each
// test. The proxy's log therefore grows from test to test, and a test that counts its lines has to
// note the size beforehand.
class LibraryE2eTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ca_ = new zeltest::TestCa();
        proxy_ = new zeltest::ForwardProxy();
    }
    static void TearDownTestSuite() {
        delete proxy_;
        delete ca_;
        proxy_ = nullptr;
        ca_ = nullptr;
    }
    void SetUp() override { options_.trustAnchorFile = ca_->caFile(); }

    // A context over a client with the test's options (the test CA trusted), opened as
    // zelCommsOpenContext opens one; zelCommsCloseContext closes it.
    zelCommsContext *openContext(const std::string &targetDescription) {
        // The client is built from the options as they stand at this moment, so a test sets its
        // time-outs or its dialog hook before it opens a context.
        return new SOAP_comms(targetDescription.c_str(), nullptr, nullptr,
                              zel::transport::makePlatformClient(options_));
    }

    // Opens a context, sends one request (type 3), and closes it.
    Result sendOnce(const std::string &target, const std::string &request) {
        Result r;
        zelCommsContext *ctx = openContext(target);
        EXPECT_EQ(zelCommsGetStatus(ctx), ZEL_COMMS_OPENED);
        const char *slot = nullptr;
        // The first send on a new context also makes the connect call, so a connection problem
        // shows up here and not when the context is opened.
        r.sendResult =
            zelCommsSendRequest(ctx, ZEL_COMMS_REQUEST_GENERAL, request.c_str(), &slot, 0);
        r.status = zelCommsGetStatus(ctx);
        r.lastError = zelCommsGetLastError(ctx);
        // The slot and the fault point to text handed out by the library, so both are copied
        // before the context is closed. A null pointer leaves the string empty.
        if (slot)
            r.text = slot;
        if (const char *f = zelCommsGetFault(ctx))
            r.fault = f;
        zelCommsCloseContext(ctx);
        return r;
    }

    // One zelConnect over a bare proxy with the transport registered over a client with the
    // test's options; the runtime's error code, and the platform's error code in errnum.
    std::pair<int, int> rawConnect(const std::string &endpoint, int recvTimeout = 0) {
        ActivationBindingProxy proxy(SOAP_IO_KEEPALIVE | SOAP_C_UTFSTRING);
        // gSOAP reads a positive value as seconds and a negative one as microseconds; 0 sets no
        // limit here.
        proxy.recv_timeout = recvTimeout;
        EXPECT_EQ(
            zel::transport::registerTransport(&proxy, zel::transport::makePlatformClient(options_)),
            SOAP_OK);
        ULONG64 handle = 0;
        int rc = proxy.zelConnect(endpoint.c_str(), nullptr, 10, handle);
        // The code lives in the proxy object, so it is saved before destroy() clears that object
        // up.
        int errnum = proxy.errnum;
        proxy.destroy();
        return {rc, errnum};
    }

    // The service's log lines of one operation ("zelRequest", ...).
    static size_t operations(const zeltest::ActivationService &service, const std::string &op) {
        size_t n = 0;
        // Searching backwards from position 0 can match only at the start of the line. The added
        // space keeps an operation from matching a longer name that begins with it, and the
        // comparison adds 0 or 1.
        for (const auto &line : service.logLines())
            n += line.rfind(op + " ", 0) == 0;
        return n;
    }

    zel::transport::ClientOptions options_;
    static zeltest::TestCa *ca_;
    static zeltest::ForwardProxy *proxy_;
};

zeltest::TestCa *LibraryE2eTest::ca_ = nullptr;
zeltest::ForwardProxy *LibraryE2eTest::proxy_ = nullptr;

TEST_F(LibraryE2eTest, HttpsWithATrustedCertificateWorks) {
    zeltest::ActivationService service;
    zeltest::TlsServer tls(ca_->valid().cert, ca_->valid().key, service.port());
    for (const char *host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        Result r = sendOnce(target(tls.url("/activation", host)), "over tls");
        EXPECT_EQ(r.sendResult, ZEL_COMMS_RESPONSE_RECEIVED) << r.text;
        EXPECT_EQ(r.text, "echo:over tls");
    }
    // One for each of the two host names; the service behind the front end is the same.
    EXPECT_EQ(operations(service, "zelRequest"), 2u);
}

// What the library makes of each certificate problem is in the client contract
// (tests/client_contract/, CertificateContract); here the runtime's own connect.
TEST_F(LibraryE2eTest, BadCertificatesFailTheConnectAndNeverPass) {
    zeltest::ActivationService service;
    struct Case {
        const char *name;
        const zeltest::CertificateFiles &files;
        int platformError;
    } cases[] = {
        {"expired", ca_->expired(), 12037},
        {"wrong host", ca_->wrongHost(), 12038},
        {"unknown CA", ca_->unknownCa(), 12045},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        zeltest::TlsServer tls(c.files.cert, c.files.key, service.port());
        // The runtime underneath tells the problems apart by the platform's code.
        auto [rc, errnum] = rawConnect(tls.url("/activation"));
        EXPECT_EQ(rc, SOAP_HTTP_ERROR);
        EXPECT_EQ(errnum, c.platformError);
    }
    EXPECT_TRUE(service.logLines().empty());
}

TEST_F(LibraryE2eTest, AcceptedCertificateProblemPassesThroughTheDialogHook) {
    zeltest::ActivationService service;
    // The test CA issued this certificate, but for another host, so the name is the only thing the
    // client objects to.
    zeltest::TlsServer tls(ca_->wrongHost().cert, ca_->wrongHost().key, service.port());
    std::vector<uint32_t> asked;
    // The hook has to be in place before sendOnce, which builds the client. It notes each error it
    // is asked about and answers that it is resolved, which lets the request go on.
    options_.errorDialog = [&](const zel::transport::ErrorDialogQuery &q) {
        asked.push_back(q.error);
        zel::transport::ErrorDialogAnswer a;
        a.resolved = true;
        return a;
    };
    Result r = sendOnce(target(tls.url("/activation")), "accepted");
    EXPECT_EQ(r.sendResult, ZEL_COMMS_RESPONSE_RECEIVED) << r.text;
    EXPECT_EQ(r.text, "echo:accepted");
    // Asked once per HTTP request: the connect, the request and the disconnect.
    EXPECT_EQ(asked, (std::vector<uint32_t>{12038, 12038, 12038}));
}

TEST_F(LibraryE2eTest, ThroughTheProxyWithBasicCredentialsForHttpAndHttps) {
    zeltest::ActivationService service;
    zeltest::TlsServer tls(ca_->valid().cert, ca_->valid().key, service.port());
    // The proxy is shared with the other tests, so growth is measured from here.
    size_t logged = proxy_->accessLog().size();
    // The first URI is plain HTTP and is forwarded by the proxy, the second is https and needs a
    // CONNECT tunnel.
    for (const std::string &uri : {service.endpoint(), tls.url("/activation")}) {
        SCOPED_TRACE(uri);
        Result r = sendOnce(
            target(uri, proxyDetails(proxy_->port(), proxy_->user(), proxy_->password())), "hi");
        EXPECT_EQ(r.sendResult, ZEL_COMMS_RESPONSE_RECEIVED) << r.text << proxy_->log();
        EXPECT_EQ(r.text, "echo:hi");
    }
    EXPECT_EQ(operations(service, "zelRequest"), 2u);
    EXPECT_GT(proxy_->accessLog().size(), logged);
}

TEST_F(LibraryE2eTest, WithoutProxyDetailsTheSystemProxySettingsApply) {
    zeltest::ActivationService service;
    // The credentials are part of the proxy URL, in the user:password@host form that libcurl
    // accepts in its environment variables.
    std::string systemProxy = "http://" + proxy_->user() + ":" + proxy_->password() +
                              "@127.0.0.1:" + std::to_string(proxy_->port());
    size_t logged = proxy_->accessLog().size();
    ::setenv("http_proxy", systemProxy.c_str(), 1);
    ::unsetenv("no_proxy");
    // The variable is set only around this one send. It belongs to the whole process, so leaving
    // it set would route later tests through the proxy too.
    Result r = sendOnce(target(service.endpoint()), "via the system proxy");
    ::unsetenv("http_proxy");
    EXPECT_EQ(r.sendResult, ZEL_COMMS_RESPONSE_RECEIVED) << r.text;
    EXPECT_EQ(r.text, "echo:via the system proxy");
    // The proxy may write its log lines a little after the client has its answers, so the count is
    // polled: up to 100 rounds of 20 ms, about 2 seconds in all.
    for (int i = 0; i < 100 && proxy_->accessLog().size() < logged + 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // zelConnect, zelRequest and zelDisconnect went through it.
    EXPECT_EQ(proxy_->accessLog().size(), logged + 3);
}

// A refused see-other is in the client contract (tests/client_contract/,
// ASeeOtherFailsTheCallNamingTheRedirect); here the redirects that are followed reach the
// service with the call.
TEST_F(LibraryE2eTest, ARedirectedCallReachesTheServiceWithItsRequest) {
    zeltest::ActivationService service;
    for (int code : {301, 302, 307, 308}) {
        SCOPED_TRACE(code);
        // Every request to the origin is redirected to the service.
        zeltest::LoopbackServer origin;
        origin.setDefault({zeltest::httpResponse(code, "", "", "Location: " + service.endpoint())});
        const std::string text = "redirected " + std::to_string(code);
        Result r = sendOnce(target(origin.url("/activation")), text);
        EXPECT_EQ(r.sendResult, ZEL_COMMS_RESPONSE_RECEIVED) << r.text;
        EXPECT_EQ(r.text, "echo:" + text);
    }
    // The four that follow: zelConnect, zelRequest and zelDisconnect each reached the service.
    EXPECT_EQ(operations(service, "zelRequest"), 4u);
    EXPECT_EQ(operations(service, "zelConnect"), 4u);
}

TEST_F(LibraryE2eTest, ServerCredentialsFromTheDialogHookAnswerA401) {
    zeltest::LoopbackServer origin;
    // The queued 401 is used up by the first request; the default below answers the repeated one.
    origin.enqueue({zeltest::httpResponse(401, "who are you", "text/plain",
                                          "WWW-Authenticate: Basic realm=\"zel\"")});
    origin.setDefault({zeltest::httpResponse(
        200, zeltest::soap11Envelope("<zel2:zelConnectResponse><connectionHandle>7"
                                     "</connectionHandle></zel2:zelConnectResponse>"))});
    options_.errorDialog = [](const zel::transport::ErrorDialogQuery &q) {
        zel::transport::ErrorDialogAnswer a;
        // Only a server's request for credentials is resolved. Any other error stays unresolved,
        // so it would fail the call instead of being hidden by the hook.
        a.resolved = q.error == 12014 && q.status == 401;
        a.user = "alice";
        a.password = "wonder";
        return a;
    };
    // The bare proxy makes a single connect call with no request or disconnect after it, so the
    // count of two below is exactly the first try and its repeat.
    auto [rc, errnum] = rawConnect(origin.url("/activation"));
    EXPECT_EQ(rc, SOAP_OK) << errnum;
    ASSERT_EQ(origin.requests().size(), 2u);
    // The first try carries no credentials; they are sent only after the server has asked for
    // them.
    EXPECT_EQ(httpHeader(origin.requests()[0], "Authorization"), "");
    // The Basic scheme joins user and password from the hook with a colon, "alice:wonder", and
    // encodes that in Base64.
    EXPECT_EQ(httpHeader(origin.requests()[1], "Authorization"), "Basic YWxpY2U6d29uZGVy");
    // The same body both times.
    EXPECT_EQ(zeltest::httpBody(origin.requests()[0]), zeltest::httpBody(origin.requests()[1]));
    // Two empty bodies would be equal as well, so this makes sure that the repeated request still
    // holds the call.
    EXPECT_NE(zeltest::httpBody(origin.requests()[1]).find("zelConnect"), std::string::npos);
}

// A TCP port that accepts connections (the kernel completes them into the
// backlog) and never reads or answers.
class SilentPort {
public:
    SilentPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The address starts zeroed, so its port is 0 and the kernel picks a free one; getsockname
        // below reads back which.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd_, 8), 0);
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        // The port comes back in network byte order and is converted before it goes into the URL.
        port_ = ntohs(a.sin_port);
    }
    ~SilentPort() { ::close(fd_); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/activation"; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Through the exported functions the client's receive time-out is in the client contract
// (tests/client_contract/, the failure class NoAnswerWithinTheReceiveTimeOut); here the
// runtime's receive time-out, which the session set-up reads.
TEST_F(LibraryE2eTest, AServerThatNeverAnswersEndsInATimeOut) {
    SilentPort silent;
    auto [rc, errnum] = rawConnect(silent.url(), -300000); // 300 ms
    EXPECT_EQ(rc, SOAP_HTTP_ERROR);
    EXPECT_EQ(errnum, 12002);
}

TEST_F(LibraryE2eTest, OneConnectionForManySequentialCallsOnOneContext) {
    zeltest::ActivationService service;
    zeltest::TlsServer tls(ca_->valid().cert, ca_->valid().key, service.port());
    // The front end's count may already be above 0 before the test connects, so only the
    // difference is checked.
    size_t before = tls.connectionCount();
    zelCommsContext *ctx = openContext(target(tls.url("/activation")));
    ASSERT_EQ(zelCommsGetStatus(ctx), ZEL_COMMS_OPENED);
    const char *slot = nullptr;
    for (int i = 0; i < 25; ++i) {
        std::string text = "call " + std::to_string(i);
        ASSERT_EQ(zelCommsSendRequest(ctx, ZEL_COMMS_REQUEST_GENERAL, text.c_str(), &slot, 0),
                  ZEL_COMMS_RESPONSE_RECEIVED)
            << (slot ? slot : "");
        // The slot is compared before the next send, which writes to the same pointer.
        EXPECT_EQ(std::string(slot), "echo:" + text);
    }
    // The disconnect is sent while closing, so the counts below are taken only afterwards.
    zelCommsCloseContext(ctx);
    // The context connects on its first send and keeps the connection handle for the 24 that
    // follow.
    EXPECT_EQ(operations(service, "zelConnect"), 1u);
    EXPECT_EQ(operations(service, "zelRequest"), 25u);
    EXPECT_EQ(operations(service, "zelDisconnect"), 1u);
    // All 27 HTTP requests, one connect, 25 calls and one disconnect, shared a single TLS
    // connection.
    EXPECT_EQ(tls.connectionCount() - before, 1u);
}

TEST_F(LibraryE2eTest, SixteenMebibyteTextsBothWays) {
    zeltest::ActivationService service;
    zeltest::TlsServer tls(ca_->valid().cert, ca_->valid().key, service.port());
    // 16 << 20 is 16777216 bytes.
    std::string big(16u << 20, 'x');
    // Every 1000th byte gets a letter that moves on through the alphabet: 'a' at 0, 'b' at 1000,
    // and 'a' again at 26000. Blocks that were lost, repeated or swapped on the way would be
    // likely to show, which a run of equal bytes would hide.
    for (size_t i = 0; i < big.size(); i += 1000)
        big[i] = static_cast<char>('a' + (i / 1000) % 26);
    for (const std::string &uri : {service.endpoint(), tls.url("/activation")}) {
        SCOPED_TRACE(uri);
        Result r = sendOnce(target(uri), big);
        ASSERT_EQ(r.sendResult, ZEL_COMMS_RESPONSE_RECEIVED) << r.text.substr(0, 300);
        // The 5 is the length of "echo:", so 16777221 bytes are expected. A cut text is reported
        // by its size.
        EXPECT_EQ(r.text.size(), big.size() + 5);
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 16 MiB texts on a
        // mismatch.
        EXPECT_TRUE(r.text == "echo:" + big);
    }
}

} // namespace
