// The libcurl client through its interface, against real peers on loopback:
// the loopback server, stunnel with the test certificates, squid with Basic
// authentication.
#include "forward_proxy.h"
#include "loopback_server.h"
#include "test_ca.h"
#include "tls_server.h"
#include "transport/client.h"
#include "transport/curl/curl_digest.h"
#include "transport/curl/curl_objects.h"
#include "transport/curl/curl_proxy_schemes.h"
#include "transport/url.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace zel::transport;
using zeltest::CannedResponse;
using zeltest::httpHead;
using zeltest::httpHeader;
using zeltest::httpResponse;

// Notices of the status callback, in order.
struct Notice {
    ContextValue context;
    std::uint32_t status;
};
// Shared by the whole process and not locked, so only sessions used from the test's own thread may
// report here. SetUp empties it, which keeps one test's notices out of the next one's counts.
std::vector<Notice> gNotices;

void recordNotice(Handle, ContextValue context, std::uint32_t status, void *, std::uint32_t) {
    gNotices.push_back({context, status});
}

// Counts the connection-closed notices that carry this context. Tests give each request a context
// number of its own, so the count tells which request was informed and not just that some
// connection closed.
size_t closedNotices(ContextValue context) {
    size_t n = 0;
    for (const auto &x : gNotices)
        n += x.context == context && x.status == inet::kStatusConnectionClosed;
    return n;
}

// How one request ended. sent with readFailed means the head arrived and the body broke off: body
// then holds the bytes read before the break, and error the code of the failed read. An HTTP error
// status such as 500 is still sent, with error left alone.
struct Outcome {
    bool sent = false;
    std::uint32_t error = 0; // lastError after a failed send or read
    std::uint32_t status = 0;
    std::string body;
    bool readFailed = false;
};

// Zero, an empty proxy and null credentials mean that the option is not set at all, so openSession
// leaves the client's own default in place.
struct SessionOptions {
    std::uint32_t accessType = inet::kOpenTypePreconfig;
    std::string proxy;
    const char *proxyUser = nullptr;
    const char *proxyPassword = nullptr;
    std::uint32_t receiveMs = 0;
    std::uint32_t connectMs = 0;
};

class CurlClientTest : public ::testing::Test {
protected:
    // One certificate authority serves all tests of a suite. The pointer is static because gtest
    // builds a new fixture object for each test. Suites derived from this one run the same pair
    // again, so each of them gets an authority of its own.
    static void SetUpTestSuite() { ca_ = new zeltest::TestCa(); }
    static void TearDownTestSuite() {
        delete ca_;
        ca_ = nullptr;
    }
    void SetUp() override {
        // Must come before the session is opened, since openSession registers recordNotice.
        gNotices.clear();
        client_ = makePlatformClient(clientOptions(ca_->caFile()));
        session_ = openSession({});
    }
    void TearDown() override {
        // A session handle belongs to the client that made it, so it is closed while that client
        // still exists. A test that closes session_ itself must also set it to null, or this close
        // is expected to succeed a second time.
        if (session_) {
            EXPECT_TRUE(client_->closeHandle(session_));
        }
        client_.reset();
    }

    // The client trusts the test CA (or, with an empty text, the system's store), and its
    // error dialog asks whatever resolver the test has set at that moment.
    ClientOptions clientOptions(const std::string &trustAnchor) {
        ClientOptions options;
        options.trustAnchorFile = trustAnchor;
        // Captures the fixture and looks at resolver_ on each call, so setResolver works after the
        // client has been made. With no resolver set, the answer is a default ErrorDialogAnswer,
        // with which the tests expect a failed send or a 401 to stand.
        options.errorDialog = [this](const ErrorDialogQuery &q) {
            return resolver_ ? resolver_(q) : ErrorDialogAnswer{};
        };
        return options;
    }
    void setResolver(ErrorDialogResolver resolver) { resolver_ = std::move(resolver); }

    // Replaces the fixture's client (and its session) by one made with these options.
    void useClient(const ClientOptions &options) {
        // The old session has to be closed on the old client; its handle means nothing to the new
        // one. Handles a test opened before this call are not carried over either.
        if (session_) {
            EXPECT_TRUE(client_->closeHandle(session_));
        }
        client_ = makePlatformClient(options);
        session_ = openSession({});
    }

    // The options are set before any connection object is made from the session. Credentials are
    // passed with strlen, so without their terminator, and the time-outs as four-byte integers in
    // milliseconds.
    Handle openSession(const SessionOptions &o) {
        Handle s = client_->openSession("gSOAP", o.accessType,
                                        o.proxy.empty() ? nullptr : o.proxy.c_str(), nullptr, 0);
        // EXPECT and not ASSERT, because ASSERT returns without a value and so compiles only in
        // functions that return void. The same holds for open, finish and exchange.
        EXPECT_NE(s, nullptr);
        if (o.proxyUser)
            client_->setOption(s, inet::kOptionProxyUsername, o.proxyUser,
                               static_cast<std::uint32_t>(strlen(o.proxyUser)));
        if (o.proxyPassword)
            client_->setOption(s, inet::kOptionProxyPassword, o.proxyPassword,
                               static_cast<std::uint32_t>(strlen(o.proxyPassword)));
        if (o.receiveMs)
            client_->setOption(s, inet::kOptionReceiveTimeout, &o.receiveMs, 4);
        if (o.connectMs)
            client_->setOption(s, inet::kOptionConnectTimeout, &o.connectMs, 4);
        // Every session opened here reports to gNotices. A test that uses sessions on several
        // threads calls the client's own openSession and so leaves the callback out.
        client_->setStatusCallback(s, recordNotice);
        return s;
    }

    // Opens a connection object and a request for url as the transport does.
    std::pair<Handle, Handle> open(Handle session, const std::string &url, ContextValue context,
                                   const char *verb = "POST") {
        UrlParts parts;
        EXPECT_TRUE(client_->crackUrl(url.c_str(), parts)) << url;
        Handle c = client_->connect(session, parts.host, parts.port, "", "", inet::kServiceHttp, 0,
                                    context);
        EXPECT_NE(c, nullptr);
        std::uint32_t flags = inet::kFlagKeepConnection;
        // The scheme is not passed to connect or openRequest; this flag is what makes the request
        // a TLS one. Port 443 alone would not, since the port is taken from the URL separately.
        if (parts.scheme == inet::kSchemeHttps)
            flags |= inet::kFlagSecure;
        Handle r =
            client_->openRequest(c, verb, parts.path, "HTTP/1.1", nullptr, nullptr, flags, context);
        EXPECT_NE(r, nullptr);
        return {c, r};
    }

    // The result is dropped on purpose: with the add-if-new flag a second header of the same name
    // is refused, and the test that passes Content-Type and content-type relies on the first one
    // staying.
    void addHeader(Handle r, const std::string &name, const std::string &value) {
        std::string line = name + ": " + value + "\r\n";
        client_->addRequestHeaders(r, line.c_str(), static_cast<std::uint32_t>(line.size()),
                                   inet::kAddReqFlagAddIfNew);
    }

    // Sends (with the dialog loop of the transport), then reads the whole body.
    Outcome finish(Handle r, const std::string &body) {
        Outcome out;
        // At most five sends, so a resolver that says yes to the same problem over and over cannot
        // hang the test. A certificate with two accepted problems needs three: one failure for
        // each problem and then the send that passes.
        for (int round = 0; round < 5; ++round) {
            out.sent = client_->sendRequest(r, nullptr, 0, body.data(),
                                            static_cast<std::uint32_t>(body.size()));
            if (!out.sent) {
                out.error = client_->lastError();
                std::uint32_t e = out.error;
                // Only these codes are put to the dialog. Any other, such as a time-out or a
                // refused connection, ends the request at once with that code in error.
                bool resolvable = e == inet::kErrorSecCertDateInvalid ||
                                  e == inet::kErrorSecCertCnInvalid || e == inet::kErrorInvalidCa ||
                                  e == inet::kErrorHttpsToHttpOnRedir ||
                                  e == inet::kErrorClientAuthCertNeeded;
                // The dialog answers 0 when the problem was accepted, and the same request handle
                // is then sent again with the same body. Any other answer returns here, before a
                // status or body is looked for.
                if (resolvable && client_->errorDialog(r, e, inet::kErrorUiAll) == 0)
                    continue;
                return out;
            }
            std::uint32_t len = 4;
            EXPECT_TRUE(
                client_->queryInfo(r, inet::kQueryStatusCodeNumber, &out.status, &len, nullptr));
            // A 401 or 407 is a successful send, so the dialog is asked separately and answers
            // with the force-retry code, not 0, when it has new credentials. Without them the loop
            // ends and the 401 or 407 body is read like any other.
            if ((out.status == 401 || out.status == 407) &&
                client_->errorDialog(r, inet::kErrorIncorrectPassword, inet::kErrorUiAll) ==
                    inet::kErrorForceRetry)
                continue;
            break;
        }
        std::vector<char> buf(65536);
        for (;;) {
            std::uint32_t n = 0;
            // A read that succeeds with 0 bytes is the end of the body; a read that returns false
            // is a broken transfer. Keeping the two apart is what lets a test tell a short answer
            // from a cut one.
            if (!client_->readFile(r, buf.data(), static_cast<std::uint32_t>(buf.size()), &n)) {
                out.readFailed = true;
                out.error = client_->lastError();
                break;
            }
            if (n == 0)
                break;
            out.body.append(buf.data(), n);
        }
        return out;
    }

