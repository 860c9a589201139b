// The loopback server fixture itself, driven over plain sockets.
#include "loopback_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

using zeltest::CannedResponse;
using zeltest::LoopbackServer;

// A plain blocking TCP client for the tests below. The constructor connects and the destructor
// closes, so the scope of a Client is the lifetime of one connection; tests that need a second
// connection open a new scope.
class Client {
public:
    explicit Client(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        // The result is kept rather than asserted, because a refused connection is the expected
        // outcome in HelperTexts.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    }
    ~Client() { ::close(fd_); }
    bool connected() const { return connected_; }
    void send(const std::string &s) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that would end the test process. A failed assertion only leaves this helper; the calling
        // test goes on.
        ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
    }
    // Reads until n bytes arrived, the peer closed, or 5 s passed.
    std::string read(size_t n, bool *closed = nullptr) {
        std::string got;
        bool eof = false;
        while (got.size() < n) {
            pollfd p{fd_, POLLIN, 0};
            // The 5 s apply to each wait, so they start again after every piece that arrives.
            if (::poll(&p, 1, 5000) <= 0)
                break;
            char buf[4096];
            // Capping the size at what is still missing leaves later bytes in the socket for the
            // next read, so consecutive responses can be compared one by one.
            ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - got.size()), 0);
            // An orderly close (0) and a receive error (-1) both count as closed here.
            if (r <= 0) {
                eof = true;
                break;
            }
            got.append(buf, static_cast<size_t>(r));
        }
        if (closed)
            *closed = eof;
        return got;
    }
    // True when the peer closes the connection within 5 s (no data expected).
    bool closedByPeer() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0)
            return false;
        char c;
        // Only an orderly close returns 0; a pending byte gives 1 and a reset gives -1, and both
        // yield false.
        return ::recv(fd_, &c, 1, 0) == 0;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

const std::string kGet = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";

TEST(LoopbackServer, ServesCannedBytesInOrderOnOneConnection) {
    LoopbackServer server;
    std::string r1 = zeltest::httpResponse(200, "one");
    std::string r2 = zeltest::httpResponse(404, "two", "text/plain", "X-A: 1");
    server.enqueue({r1});
    server.enqueue({r2});
    Client c(server.port());
    ASSERT_TRUE(c.connected());
    std::string post = "POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello";
    c.send(post);
    EXPECT_EQ(c.read(r1.size()), r1);
    c.send(kGet);
    EXPECT_EQ(c.read(r2.size()), r2);
    ASSERT_TRUE(server.waitForRequests(2, 5000));
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0], post);
    EXPECT_EQ(reqs[1], kGet);
    // A count of one shows that both exchanges went over the same connection.
    EXPECT_EQ(server.connectionCount(), 1u);
    EXPECT_EQ(r2, "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n"
                  "X-A: 1\r\n\r\ntwo");
}

TEST(LoopbackServer, BodyArrivingInPiecesAndChunkedBodies) {
    LoopbackServer server;
    server.setDefault({zeltest::httpResponse(200, "ok")});
    Client c(server.port());
    std::string head = "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n";
    c.send(head + "01234");
    // Only 5 of the 10 announced bytes have been sent, so the request must not be counted yet and
    // this wait is expected to run out.
    EXPECT_FALSE(server.waitForRequests(1, 100));
    c.send("56789");
    ASSERT_TRUE(server.waitForRequests(1, 5000));
    // Chunk sizes are hexadecimal: "a" announces the 10 bytes 0123456789, and ";x=y" is a chunk
    // extension. The message ends only at the blank line after the trailer.
    std::string chunked = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "3\r\nabc\r\na;x=y\r\n0123456789\r\n0\r\nTrailer: t\r\n\r\n";
    c.send(chunked);
    ASSERT_TRUE(server.waitForRequests(2, 5000));
    EXPECT_EQ(server.requests()[0], head + "0123456789");
    // The body is recorded as sent, with its chunk framing, not decoded.
    EXPECT_EQ(server.requests()[1], chunked);
}