    // The whole life of one request: open, headers, send, read, close. The request is closed
    // before the connection object it was made from. The session stays open, so the network
    // connection may be kept for the next exchange.
    Outcome exchange(Handle session, const std::string &url, const std::string &body,
                     ContextValue context = 1,
                     const std::vector<std::pair<std::string, std::string>> &headers = {}) {
        auto [c, r] = open(session, url, context);
        for (const auto &h : headers)
            addHeader(r, h.first, h.second);
        Outcome out = finish(r, body);
        EXPECT_TRUE(client_->closeHandle(r));
        EXPECT_TRUE(client_->closeHandle(c));
        return out;
    }

    static zeltest::TestCa *ca_;
    ErrorDialogResolver resolver_;
    std::unique_ptr<Client> client_;
    Handle session_ = nullptr;
    // A new server for each test, so its counts of requests and connections begin at zero and can
    // be compared with exact numbers.
    zeltest::LoopbackServer server_;
};

zeltest::TestCa *CurlClientTest::ca_ = nullptr;

// The rules themselves are tested with the splitter (tests/transport/url_test.cpp).
TEST_F(CurlClientTest, CrackUrlSplitsByTheSharedRules) {
    // The last two URLs fail to split, one for its scheme and one for port 0, so the error path is
    // compared too: crackUrl must return false and leave the splitter's code in lastError.
    for (const char *url : {"http://127.0.0.1:8080/activation", "https://[::1]/x?y#z",
                            "HTTP://h/a b", "ftp://host/x", "http://h:0/"}) {
        SCOPED_TRACE(url);
        UrlParts expected, parts;
        const std::uint32_t error = splitUrl(url, expected);
        EXPECT_EQ(client_->crackUrl(url, parts), error == 0);
        if (error != 0) {
            EXPECT_EQ(client_->lastError(), error);
            continue;
        }
        EXPECT_EQ(parts.scheme, expected.scheme);
        EXPECT_STREQ(parts.host, expected.host);
        EXPECT_EQ(parts.port, expected.port);
        EXPECT_STREQ(parts.path, expected.path);
    }
}

TEST_F(CurlClientTest, AnIpv6HostFromCrackUrlReachesTheServer) {
    std::unique_ptr<zeltest::LoopbackServer> server6;
    try {
        // The constructor throws where the machine has no IPv6 loopback; that skips the test and
        // does not fail it.
        server6 = std::make_unique<zeltest::LoopbackServer>(zeltest::LoopbackServer::Family::V6);
    } catch (const std::exception &e) {
        GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
    }
    server6->setDefault({httpResponse(200, "over six")});
    Outcome out = exchange(session_, server6->url("/six"), "x");
    ASSERT_TRUE(out.sent) << out.error;
    EXPECT_EQ(out.body, "over six");
    ASSERT_EQ(server6->requests().size(), 1u);
    // The brackets must survive from the URL through connect to the Host header. With port 8080
    // the header would read [::1]:8080; without the brackets the port could not be told from the
    // address.
    EXPECT_EQ(httpHeader(server6->requests()[0], "Host"),
              "[::1]:" + std::to_string(server6->port()));
}

TEST_F(CurlClientTest, PostCarriesTheBodyOnceWithTheRequestsOwnHeaders) {
    server_.setDefault({httpResponse(200, "<ok/>")});
    // The caller passes a Content-Length of its own besides the body, as the runtime does, so the
    // client has two sources for that header and must send it once.
    std::string body(3000, 'b');
    std::string host = "127.0.0.1:" + std::to_string(server_.port());
    Outcome out = exchange(session_, server_.url("/activation"), body, 1,
                           {{"Host", host},
                            {"User-Agent", "gSOAP/2.8E"},
                            {"Content-Type", "text/xml; charset=utf-8"},
                            {"content-type", "text/plain"}, // not new: ignored
                            {"Content-Length", std::to_string(body.size())},
                            {"Connection", "keep-alive"},
                            {"SOAPAction", "\"urn:#zelConnect\""}});
    ASSERT_TRUE(out.sent) << out.error;
    EXPECT_EQ(out.status, 200u);
    EXPECT_EQ(out.body, "<ok/>");
    ASSERT_EQ(server_.requests().size(), 1u);
    const std::string req = server_.requests()[0];
    // rfind with position 0 looks at the start of the text only, so this is a starts-with check of
    // the request line.
    EXPECT_EQ(req.rfind("POST /activation HTTP/1.1\r\n", 0), 0u) << req.substr(0, 200);
    EXPECT_EQ(httpHeader(req, "Host"), host);
    EXPECT_EQ(httpHeader(req, "User-Agent"), "gSOAP/2.8E");
    EXPECT_EQ(httpHeader(req, "Content-Type"), "text/xml; charset=utf-8");
    EXPECT_EQ(httpHeader(req, "Content-Length"), "3000");
    EXPECT_EQ(httpHeader(req, "SOAPAction"), "\"urn:#zelConnect\"");
    // libcurl can add Expect: 100-continue to larger uploads by itself, which would make the
    // exchange wait for an interim answer. httpHeader gives an empty string for a header that is
    // absent.
    EXPECT_EQ(httpHeader(req, "Expect"), "");
    EXPECT_EQ(req.find("text/plain"), std::string::npos);
    // The second search starts one character after the first hit, so it finds a repeated
    // Content-Length if there is one.
    EXPECT_EQ(req.find("Content-Length", req.find("Content-Length") + 1), std::string::npos);
    EXPECT_EQ(zeltest::httpBody(req), body);
}

TEST_F(CurlClientTest, AddIfNewRefusesASecondHeaderOfTheSameName) {
    auto [c, r] = open(session_, server_.url("/"), 1);
    const char a[] = "X-Test: one\r\n";
    const char b[] = "x-TEST: two\r\n";
    // sizeof counts the terminating zero of the array; minus one gives the length of the header
    // line with its line end.
    EXPECT_TRUE(client_->addRequestHeaders(r, a, sizeof a - 1, inet::kAddReqFlagAddIfNew));
    // X-Test and x-TEST are the same name: header names are compared without regard to case. The
    // refusal leaves the request usable, and the send below still carries the first value.
    EXPECT_FALSE(client_->addRequestHeaders(r, b, sizeof b - 1, inet::kAddReqFlagAddIfNew));
    EXPECT_EQ(client_->lastError(), inet::kErrorHttpHeaderAlreadyExists);
    server_.setDefault({httpResponse(200, "x")});
    Outcome out = finish(r, "");
    EXPECT_TRUE(out.sent);
    ASSERT_EQ(server_.requests().size(), 1u);
    EXPECT_EQ(httpHeader(server_.requests()[0], "X-Test"), "one");
    // An empty POST body still announces its length, so the server does not wait for more.
    EXPECT_EQ(httpHeader(server_.requests()[0], "Content-Length"), "0");
    client_->closeHandle(r);
    client_->closeHandle(c);
}

TEST_F(CurlClientTest, EmptyAndLargeBodiesInBothDirections) {
    // The 16 MiB body is far more than one read of 64 KiB or the socket buffers take, so sending
    // and reading have to go in many steps.
    for (size_t size : {size_t(0), size_t(1), size_t(70000), size_t(16) << 20}) {
        SCOPED_TRACE(size);
        std::string request(size, 'q');
        // Marks the start of each 4096-byte block with a letter: a at 0, b at 4096, and a again at
        // 26 * 4096 = 106496. In a run of equal bytes a lost or swapped block would be harder to
        // notice. The response is the request reversed, so the two cannot be mistaken for each
        // other.
        for (size_t i = 0; i < size; i += 4096)
            request[i] = static_cast<char>('a' + (i / 4096) % 26);
        std::string response = request;
        std::reverse(response.begin(), response.end());
        zeltest::LoopbackServer server;
        server.setDefault({httpResponse(200, response)});
        Outcome out = exchange(session_, server.url("/big"), request);
        ASSERT_TRUE(out.sent) << out.error;
        EXPECT_FALSE(out.readFailed) << "error " << out.error << " after " << out.body.size();
        // EXPECT_TRUE on the comparison, not EXPECT_EQ, so that a failure prints the size and not
        // megabytes of text.
        EXPECT_TRUE(out.body == response) << out.body.size();
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_TRUE(zeltest::httpBody(server.requests()[0]) == request);
    }
}

TEST_F(CurlClientTest, ChunkedResponseArrivesWithoutItsCoding) {
    server_.setDefault(
        {zeltest::chunkedHttpResponse(200, {"<a>", std::string(100000, 'x'), "</a>"})});
    Outcome out = exchange(session_, server_.url("/"), "x");
    ASSERT_TRUE(out.sent);
    // The body is the three chunks joined, 3 + 100000 + 4 bytes, with no chunk sizes or line ends
    // left in it.
    EXPECT_EQ(out.body, "<a>" + std::string(100000, 'x') + "</a>");
}

TEST_F(CurlClientTest, ErrorStatusesAreAnswersWithTheirBodies) {
    // For the 401, finish asks the dialog, which has no resolver here, so the request is not
    // repeated and the answer's own body is read.
    for (int status : {400, 401, 404, 500}) {
        SCOPED_TRACE(status);
        server_.enqueue({httpResponse(status, "<fault/>")});
        Outcome out = exchange(session_, server_.url("/"), "x");
        ASSERT_TRUE(out.sent);
        EXPECT_EQ(out.status, static_cast<std::uint32_t>(status));
        EXPECT_EQ(out.body, "<fault/>");
    }
}

TEST_F(CurlClientTest, TheReasonPhraseIsQueriedAsText) {
    struct Case {
        const char *statusLine;
        std::uint32_t status;
        const char *reason;
    };
    // The reason is the text after the status code and one space. Blanks at its end are dropped,
    // the double blank inside Not  Found is kept, and a line with no reason, with or without the
    // space after the code, gives an empty string and not an error.
    const Case cases[] = {
        {"HTTP/1.1 503 Service Unavailable", 503, "Service Unavailable"},
        {"HTTP/1.1 200 OK", 200, "OK"},
        {"HTTP/1.1 404 Not  Found ", 404, "Not  Found"},
        {"HTTP/1.1 500 ", 500, ""},
        {"HTTP/1.1 599", 599, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.statusLine);
        // Built by hand so that the status line goes out exactly as the case writes it.
        server_.enqueue({std::string(c.statusLine) + "\r\nContent-Length: 2\r\n\r\nok"});
        auto [conn, r] = open(session_, server_.url("/"), 1);
        ASSERT_TRUE(client_->sendRequest(r, nullptr, 0, "x", 1));
        std::uint32_t status = 0, length = 4;
        ASSERT_TRUE(client_->queryInfo(r, inet::kQueryStatusCodeNumber, &status, &length, nullptr));
        EXPECT_EQ(status, c.status);
        // Too small a buffer: the size needed, terminator included.
        char small[1] = {'?'};
        // A length of 0 asks for the size. For Service Unavailable, 19 characters, the call fails
        // and sets length to 20; the successful call below sets it to 19, without the terminator.
        // A caller that reuses the returned length must know which of the two it has.
        length = 0;
        EXPECT_FALSE(client_->queryInfo(r, inet::kQueryStatusText, small, &length, nullptr));
        EXPECT_EQ(client_->lastError(), inet::kErrorInsufficientBuffer);
        EXPECT_EQ(length, strlen(c.reason) + 1);
        char text[64];
        length = sizeof text;
        ASSERT_TRUE(client_->queryInfo(r, inet::kQueryStatusText, text, &length, nullptr));
        EXPECT_STREQ(text, c.reason);
        EXPECT_EQ(length, strlen(c.reason));
        EXPECT_TRUE(client_->closeHandle(r));
        EXPECT_TRUE(client_->closeHandle(conn));
    }
    // No answer yet: nothing to tell.
    auto [conn, r] = open(session_, server_.url("/"), 1);
    char text[64];
    std::uint32_t length = sizeof text;
    // The request is open but was not sent, so there is no status line. The code is the one for a
    // missing header and not the one for a small buffer, although the buffer is large enough.
    EXPECT_FALSE(client_->queryInfo(r, inet::kQueryStatusText, text, &length, nullptr));
    EXPECT_EQ(client_->lastError(), inet::kErrorHttpHeaderNotFound);
    EXPECT_TRUE(client_->closeHandle(r));
    EXPECT_TRUE(client_->closeHandle(conn));
}

TEST_F(CurlClientTest, SequentialRequestsOfASessionShareOneConnection) {
    server_.setDefault({httpResponse(200, "ok")});
    // Each exchange closes its request and its connection object, so one connection for 20 calls
    // shows that closing those handles leaves the network connection with the session.
    for (int i = 0; i < 20; ++i) {
        Outcome out = exchange(session_, server_.url("/"), "call " + std::to_string(i));
        ASSERT_TRUE(out.sent);
        EXPECT_EQ(out.body, "ok");
    }
    EXPECT_EQ(server_.connectionCount(), 1u);
    EXPECT_EQ(closedNotices(1), 0u);
}

// A request after a closed one: nothing of the earlier request's verb or
// headers may come along, while the session's cookies and its kept connection
// do.
TEST_F(CurlClientTest, ARequestAfterAClosedOneStartsClean) {
    server_.enqueue({httpResponse(200, "one", "text/plain", "Set-Cookie: k=v; Path=/")});
    server_.setDefault({httpResponse(200, "two")});
    {
        // PUT and X-First exist in this request only, so either of them in a later one would have
        // leaked from here. The answer also sets a cookie, which is meant to last.
        auto [c, r] = open(session_, server_.url("/one"), 1, "PUT");
        addHeader(r, "X-First", "1");
        Outcome out = finish(r, "first");
        ASSERT_TRUE(out.sent) << out.error;
        EXPECT_EQ(out.body, "one");
        client_->closeHandle(r);
        client_->closeHandle(c);
    }
    // Two follow-up requests, so that both the first reuse after the closed request and a later
    // one are checked.
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        Outcome out = exchange(session_, server_.url("/two"), "second");
        ASSERT_TRUE(out.sent) << out.error;
        EXPECT_EQ(out.body, "two");
    }
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].rfind("PUT /one HTTP/1.1\r\n", 0), 0u);
    for (size_t i = 1; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].rfind("POST /two HTTP/1.1\r\n", 0), 0u) << requests[i];
        EXPECT_EQ(httpHeader(requests[i], "X-First"), "");
        // The cookie came with the first answer and must be sent back by both later requests,
        // which add no Cookie header themselves.
        EXPECT_EQ(httpHeader(requests[i], "Cookie"), "k=v");
        EXPECT_EQ(zeltest::httpBody(requests[i]), "second");
    }
    EXPECT_EQ(server_.connectionCount(), 1u);
}

// An answer whose head starts with a continuation line, as the second, third
// or a later answer on a kept connection: the send fails cleanly (libcurl 7.88
// reads freed memory here when a handle carries a second transfer) and the
// session goes on working.
TEST_F(CurlClientTest, AFoldedFirstHeaderLineLaterInASessionFailsCleanly) {
    const std::string folded = "HTTP/1.1 200 OK\r\n X-Folded: x\r\nContent-Type: text/plain\r\n"
                               "Content-Length: 2\r\n\r\nno";
    // For position 3 the server gives two plain answers, then the folded one, then the default.
    // The first three share one connection, and the call after the failure opens the second, which
    // makes the count of 2 below.
    for (int position : {2, 3, 6}) {
        SCOPED_TRACE(position);
        zeltest::LoopbackServer server;
        for (int i = 1; i < position; ++i)
            server.enqueue({httpResponse(200, "ok", "text/plain", "X-Last: a long last header")});
        server.enqueue({folded});
        server.setDefault({httpResponse(200, "after")});
        Handle session = openSession({});
        for (int i = 1; i < position; ++i)
            ASSERT_EQ(exchange(session, server.url("/"), "x").body, "ok");
        Outcome out = exchange(session, server.url("/"), "x");
        EXPECT_FALSE(out.sent);
        // The caller sees an ordinary failed send with this code, and no status or body.
        EXPECT_EQ(out.error, inet::kErrorInternalError);
        EXPECT_EQ(exchange(session, server.url("/"), "x").body, "after");
        EXPECT_EQ(server.connectionCount(), 2u);
        client_->closeHandle(session);
    }
}

TEST_F(CurlClientTest, ConnectionCloseIsNoticedWithTheRequestsContext) {
    server_.enqueue(
        {httpResponse(200, "first", "text/plain", "Connection: close"), std::string::npos, true});
    server_.setDefault({httpResponse(200, "second")});
    Outcome out = exchange(session_, server_.url("/"), "x", 7);
    ASSERT_TRUE(out.sent);
    EXPECT_EQ(out.body, "first");
    // One notice, with the context 7 of the request that was using the connection. The second
    // request runs on a new connection that stays open, so context 8 gets none.
    EXPECT_EQ(closedNotices(7), 1u);
    out = exchange(session_, server_.url("/"), "x", 8);
    ASSERT_TRUE(out.sent);
    EXPECT_EQ(out.body, "second");
    EXPECT_EQ(closedNotices(8), 0u);
    EXPECT_EQ(server_.connectionCount(), 2u);
}

TEST_F(CurlClientTest, ClosingARequestInTheMiddleOfItsBodyDropsTheConnection) {
    // With 4 MiB announced and at most 1000 bytes read, most of the answer is still outstanding
    // when the request is closed. The connection cannot carry another request in that state, so it
    // is dropped and the next call opens a second one.
    server_.enqueue({httpResponse(200, std::string(4 << 20, 'z'))});
    server_.setDefault({httpResponse(200, "next")});
    auto [c, r] = open(session_, server_.url("/"), 9);
    ASSERT_TRUE(client_->sendRequest(r, nullptr, 0, "x", 1));
    char buf[1000];
    std::uint32_t n = 0;
    ASSERT_TRUE(client_->readFile(r, buf, sizeof buf, &n));
    EXPECT_GT(n, 0u);
    client_->closeHandle(r);
    client_->closeHandle(c);
    EXPECT_EQ(closedNotices(9), 1u);
    Outcome out = exchange(session_, server_.url("/"), "x", 10);
    EXPECT_EQ(out.body, "next");
    EXPECT_EQ(server_.connectionCount(), 2u);
}