TEST(LoopbackServer, ClosesInMidBodyAndAfterWriting) {
    LoopbackServer server;
    std::string full = zeltest::httpResponse(200, "0123456789");
    CannedResponse cut{full};
    // The limit counts from the start of the response, head included, so the client gets the whole
    // head and "012345" of the ten body bytes.
    cut.closeAfterBytes = full.size() - 4;
    server.enqueue(cut);
    CannedResponse closing{full};
    closing.closeAfter = true;
    server.enqueue(closing);
    {
        Client c(server.port());
        c.send(kGet);
        bool closed = false;
        EXPECT_EQ(c.read(full.size(), &closed), full.substr(0, full.size() - 4));
        EXPECT_TRUE(closed);
    }
    {
        Client c(server.port());
        c.send(kGet);
        EXPECT_EQ(c.read(full.size()), full);
        EXPECT_TRUE(c.closedByPeer());
    }
    EXPECT_EQ(server.connectionCount(), 2u);
}

TEST(LoopbackServer, DelayedAnswerAndFallbackWithoutCannedResponse) {
    LoopbackServer server;
    CannedResponse slow{zeltest::httpResponse(200, "late")};
    slow.delayMs = 50;
    server.enqueue(slow);
    Client c(server.port());
    c.send(kGet);
    EXPECT_EQ(c.read(slow.bytes.size()), slow.bytes);
    // Nothing queued and no default: a 500, then the connection is closed.
    c.send(kGet);
    // 1000 is an upper bound; the read normally ends when the server closes. The rfind at position
    // 0 is a prefix test.
    std::string rest = c.read(1000);
    EXPECT_EQ(rest.rfind("HTTP/1.1 500 ", 0), 0u) << rest;
}

TEST(LoopbackServer, AnswersExpectContinueBeforeTheBody) {
    LoopbackServer server;
    server.setDefault({zeltest::httpResponse(200, "")});
    Client c(server.port());
    std::string head = "POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n";
    // Only the head goes out first. A server that waited for the body would send nothing, and the
    // read below would time out.
    c.send(head);
    std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    EXPECT_EQ(c.read(interim.size()), interim);
    c.send("ab");
    ASSERT_TRUE(server.waitForRequests(1, 5000));
    EXPECT_EQ(server.requests()[0], head + "ab");
}

TEST(LoopbackServer, StopsByItselfAfterItsTimeLimit) {
    LoopbackServer server(1);
    // The client sends nothing, so the close cannot follow from an answer; the limit has to expire
    // within the 5 s of closedByPeer.
    Client c(server.port());
    EXPECT_TRUE(c.closedByPeer());
}

TEST(LoopbackServer, HelperTexts) {
    // The empty piece must be left out, since a zero-size chunk would end the body. The last piece
    // has 17 characters, hence the size 11 in hexadecimal.
    std::string chunked = zeltest::chunkedHttpResponse(200, {"ab", "", "0123456789abcdef0"});
    EXPECT_EQ(chunked, "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\n"
                       "Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n11\r\n0123456789abcdef0\r\n"
                       "0\r\n\r\n");
    std::string msg = "POST / HTTP/1.1\r\nHost: h:1\r\nsoapaction: \"x\"\r\n\r\nbody";
    EXPECT_EQ(zeltest::httpHead(msg), "POST / HTTP/1.1\r\nHost: h:1\r\nsoapaction: \"x\"\r\n\r\n");
    EXPECT_EQ(zeltest::httpBody(msg), "body");
    // The lookup ignores case and keeps the quotes of the value; a header that is absent gives an
    // empty string.
    EXPECT_EQ(zeltest::httpHeader(msg, "SOAPAction"), "\"x\"");
    EXPECT_EQ(zeltest::httpHeader(msg, "Content-Length"), "");
    std::string env = zeltest::soap11Envelope("<a/>", "<h/>");
    EXPECT_NE(
        env.find("<SOAP-ENV:Header><h/></SOAP-ENV:Header><SOAP-ENV:Body><a/></SOAP-ENV:Body>"),
        std::string::npos);
    EXPECT_EQ(zeltest::soap12Envelope("<a/>").find("<SOAP-ENV:Header>"), std::string::npos);
    Client refused(zeltest::unusedLoopbackPort());
    EXPECT_FALSE(refused.connected());
}

} // namespace