// The connection a first request left kept is the second request's once it
// is reused: when it closes, the second request is told, the first (already
// closed) one never, and a kept connection closed with the session tells
// nobody.
TEST_F(CurlClientTest, AReusedConnectionsCloseIsNoticedWithTheRequestUsingIt) {
    const std::string cut = httpResponse(200, std::string(1000, 'c'));
    struct Case {
        const char *name;
        CannedResponse second;
        bool closeEarly;      // the caller closes the request after its first read
        bool readFails;       // the body breaks off
        size_t secondNotices; // closed notices for the second request
    };
    // The four ways the second request can end: the server asks for the close, the body breaks off
    // 500 bytes early, the caller stops reading, or the connection is kept. The first three give
    // one notice, the last gives none.
    const Case cases[] = {
        {"connection close",
         {httpResponse(200, "second", "text/plain", "Connection: close"), std::string::npos, true},
         false,
         false,
         1},
        {"cut mid-body", {cut, cut.size() - 500, true}, false, true, 1},
        {"closed mid-body", {httpResponse(200, std::string(4 << 20, 'z'))}, true, false, 1},
        {"kept", {httpResponse(200, "second")}, false, false, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        gNotices.clear();
        zeltest::LoopbackServer server;
        server.enqueue({httpResponse(200, "first")});
        server.enqueue(k.second);
        // A session for each case, since the test closes it at the end and must not touch the
        // fixture's own.
        Handle s = openSession({});
        Outcome first = exchange(s, server.url("/"), "a", 21);
        ASSERT_TRUE(first.sent) << first.error;
        EXPECT_EQ(first.body, "first");
        EXPECT_EQ(closedNotices(21), 0u);

        auto [c, r] = open(s, server.url("/"), 22);
        // The early close bypasses finish, which would read the whole body.
        if (k.closeEarly) {
            ASSERT_TRUE(client_->sendRequest(r, nullptr, 0, "b", 1));
            char buf[1000];
            std::uint32_t n = 0;
            ASSERT_TRUE(client_->readFile(r, buf, sizeof buf, &n));
            EXPECT_GT(n, 0u);
        } else {
            Outcome second = finish(r, "b");
            EXPECT_TRUE(second.sent) << second.error;
            EXPECT_EQ(second.readFailed, k.readFails);
        }
        EXPECT_TRUE(client_->closeHandle(r));
        EXPECT_TRUE(client_->closeHandle(c));
        // Still one connection, which proves that the second request really reused the first
        // one's. Without that the notices below would say nothing about reuse.
        EXPECT_EQ(server.connectionCount(), 1u);
        EXPECT_EQ(closedNotices(22), k.secondNotices);
        EXPECT_EQ(closedNotices(21), 0u);

        // Closing the session also closes a connection that was kept idle. The counts must not
        // change: the requests that used it are already closed.
        EXPECT_TRUE(client_->closeHandle(s));
        EXPECT_EQ(closedNotices(22), k.secondNotices);
        EXPECT_EQ(closedNotices(21), 0u);
    }
}

// Reads one request whose body is one byte, so that closing the socket later
// leaves nothing unread (which would reset the connection).
void readSmallRequest(int c) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos ||
           request.size() < request.find("\r\n\r\n") + 5) {
        pollfd in{c, POLLIN, 0};
        if (::poll(&in, 1, 10000) <= 0)
            break;
        ssize_t got = ::recv(c, buf, sizeof buf, 0);
        if (got <= 0)
            break;
        request.append(buf, static_cast<size_t>(got));
    }
}

// Address and port are stored in network byte order. Port 0 asks the kernel to pick a free port,
// which listenOnLoopback then reads back.
sockaddr_in loopbackAddress(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// A listening socket on 127.0.0.1 and a free port; -1 when it cannot be made.
int listenOnLoopback(int backlog, uint16_t &port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopbackAddress(0);
    socklen_t len = sizeof a;
    // The calls run from left to right and stop at the first failure. getsockname comes last
    // because the port is known only after bind, and it overwrites the address structure. On
    // failure the descriptor is closed and port is left untouched.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

// A server that sends the head and the first part of a body, then waits for
// the test before it sends the rest.
class TrickleServer {
public:
    TrickleServer() {
        // The socket listens before the thread starts and before the constructor returns, so a
        // client may connect at once, even if the thread has not yet reached accept.
        fd_ = listenOnLoopback(4, port_);
        thread_ = std::thread([this] { run(); });
    }
    ~TrickleServer() {
        // Releasing before the join ends the wait inside run, so a test that failed early does not
        // hold the destructor for the full ten seconds. The listener is closed only once the
        // thread no longer uses it.
        release_ = true;
        thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }
    void release() { release_ = true; }

private:
    void run() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0)
            return;
        int c = ::accept(fd_, nullptr, nullptr);
        readSmallRequest(c);
        // Content-Length is 10: the five bytes of first now and the five of -rest later. The
        // client therefore knows that more is to come.
        std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nfirst";
        ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
        // Waits for release for at most 1000 * 10 ms = 10 s, then sends the rest anyway, so the
        // thread is sure to end.
        for (int i = 0; i < 1000 && !release_; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ::send(c, "-rest", 5, MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::close(c);
    }
    int fd_ = -1;
    uint16_t port_ = 0;
    // Written by the test's thread and read by the server's thread, hence atomic.
    std::atomic<bool> release_{false};
    std::thread thread_;
};

TEST_F(CurlClientTest, BodyBytesReachTheCallerAsTheyArrive) {
    TrickleServer server;
    auto [c, r] = open(session_, "http://127.0.0.1:" + std::to_string(server.port()) + "/", 1);
    ASSERT_TRUE(client_->sendRequest(r, nullptr, 0, "x", 1));
    char buf[100];
    std::uint32_t n = 0;
    // The first part is readable while the server still holds the rest back.
    ASSERT_TRUE(client_->readFile(r, buf, sizeof buf, &n));
    // A client that waited for the whole body would sit out the server's ten seconds and then
    // return first-rest in one read, which this comparison would catch.
    EXPECT_EQ(std::string(buf, n), "first");
    server.release();
    std::string rest;
    while (client_->readFile(r, buf, sizeof buf, &n) && n > 0)
        rest.append(buf, n);
    EXPECT_EQ(rest, "-rest");
    client_->closeHandle(r);
    client_->closeHandle(c);
}

// A server that writes a large body as fast as the client takes it and
// tells how far it got.
class FloodServer {
public:
    explicit FloodServer(size_t bodySize) : size_(bodySize) {
        fd_ = listenOnLoopback(4, port_);
        thread_ = std::thread([this] { run(); });
    }
    ~FloodServer() {
        // run looks at this flag between sends, and its waits for room are 50 ms each, so a test
        // can drop the server while most of the body is unsent.
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }
    bool finished() const { return finished_; }

private:
    void run() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0)
            return;
        // The accepted socket does not block. A blocking send could hold the thread for as long as
        // the client does not read, and stop_ would not be seen.
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK);
        readSmallRequest(c);
        std::string data =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size_) + "\r\n\r\n";
        size_t headSize = data.size();
        size_t sent = 0;
        std::string block(65536, 'f');
        // sent counts head and body together. While it is below headSize the bytes come from data
        // at that offset; after that they come from block, always from its start, because all its
        // bytes are the same and a partial send needs no offset. The last send is cut to what
        // remains.
        while (!stop_ && sent < headSize + size_) {
            const std::string &src = sent < headSize ? data : block;
            size_t off = sent < headSize ? sent : 0;
            size_t want =
                sent < headSize ? headSize - sent : std::min(block.size(), headSize + size_ - sent);
            ssize_t n = ::send(c, src.data() + off, want, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                continue;
            }
            // EAGAIN means that the buffers are full: the loop then waits for room. Any other
            // error ends it, and finished_ stays false.
            if (n < 0 && errno != EAGAIN)
                break;
            pollfd out{c, POLLOUT, 0};
            ::poll(&out, 1, 50);
        }
        // Set when the kernel has taken every byte, which can happen before the client has read
        // them all. The test therefore uses a body far larger than the buffers.
        finished_ = sent == headSize + size_;
        ::close(c);
    }
    int fd_ = -1;
    uint16_t port_ = 0;
    size_t size_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

TEST_F(CurlClientTest, ABodyIsNotHeldWholeWhileTheCallerHasNotReadIt) {
    // 64 MiB is far beyond what the socket buffers hold: if the client kept
    // taking bytes without the caller reading them, the server would finish.
    FloodServer server(64u << 20);
    auto [c, r] = open(session_, "http://127.0.0.1:" + std::to_string(server.port()) + "/", 1);
    ASSERT_TRUE(client_->sendRequest(r, nullptr, 0, "x", 1));
    char buf[100];
    std::uint32_t n = 0;
    ASSERT_TRUE(client_->readFile(r, buf, sizeof buf, &n));
    EXPECT_GT(n, 0u);
    // Time in which a client that went on receiving in the background could drain the server over
    // loopback.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(server.finished());
    // Reading on gets every byte.
    size_t total = n;
    std::vector<char> big(65536);
    // Kept outside the loop so that afterwards it tells the end of the body (true with 0 bytes)
    // from a failed read.
    bool ok;
    while ((ok = client_->readFile(r, big.data(), static_cast<std::uint32_t>(big.size()), &n)) &&
           n > 0)
        total += n;
    EXPECT_TRUE(ok) << client_->lastError();
    EXPECT_EQ(total, 64u << 20);
    client_->closeHandle(r);
    client_->closeHandle(c);
}

TEST_F(CurlClientTest, ABodyTheCallerChunkedGoesWithALength) {
    server_.setDefault({httpResponse(200, "ok")});
    auto [c, r] = open(session_, server_.url("/"), 1);
    addHeader(r, "Transfer-Encoding", "chunked");
    // The caller's chunks hold hello (5) and a comma, a blank and world (7). The client takes the
    // coding off and sends the 12 bytes with a Content-Length, dropping the Transfer-Encoding
    // header, so the two ways of giving the length do not meet in one request.
    Outcome out = finish(r, "5\r\nhello\r\n7\r\n, world\r\n0\r\n\r\n");
    ASSERT_TRUE(out.sent);
    ASSERT_EQ(server_.requests().size(), 1u);
    EXPECT_EQ(zeltest::httpBody(server_.requests()[0]), "hello, world");
    EXPECT_EQ(httpHeader(server_.requests()[0], "Content-Length"), "12");
    EXPECT_EQ(httpHeader(server_.requests()[0], "Transfer-Encoding"), "");
    client_->closeHandle(r);
    client_->closeHandle(c);
}

TEST_F(CurlClientTest, SessionsOnDifferentThreadsAreIndependent) {
    server_.setDefault({httpResponse(200, "parallel")});
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Opened on the client directly and without a status callback, because recordNotice
            // appends to a vector that has no lock. All threads share the one client object; each
            // has its own session.
            Handle s = client_->openSession("gSOAP", inet::kOpenTypeDirect, nullptr, nullptr, 0);
            for (int i = 0; i < 20; ++i) {
                UrlParts parts;
                client_->crackUrl(server_.url("/").c_str(), parts);
                Handle c = client_->connect(s, parts.host, parts.port, "", "", inet::kServiceHttp,
                                            0, static_cast<ContextValue>(t));
                Handle r = client_->openRequest(c, "POST", parts.path, "HTTP/1.1", nullptr, nullptr,
                                                inet::kFlagKeepConnection, 0);
                char buf[64];
                std::uint32_t n = 0;
                // Counts a call only if the send, the read and the text are all right. gtest
                // assertions are left to the main thread, which checks the total after the joins:
                // 4 threads * 20 calls = 80.
                if (client_->sendRequest(r, nullptr, 0, "x", 1) &&
                    client_->readFile(r, buf, sizeof buf, &n) && std::string(buf, n) == "parallel")
                    ++good;
                client_->closeHandle(r);
                client_->closeHandle(c);
            }
            client_->closeHandle(s);
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(good, 80);
    // One connection per session: each thread reuses its own, and none is shared between sessions.
    EXPECT_EQ(server_.connectionCount(), 4u);
}

TEST_F(CurlClientTest, NetworkFailuresHaveThePlatformsCodes) {
    // Nothing listens: refused.
    std::string refused = "http://127.0.0.1:" + std::to_string(zeltest::unusedLoopbackPort()) + "/";
    Outcome out = exchange(session_, refused, "x");
    EXPECT_FALSE(out.sent);
    EXPECT_EQ(out.error, inet::kErrorCannotConnect);

    // Accepted and never answered: the receive time-out ends it.
    SessionOptions quickOptions;
    // 300 ms against an answer that the server holds back for 5000 ms, so the time-out comes first
    // by a wide margin.
    quickOptions.receiveMs = 300;
    Handle quick = openSession(quickOptions);
    server_.setDefault({httpResponse(200, "late"), std::string::npos, false, 5000});
    out = exchange(quick, server_.url("/"), "x");
    EXPECT_FALSE(out.sent);
    EXPECT_EQ(out.error, inet::kErrorTimeout);

    // A listener whose queue is full: the handshake never completes, and the
    // connect time-out ends the wait.
    {
        uint16_t port = 0;
        // A backlog of 0 and no accept call leave room for very few finished connections. The
        // eight fillers below take that room before the client tries.
        int listener = listenOnLoopback(0, port);
        ASSERT_GE(listener, 0);
        sockaddr_in a = loopbackAddress(port);
        std::vector<int> fillers;
        for (int i = 0; i < 8; ++i) {
            // Non-blocking, since a connect that finds the queue full would otherwise hang the
            // test itself.
            int f = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::connect(f, reinterpret_cast<sockaddr *>(&a), sizeof a);
            fillers.push_back(f);
        }
        SessionOptions connectOptions;
        connectOptions.connectMs = 300;
        Handle s = openSession(connectOptions);
        out = exchange(s, "http://127.0.0.1:" + std::to_string(port) + "/", "x");
        EXPECT_FALSE(out.sent);
        EXPECT_EQ(out.error, inet::kErrorTimeout);
        client_->closeHandle(s);
        for (int f : fillers)
            ::close(f);
        ::close(listener);
    }

    // Cut off in the middle of the body: the bytes so far, then a failure.
    std::string full = httpResponse(200, std::string(1000, 'c'));
    zeltest::LoopbackServer cutting;
    // Leaves out the last 500 bytes and closes. The head promised 1000 body bytes, so the caller
    // gets 500 and then the aborted code; the 500 bytes alone must not pass for a complete answer.
    cutting.enqueue({full, full.size() - 500, true});
    out = exchange(quick, cutting.url("/"), "x", 42);
    EXPECT_TRUE(out.sent);
    EXPECT_TRUE(out.readFailed);
    EXPECT_EQ(out.body.size(), 500u);
    EXPECT_EQ(out.error, inet::kErrorConnectionAborted);
    EXPECT_EQ(closedNotices(42), 1u); // the dropped connection, told to the request
    client_->closeHandle(quick);
}

TEST_F(CurlClientTest, ABodyThatCannotBeSentEndsWithTheSendTimeOut) {
    // Accepted by the kernel and never read: the socket buffers fill up and
    // the upload stalls.
    uint16_t port = 0;
    // The kernel completes the handshake from the backlog without an accept, so the connect
    // succeeds and the failure can come only from the sending. 64 MiB does not fit into the socket
    // buffers of both ends.
    int listener = listenOnLoopback(4, port);
    ASSERT_GE(listener, 0);
    Handle s = client_->openSession("gSOAP", inet::kOpenTypeDirect, nullptr, nullptr, 0);
    std::uint32_t ms = 300;
    client_->setOption(s, inet::kOptionSendTimeout, &ms, 4);
    std::string body(64u << 20, 's');
    Outcome out = exchange(s, "http://127.0.0.1:" + std::to_string(port) + "/", body);
    EXPECT_FALSE(out.sent);
    EXPECT_EQ(out.error, inet::kErrorTimeout);
    client_->closeHandle(s);
    ::close(listener);
}

TEST_F(CurlClientTest, UnsentAndUnknownHandlesAreRefused) {
    // Opened and not sent: asking for the status or reading the body is refused, and the handle
    // can still be closed normally.
    auto [c, r] = open(session_, server_.url("/"), 1);
    std::uint32_t status = 0, len = 4;
    EXPECT_FALSE(client_->queryInfo(r, inet::kQueryStatusCodeNumber, &status, &len, nullptr));
    std::uint32_t n = 0;
    char buf[4];
    EXPECT_FALSE(client_->readFile(r, buf, sizeof buf, &n));
    EXPECT_TRUE(client_->closeHandle(r));
    // The second close of the same handle is refused with the invalid-handle code, so the client
    // must remember which handles are still open.
    EXPECT_FALSE(client_->closeHandle(r));
    EXPECT_EQ(client_->lastError(), inet::kErrorInvalidHandle);
    // The address of a local variable stands for a handle the client did not give out.
    int notAHandle = 0;
    EXPECT_FALSE(client_->sendRequest(&notAHandle, nullptr, 0, nullptr, 0));
    EXPECT_TRUE(client_->closeHandle(c));
}

// Redirects of a POST are in the client contract (tests/client_contract/).
TEST_F(CurlClientTest, AGetFollowsA303) {
    // The Location is a path without a host, so it has to be resolved against the address of the
    // first request. The second request is again a GET, and the caller sees only its answer.
    server_.enqueue({httpResponse(303, "", "", "Location: /other")});
    server_.enqueue({httpResponse(200, "see other")});
    auto [conn, r] = open(session_, server_.url("/"), 1, "GET");
    Outcome out = finish(r, "");
    ASSERT_TRUE(out.sent) << out.error;
    EXPECT_EQ(out.body, "see other");
    ASSERT_EQ(server_.requests().size(), 2u);
    EXPECT_EQ(server_.requests()[1].rfind("GET /other HTTP/1.1\r\n", 0), 0u);
    client_->closeHandle(r);
    client_->closeHandle(conn);
}

// A server that answers a few bytes at a time, never idle for long: below the minimum rate the
// transfer ends with the time-out code long before the answer would be complete; above it, a
// slow answer arrives whole.
struct TrickleCase {
    const char *name;
    std::size_t bodySize;
    std::size_t bytesPerStep;
    int stepMs;
    bool passes;
};

void PrintTo(const TrickleCase &c, std::ostream *os) {
    *os << c.name;
}

class CurlTrickleTest : public CurlClientTest, public ::testing::WithParamInterface<TrickleCase> {};

TEST_P(CurlTrickleTest, BelowTheMinimumRateTheTransferEndsWithTheTimeOutCode) {
    const TrickleCase &c = GetParam();
    ClientOptions options = clientOptions(ca_->caFile());
    // Over the 500 ms window the minimum amounts to 512 bytes. The slow case brings about 50 in
    // that time and the fast one about 4000, so neither is near the limit and a busy machine does
    // not turn the result.
    options.minimumRateBytesPerSecond = 1024;
    options.rateWindowMs = 500;
    // The limits are options of the client and not of the session, so the fixture's client has to
    // be replaced before the exchange.
    useClient(options);
    const std::string body(c.bodySize, 't');
    CannedResponse trickle{httpResponse(200, body)};
    trickle.trickleBytes = c.bytesPerStep;
    trickle.trickleIntervalMs = c.stepMs;
    server_.enqueue(trickle);
    // How long the server would need for head and body together. For about 1200 bytes at 10 a step
    // this is 120 steps of 100 ms, so 12 s, and the failing case must end within 6 s.
    const auto wholeTrickle = std::chrono::milliseconds(
        static_cast<long long>(trickle.bytes.size() / c.bytesPerStep) * c.stepMs);
    const auto start = std::chrono::steady_clock::now();
    Outcome out = exchange(session_, server_.url("/slow"), "x");
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.passes) {
        ASSERT_TRUE(out.sent) << out.error;
        EXPECT_FALSE(out.readFailed) << "error " << out.error << " after " << out.body.size();
        EXPECT_EQ(out.body, body);
    } else {
        // The time-out may strike while the head is still coming in, which fails the send, or
        // later in the body, which fails a read. Both are accepted, with the same code.
        EXPECT_TRUE(!out.sent || out.readFailed);
        EXPECT_EQ(out.error, inet::kErrorTimeout);
        EXPECT_LT(took, wholeTrickle / 2);
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, CurlTrickleTest,
                         ::testing::Values(
                             // 100 B/s: 1,200 bytes would take 12 s.
                             TrickleCase{"HundredBytesPerSecond", 1100, 10, 100, false},
                             // 8 KB/s: 8,000 bytes in about a second.
                             TrickleCase{"EightKilobytesPerSecond", 8000, 800, 100, true}),
                         [](const ::testing::TestParamInfo<TrickleCase> &row) {
                             return std::string(row.param.name);
                         });

TEST_F(CurlClientTest, TrustedCertificateWorksAndBadOnesFailWithTheirCodes) {
    server_.setDefault({httpResponse(200, "secure")});
    {
        // The TLS server passes the decrypted traffic on to server_, so its answers and its
        // request count serve the TLS tests too.
        zeltest::TlsServer tls(ca_->valid().cert, ca_->valid().key, server_.port());
        // The valid certificate must be good for the address as well as for the name, since later
        // tests use the default host.
        for (const char *host : {"127.0.0.1", "localhost"}) {
            Outcome out = exchange(session_, tls.url("/", host), "x");
            ASSERT_TRUE(out.sent) << out.error << tls.log();
            EXPECT_EQ(out.body, "secure");
        }
    }
    struct Case {
        const char *name;
        const zeltest::CertificateFiles &files;
        std::uint32_t error;
    } cases[] = {
        {"expired", ca_->expired(), inet::kErrorSecCertDateInvalid},
        {"not yet valid", ca_->notYetValid(), inet::kErrorSecCertDateInvalid},
        {"wrong host", ca_->wrongHost(), inet::kErrorSecCertCnInvalid},
        {"unknown CA", ca_->unknownCa(), inet::kErrorInvalidCa},
        {"self-signed", ca_->selfSigned(), inet::kErrorInvalidCa},
    };
    // The good requests above were counted by the same server, so the bad ones are checked against
    // this number: a refused certificate must stop the request before any of it is forwarded.
    size_t before = server_.requestCount();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        zeltest::TlsServer tls(c.files.cert, c.files.key, server_.port());
        Outcome out = exchange(session_, tls.url("/"), "x");
        EXPECT_FALSE(out.sent);
        EXPECT_EQ(out.error, c.error);
    }
    EXPECT_EQ(server_.requestCount(), before);
}

// The anchors are parsed once per process and shared by every client; a rewritten anchors
// file is read again (it is looked at every two seconds), and each client verifies against the
// anchors the file holds at its time.
TEST_F(CurlClientTest, ARewrittenAnchorsFileIsReadAgainByLaterClients) {
    server_.setDefault({httpResponse(200, "secure")});
    const std::string anchors = ca_->dir() + "/rewritten-anchors.pem";
    auto writeAnchors = [&](const std::string &from) {
        std::ofstream(anchors, std::ios::binary | std::ios::trunc)
            << std::ifstream(from, std::ios::binary).rdbuf();
    };
    zeltest::TlsServer valid(ca_->valid().cert, ca_->valid().key, server_.port());
    zeltest::TlsServer selfSigned(ca_->selfSigned().cert, ca_->selfSigned().key, server_.port());
    struct Case {
        const char *anchors;
        const std::string &file;
        std::uint32_t validError, selfSignedError; // 0: answered
    } cases[] = {
        {"the test CA", ca_->caFile(), 0, inet::kErrorInvalidCa},
        {"the self-signed certificate", ca_->selfSigned().cert, inet::kErrorInvalidCa, 0},
        {"the test CA again", ca_->caFile(), 0, inet::kErrorInvalidCa},
    };
    bool first = true;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.anchors);
        if (!first)
            std::this_thread::sleep_for(std::chrono::milliseconds(2200));
        first = false;
        writeAnchors(c.file);
        // Two clients, each with a session of its own, one after the other.
        for (int i = 0; i < 2; ++i) {
            useClient(clientOptions(anchors));
            for (const auto &[server, error] :
                 {std::pair{&valid, c.validError}, std::pair{&selfSigned, c.selfSignedError}}) {
                Outcome out = exchange(session_, server->url("/"), "x");
                EXPECT_EQ(out.sent, error == 0);
                EXPECT_EQ(out.error, error);
                EXPECT_EQ(out.body, error == 0 ? "secure" : "");
            }
        }
    }
}

TEST_F(CurlClientTest, WithoutTheTestAnchorTheSystemStoreRefusesTheTestCa) {
    // A client made without a trust anchor, beside the fixture's.
    std::unique_ptr<Client> testClient = std::move(client_);
    // session_ belongs to the client that was just moved aside. It is left alone here and must not
    // be used until that client is back.
    client_ = makePlatformClient(clientOptions(""));
    Handle plainSession = openSession({});
    server_.setDefault({httpResponse(200, "secure")});
    zeltest::TlsServer tls(ca_->valid().cert, ca_->valid().key, server_.port());
    Outcome out = exchange(plainSession, tls.url("/"), "x");
    EXPECT_FALSE(out.sent);
    EXPECT_EQ(out.error, inet::kErrorInvalidCa);
    client_->closeHandle(plainSession);
    // Put back so that TearDown closes session_ on the client that opened it. The session of the
    // temporary client has to be closed before this line, which destroys that client.
    client_ = std::move(testClient);
}

// What the error dialog accepts about a server certificate relaxes that check only, and for the
// request it was accepted for only.
constexpr std::uint32_t kDate = inet::kErrorSecCertDateInvalid;
// Short names that keep the rows of the acceptance table readable.
constexpr std::uint32_t kName = inet::kErrorSecCertCnInvalid;
constexpr std::uint32_t kAuthority = inet::kErrorInvalidCa;

// Describes one certificate and what the dialog says to it. accepts is what the resolver agrees to
// whenever it is asked, while acceptsFirst names the problems the test raises with the dialog
// itself before sending. A problem accepted in advance must not be asked about again, so it does
// not appear in asked.
struct AcceptanceCase {
    const char *name;
    // A pointer to a member function and not the files themselves, because the table is built
    // before SetUpTestSuite has created the certificate authority.
    const zeltest::CertificateFiles &(zeltest::TestCa::*certificate)() const;
    std::vector<std::uint32_t> accepts;      // the problems the dialog accepts when asked
    std::vector<std::uint32_t> acceptsFirst; // of those, accepted before the first send
    std::vector<std::uint32_t> asked;        // what the sends then ask the dialog, in order
    std::uint32_t error;                     // how the request ends (0: it is answered)
};

void PrintTo(const AcceptanceCase &c, std::ostream *os) {
    *os << c.name;
}

class CurlCertificateAcceptanceTest : public CurlClientTest,
                                      public ::testing::WithParamInterface<AcceptanceCase> {};

TEST_P(CurlCertificateAcceptanceTest, AnAcceptedProblemPassesAloneAndForThatRequestOnly) {
    const AcceptanceCase &c = GetParam();
    // Calls the getter named by the row on the authority that exists by now.
    const zeltest::CertificateFiles &files = (ca_->*c.certificate)();
    std::vector<std::uint32_t> asked;
    // Notes each question before answering it, so refused problems are listed as well. It holds
    // references to locals of this test and is replaced further down, before the second request.
    setResolver([&](const ErrorDialogQuery &q) {
        asked.push_back(q.error);
        ErrorDialogAnswer a;
        a.resolved = std::find(c.accepts.begin(), c.accepts.end(), q.error) != c.accepts.end();
        return a;
    });
    server_.setDefault({httpResponse(200, "accepted")});
    zeltest::TlsServer tls(files.cert, files.key, server_.port());
    auto [conn, r] = open(session_, tls.url("/"), 1);
    for (std::uint32_t problem : c.acceptsFirst)
        EXPECT_EQ(client_->errorDialog(r, problem, inet::kErrorUiAll), inet::kErrorSuccess);
    // Drops the questions raised in advance; from here on the list holds what the sends themselves
    // ask.
    asked.clear();
    Outcome out = finish(r, "x");
    EXPECT_TRUE(client_->closeHandle(r));
    EXPECT_TRUE(client_->closeHandle(conn));
    // Compares order as well as content. For an expired certificate of an unknown authority with
    // only the authority accepted, the first send fails for the authority, the second for the
    // date, and the refusal there ends the request with the date's code.
    EXPECT_EQ(asked, c.asked);
    if (c.error == 0) {
        ASSERT_TRUE(out.sent) << out.error;
        EXPECT_EQ(out.body, "accepted");
    } else {
        EXPECT_FALSE(out.sent);
        EXPECT_EQ(out.error, c.error);
    }
    // The server behind the TLS peer sees one request if the certificate was accepted in full and
    // none otherwise, so a problem that is still open stops the body from being sent.
    EXPECT_EQ(server_.requestCount(), c.error == 0 ? 1u : 0u);
    // The next request over the same session, whose dialog accepts nothing, is refused for the
    // certificate's first problem: nothing of the relaxed connection (kept connection, TLS
    // session) carries over.
    setResolver(nullptr);
    out = exchange(session_, tls.url("/"), "x");
    EXPECT_FALSE(out.sent);
    // The first question asked is the first problem the client meets once nothing is accepted. For
    // the expired certificate of an unknown authority with both accepted, that is the authority,
    // so this request must fail with the authority's code.
    EXPECT_EQ(out.error, c.asked.empty() ? c.error : c.asked.front());
    EXPECT_EQ(server_.requestCount(), c.error == 0 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Problems, CurlCertificateAcceptanceTest,
    ::testing::Values(
        // Each acceptance lets its own problem through.
        AcceptanceCase{
            "ExpiredWithTheDateAccepted", &zeltest::TestCa::expired, {kDate}, {}, {kDate}, 0},
        AcceptanceCase{"NotYetValidWithTheDateAccepted",
                       &zeltest::TestCa::notYetValid,
                       {kDate},
                       {},
                       {kDate},
                       0},
        AcceptanceCase{"UnknownCaWithTheAuthorityAccepted",
                       &zeltest::TestCa::unknownCa,
                       {kAuthority},
                       {},
                       {kAuthority},
                       0},
        AcceptanceCase{"SelfSignedWithTheAuthorityAccepted",
                       &zeltest::TestCa::selfSigned,
                       {kAuthority},
                       {},
                       {kAuthority},
                       0},
        AcceptanceCase{
            "WrongHostWithTheNameAccepted", &zeltest::TestCa::wrongHost, {kName}, {}, {kName}, 0},
        // An acceptance lets no other problem through.
        AcceptanceCase{"UnknownCaWithTheDateAccepted",
                       &zeltest::TestCa::unknownCa,
                       {kDate},
                       {kDate},
                       {kAuthority},
                       kAuthority},
        AcceptanceCase{"WrongHostWithTheDateAccepted",
                       &zeltest::TestCa::wrongHost,
                       {kDate},
                       {kDate},
                       {kName},
                       kName},
        AcceptanceCase{"ExpiredWithTheAuthorityAccepted",
                       &zeltest::TestCa::expired,
                       {kAuthority},
                       {kAuthority},
                       {kDate},
                       kDate},
        AcceptanceCase{"WrongHostWithTheAuthorityAccepted",
                       &zeltest::TestCa::wrongHost,
                       {kAuthority},
                       {kAuthority},
                       {kName},
                       kName},
        AcceptanceCase{"ExpiredWithTheNameAccepted",
                       &zeltest::TestCa::expired,
                       {kName},
                       {kName},
                       {kDate},
                       kDate},
        AcceptanceCase{"UnknownCaWithTheNameAccepted",
                       &zeltest::TestCa::unknownCa,
                       {kName},
                       {kName},
                       {kAuthority},
                       kAuthority},
        // A certificate with two problems passes only when both are accepted.
        AcceptanceCase{"ExpiredUnknownCaWithTheDateAccepted",
                       &zeltest::TestCa::expiredUnknownCa,
                       {kDate},
                       {kDate},
                       {kAuthority},
                       kAuthority},
        AcceptanceCase{"ExpiredUnknownCaWithTheAuthorityAccepted",
                       &zeltest::TestCa::expiredUnknownCa,
                       {kAuthority},
                       {},
                       {kAuthority, kDate},
                       kDate},
        AcceptanceCase{"ExpiredUnknownCaWithBothAccepted",
                       &zeltest::TestCa::expiredUnknownCa,
                       {kAuthority, kDate},
                       {},
                       {kAuthority, kDate},
                       0},
        AcceptanceCase{"ExpiredWrongHostWithTheDateAccepted",
                       &zeltest::TestCa::expiredWrongHost,
                       {kDate},
                       {},
                       {kDate, kName},
                       kName},
        AcceptanceCase{"ExpiredWrongHostWithBothAccepted",
                       &zeltest::TestCa::expiredWrongHost,
                       {kDate, kName},
                       {},
                       {kDate, kName},
                       0}),
    [](const ::testing::TestParamInfo<AcceptanceCase> &row) {
        return std::string(row.param.name);
    });

TEST_F(CurlClientTest, ClientCertificateNeededIsItsOwnCode) {
    zeltest::TlsServerOptions options;
    // Makes the TLS server demand a client certificate issued by the test authority.
    options.requireClientCa = ca_->caFile();
    server_.setDefault({httpResponse(200, "with client cert")});
    zeltest::TlsServer tls(ca_->valid().cert, ca_->valid().key, server_.port(), options);
    // No resolver is set yet, so the dialog does not resolve the problem and the code reaches the
    // caller.
    Outcome out = exchange(session_, tls.url("/"), "x");
    EXPECT_FALSE(out.sent);
    EXPECT_EQ(out.error, inet::kErrorClientAuthCertNeeded) << tls.log();
    setResolver([&](const ErrorDialogQuery &q) {
        ErrorDialogAnswer a;
        // Resolves this one code and names a certificate with its key. finish then sends the same
        // request again, and the handshake can present them.
        a.resolved = q.error == inet::kErrorClientAuthCertNeeded;
        a.clientCertFile = ca_->client().cert;
        a.clientKeyFile = ca_->client().key;
        return a;
    });
    out = exchange(session_, tls.url("/"), "x");
    ASSERT_TRUE(out.sent) << out.error;
    EXPECT_EQ(out.body, "with client cert");
}

TEST_F(CurlClientTest, ServerCredentialsFromTheDialogAreSentAgainOnTheSameRequest) {
    server_.enqueue(
        {httpResponse(401, "denied", "text/plain", "WWW-Authenticate: Basic realm=\"zel\"")});
    // Queued after the 401, so it answers the repeated request.
    server_.enqueue({httpResponse(200, "welcome")});
    setResolver([](const ErrorDialogQuery &q) {
        ErrorDialogAnswer a;
        // Looks at the status as well, because a 407 arrives with the same error code and would
        // need the proxy's credentials.
        a.resolved = q.error == inet::kErrorIncorrectPassword && q.status == 401;
        a.user = "alice";
        a.password = "wonder";
        return a;
    });
    Outcome out = exchange(session_, server_.url("/"), "payload");
    ASSERT_TRUE(out.sent);
    EXPECT_EQ(out.status, 200u);
    EXPECT_EQ(out.body, "welcome");
    ASSERT_GE(server_.requests().size(), 2u);
    const std::string last = server_.requests().back();
    // The base64 form of the resolver's user and password joined by a colon.
    EXPECT_EQ(httpHeader(last, "Authorization"), "Basic YWxpY2U6d29uZGVy");
    // The body has to be sent again in full; the first send already used it up.
    EXPECT_EQ(zeltest::httpBody(last), "payload");
}

TEST_F(CurlClientTest, UnresolvedCredentialsLeaveThe401ForTheCaller) {
    server_.setDefault(
        {httpResponse(401, "denied body", "text/plain", "WWW-Authenticate: Basic realm=\"zel\"")});
    // With no resolver the dialog does not ask for a retry, so the refusal is the final answer,
    // with its status and body intact.
    Outcome out = exchange(session_, server_.url("/"), "x");
    ASSERT_TRUE(out.sent);
    EXPECT_EQ(out.status, 401u);
    EXPECT_EQ(out.body, "denied body");
}

class CurlProxyTest : public CurlClientTest {
protected:
    // Hides the base class's function of the same name, and gtest calls only this one, so the base
    // must be called here or ca_ would stay null. The proxy is one process for the whole suite and
    // is taken down before the authority.
    static void SetUpTestSuite() {
        CurlClientTest::SetUpTestSuite();
        proxy_ = new zeltest::ForwardProxy();
    }
    static void TearDownTestSuite() {
        delete proxy_;
        proxy_ = nullptr;
        CurlClientTest::TearDownTestSuite();
    }
    // A session through the test proxy with the given credentials, and the
    // runtime's own Basic header, as the transport and the runtime set them.
    Outcome viaProxy(const std::string &url, const std::string &user, const std::string &password,
                     ContextValue context = 1) {
        SessionOptions o;
        o.accessType = inet::kOpenTypeProxy;
        o.proxy = proxy_->url();
        o.proxyUser = user.c_str();
        o.proxyPassword = password.c_str();
        // A new session for each call, so no proxy connection or accepted credentials from an
        // earlier call can help a later one.
        Handle s = openSession(o);
        std::string basic = basicCredential(user, password);
        // The credentials go in twice, as session options and as a header on the request. The
        // tests for the origin server rely on this: neither form may travel past the proxy.
        Outcome out = exchange(s, url, "through the proxy", context,
                               {{"Proxy-Authorization", "Basic " + basic}});
        client_->closeHandle(s);
        return out;
    }
    static std::string basicCredential(const std::string &user, const std::string &password) {
        static const char b64[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string in = user + ":" + password, out;
        // Takes three bytes at a time as one 24-bit number and writes it as four groups of six
        // bits. The text a:b is 0x613A62, which splits into 24, 19, 41 and 34 and gives YTpi. With
        // only two bytes, a:, the last group is replaced by an equals sign: YTo=.
        for (size_t i = 0; i < in.size(); i += 3) {
            // The cast keeps bytes above 127 from becoming negative, which would set the upper
            // bits of v.
            unsigned v = static_cast<unsigned char>(in[i]) << 16;
            if (i + 1 < in.size())
                v |= static_cast<unsigned char>(in[i + 1]) << 8;
            if (i + 2 < in.size())
                v |= static_cast<unsigned char>(in[i + 2]);
            out += b64[(v >> 18) & 63];
            out += b64[(v >> 12) & 63];
            out += i + 1 < in.size() ? b64[(v >> 6) & 63] : '=';
            out += i + 2 < in.size() ? b64[v & 63] : '=';
        }
        return out;
    }
    static zeltest::ForwardProxy *proxy_;
};

zeltest::ForwardProxy *CurlProxyTest::proxy_ = nullptr;

TEST_F(CurlProxyTest, ProxyCredentialsFromTheDialogPassOnTheSameRequest) {
    server_.setDefault({httpResponse(200, "origin")});
    zeltest::TlsServer tls(ca_->valid().cert, ca_->valid().key, server_.port());
    std::vector<std::uint32_t> statuses;
    setResolver([&](const ErrorDialogQuery &q) {
        statuses.push_back(q.status);
        ErrorDialogAnswer a;
        a.resolved = true;
        a.user = proxy_->user();
        a.password = proxy_->password();
        return a;
    });
    for (const std::string &url : {server_.url("/plain"), tls.url("/tunnel")}) {
        SCOPED_TRACE(url);
        // Starts with credentials the proxy rejects, so the first answer is a 407 and the
        // resolver's are needed.
        Outcome out = viaProxy(url, "nobody", "nothing");
        ASSERT_TRUE(out.sent) << out.error;
        EXPECT_EQ(out.status, 200u);
        EXPECT_EQ(out.body, "origin");
    }
    // One question for each URL: the credentials from the dialog pass at the first retry, for the
    // plain request and for the tunnel alike.
    EXPECT_EQ(statuses, (std::vector<std::uint32_t>{407, 407}));
}

// A failed send names "a proxy of the system's settings" as a peer that may have failed by what
// the session read at its first request: a proxy variable set after that, which the session does
// not take, is not named.
TEST_F(CurlProxyTest, AFailureNamesAProxyOfTheVariablesTheSessionRead) {
    const std::string refused =
        "http://127.0.0.1:" + std::to_string(zeltest::unusedLoopbackPort()) + "/";
    ::unsetenv("no_proxy");
    auto failedSend = [&](Handle session, const std::string &url) {
        auto [conn, r] = open(session, url, 1);
        const Outcome out = finish(r, "x");
        EXPECT_FALSE(out.sent);
        EXPECT_EQ(out.error, inet::kErrorCannotConnect);
        zel::transport::FailureFacts facts;
        EXPECT_TRUE(client_->failureFacts(r, facts));
        EXPECT_EQ(facts.phase, zel::transport::FailureFacts::Phase::Connecting);
        EXPECT_TRUE(client_->closeHandle(r));
        EXPECT_TRUE(client_->closeHandle(conn));
        return facts.maybeProxy;
    };

    // The variable's proxy refuses the connection to a live origin.
    ::setenv("http_proxy", refused.c_str(), 1);
    Handle throughVariable = openSession({});
    EXPECT_TRUE(failedSend(throughVariable, server_.url("/")));
    EXPECT_TRUE(client_->closeHandle(throughVariable));

    // No variable at the first request: the origin refuses, now and after one is set.
    ::unsetenv("http_proxy");
    Handle direct = openSession({});
    EXPECT_FALSE(failedSend(direct, refused));
    ::setenv("http_proxy", refused.c_str(), 1);
    EXPECT_FALSE(failedSend(direct, refused));
    EXPECT_TRUE(client_->closeHandle(direct));
    ::unsetenv("http_proxy");
}

TEST_F(CurlProxyTest, TheSystemProxyIsUsedOnlyForThePreconfiguredAccessType) {
    server_.setDefault({httpResponse(200, "origin")});
    std::string withCredentials = "http://" + proxy_->user() + ":" + proxy_->password() +
                                  "@127.0.0.1:" + std::to_string(proxy_->port());
    size_t before = proxy_->accessLog().size();
    ::setenv("http_proxy", withCredentials.c_str(), 1);
    ::unsetenv("no_proxy");
    Handle preconfig = openSession({});
    Outcome out = exchange(preconfig, server_.url("/"), "x");
    EXPECT_TRUE(out.sent);
    EXPECT_EQ(out.body, "origin");
    // Give squid a moment to write its log line.
    for (int i = 0; i < 100 && proxy_->accessLog().size() == before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(proxy_->accessLog().size(), before + 1);

    // The variables are read once per session, at its first send: a session keeps its proxy
    // when no_proxy changes, a later one goes direct.
    ::setenv("no_proxy", "127.0.0.1", 1);
    out = exchange(preconfig, server_.url("/"), "x");
    EXPECT_TRUE(out.sent);
    for (int i = 0; i < 100 && proxy_->accessLog().size() == before + 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(proxy_->accessLog().size(), before + 2);
    Handle bypassed = openSession({});
    out = exchange(bypassed, server_.url("/"), "x");
    EXPECT_TRUE(out.sent);
    ::unsetenv("no_proxy");
    SessionOptions directOptions;
    directOptions.accessType = inet::kOpenTypeDirect;
    Handle direct = openSession(directOptions);
    out = exchange(direct, server_.url("/"), "x");
    EXPECT_TRUE(out.sent);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(proxy_->accessLog().size(), before + 2);

    // The session's own proxy is used whatever no_proxy says.
    ::setenv("no_proxy", "*", 1);
    out = viaProxy(server_.url("/"), proxy_->user(), proxy_->password());
    EXPECT_TRUE(out.sent);
    EXPECT_EQ(out.status, 200u);
    for (int i = 0; i < 100 && proxy_->accessLog().size() == before + 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(proxy_->accessLog().size(), before + 3);
    ::unsetenv("no_proxy");
    ::unsetenv("http_proxy");
    client_->closeHandle(preconfig);
    client_->closeHandle(bypassed);
    client_->closeHandle(direct);
}

// The session's own Digest answer: MD5 and the response as RFC 1321 and RFC 2617 give them,
// and the challenge as squid sends it.
TEST(CurlDigest, TheHashTheResponseAndTheChallenge) {
    using zel::transport::curl::digestResponse;
    using zel::transport::curl::md5Hex;
    EXPECT_EQ(md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5Hex("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
    // MD5 works on blocks of 64 bytes. 100 bytes with the padding byte and the 8-byte length come
    // to 109, so two blocks are needed, which the shorter texts above do not test.
    EXPECT_EQ(md5Hex(std::string(100, 'a')), "36a92cc94a9e0fa21f625f8bfb007adf");
    // The qop form of the response, which also hashes in the request counter 00000001 and the
    // client nonce; a fixed client nonce makes the result repeatable.
    EXPECT_EQ(digestResponse("Mufasa", "testrealm@host.com", "Circle Of Life", "GET",
                             "/dir/index.html", "dcd98b7102dd2f0e8b11d0f600bfb0c093", true,
                             "00000001", "0a4f113b"),
              "6629fae49393a05397450978507c4ef1");
    zel::transport::curl::DigestChallenge c;
    // Starts with the blank that follows the header's colon. The nonce contains an escaped quote,
    // so the parser must neither end the value there nor keep the backslash. In the qop list auth
    // stands beside auth-int, and finding auth is enough to set the flag.
    ASSERT_TRUE(zel::transport::curl::parseDigestChallenge(
        R"( Digest realm="zel proxy", nonce="n\"1", qop="auth,auth-int", stale=false)", c));
    EXPECT_EQ(c.realm, "zel proxy");
    EXPECT_EQ(c.nonce, "n\"1");
    EXPECT_TRUE(c.qopAuth);
    EXPECT_FALSE(c.stale);
    // Another scheme is not a Digest challenge, even though it has a realm.
    EXPECT_FALSE(zel::transport::curl::parseDigestChallenge(" Basic realm=\"x\"", c));
    // Realm and nonce are present, yet a challenge that names SHA-256 is refused: the response
    // above is built on MD5 and would not fit it.
    EXPECT_FALSE(zel::transport::curl::parseDigestChallenge(
        " Digest realm=\"x\", nonce=\"y\", algorithm=SHA-256", c));
}

// The process remembers a proxy's scheme by its host and port alone: never a credential, the
// same key however the proxy text is written.
TEST(CurlProxySchemes, AProxyIsKnownByItsHostAndPortOnly) {
    const struct {
        const char *proxy;
        const char *key;
    } cases[] = {
        {"http://127.0.0.1:3128", "127.0.0.1:3128"},
        {"http://user:secret@Proxy.Example:8080/", "proxy.example:8080"},
        {"proxy.example", "proxy.example:1080"},
        {"http://[::1]:3128", "[::1]:3128"},
        {"http://[::1]", "[::1]:1080"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.proxy);
        curl::Session s;
        s.accessType = inet::kOpenTypeProxy;
        s.proxy = c.proxy;
        EXPECT_EQ(curl::proxyKey(s), c.key);
    }
    curl::Session preconfigured;
    EXPECT_EQ(curl::proxyKey(preconfigured), "");
    // Digest or NTLM is kept; Basic forgets it.
    curl::rememberProxyScheme("scheme-test.invalid:1", CURLAUTH_NTLM);
    EXPECT_EQ(curl::knownProxyScheme("scheme-test.invalid:1"), CURLAUTH_NTLM);
    EXPECT_EQ(curl::knownProxyScheme("scheme-test.invalid:2"), 0u);
    curl::rememberProxyScheme("scheme-test.invalid:1", CURLAUTH_BASIC);
    EXPECT_EQ(curl::knownProxyScheme("scheme-test.invalid:1"), 0u);
}

} // namespace
