// The operation's bounds as every client keeps them: OperationTimeout ends each wait (a peer that
// never answers, a body that stalls after some of it came) within the bound plus 1 s, and the
// fault detail says where the call was and exactly how much of the answer had arrived, bytes the
// client still held included; the bytes of the answer's head lines count against MaxAnswerSize.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "contract_support.h"
#include "loopback_server.h"

namespace {

using zelcontract::ClientKind;
using zeltest::CannedResponse;
using zeltest::LoopbackServer;

class OperationBoundsContract : public ::testing::TestWithParam<ClientKind> {
protected:
    void SetUp() override {
        for (const char *name :
             {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            zelcontract::setEnvironment(name, nullptr);
    }
};

INSTANTIATE_TEST_SUITE_P(Clients, OperationBoundsContract,
                         ::testing::ValuesIn(zelcontract::clients()),
                         [](const ::testing::TestParamInfo<ClientKind> &i) {
                             return std::string(i.param.name);
                         });

// The start of a connect answer whose SOAP header holds an element that `size` bytes of text
// fill, of `announced` bytes in all.
std::string paddedAnswerStart(std::size_t size, std::size_t announced) {
    std::string envelope = zeltest::soap11Envelope("", "<pad>@</pad>");
    envelope = envelope.substr(0, envelope.find('@')) + std::string(size, 'a');
    return "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
           std::to_string(announced) + "\r\n\r\n" + envelope;
}

struct StallCase {
    const char *name;
    std::size_t bodyBytes; // of the body sent before the server stalls (0: no answer at all)
    std::string phase;     // where the detail says the call was
    std::string arrived;   // what it says had arrived
};

TEST_P(OperationBoundsContract, AStalledAnswerEndsAtTheBoundWithWhatHadArrived) {
    const StallCase cases[] = {
        {"NoAnswer", 0, "waiting for the answer of", "no byte of the answer had arrived"},
        // Less than the runtime's buffer: the client holds none of it when the deadline comes.
        {"PartOfABuffer", 26000, "reading the answer of",
         "the answer's head and 26000 bytes of its body had arrived"},
        // More than the runtime's buffer of 65536 bytes: the client holds the rest.
        {"MoreThanABuffer", 98304, "reading the answer of",
         "the answer's head and 98304 bytes of its body had arrived"},
    };
    for (const StallCase &c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer origin;
        CannedResponse stall;
        if (c.bodyBytes == 0) {
            stall.bytes = zelcontract::connectAnswer();
            stall.delayMs = 20000;
        } else {
            const std::string start = paddedAnswerStart(c.bodyBytes, 200000);
            stall.bytes = start.substr(0, zeltest::httpHead(start).size() + c.bodyBytes) +
                          std::string(200000, 'a');
            // The first trickled byte goes out at once, the next after 20 s.
            stall.trickleFrom = zeltest::httpHead(start).size() + c.bodyBytes - 1;
            stall.trickleBytes = 1;
            stall.trickleIntervalMs = 20000;
        }
        origin.setDefault(stall);
        const std::string server = "127.0.0.1:" + std::to_string(origin.port());
        // The receive time-out (10 s) would end the wait much later.
        zel::transport::ClientOptions options;
        options.receiveTimeoutMs = 10000;
        std::shared_ptr<zel::transport::Client> over = zelcontract::makeClient(GetParam(), options);
        if (zelcontract::isFake(GetParam())) {
            // The client ends its wait at the operation's deadline and says what it had.
            auto fake = zelcontract::makeFake();
            zeltest::FakeResponse stalled;
            stalled.failAtDeadline = true;
            stalled.factsKnown = true;
            stalled.facts.server = server;
            stalled.facts.deadline = true;
            if (c.bodyBytes == 0) {
                stalled.sendError = zel::transport::inet::kErrorTimeout;
                stalled.facts.phase = zel::transport::FailureFacts::Phase::Waiting;
            } else {
                const std::string start = paddedAnswerStart(c.bodyBytes, 200000);
                stalled.body = zeltest::httpBody(start).substr(0, c.bodyBytes);
                stalled.readErrorAtEnd = true;
                stalled.readError = zel::transport::inet::kErrorTimeout;
                stalled.facts.phase = zel::transport::FailureFacts::Phase::Reading;
                stalled.facts.headComplete = true;
                stalled.facts.bytesRead = c.bodyBytes;
            }
            fake->setDefaultResponse(stalled);
            over = fake;
        }
        const auto begin = std::chrono::steady_clock::now();
        const zelcontract::Result r =
            zelcontract::sendOnce(zelcontract::target("http://" + server + "/activation",
                                                      "<OperationTimeout>2</OperationTimeout>"),
                                  "x", over);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        EXPECT_EQ(0, r.sendResult);
        EXPECT_LT(seconds, 3.0);
        EXPECT_EQ("The operation took longer than the bound of 2 s on one operation "
                  "(OperationTimeout) while " +
                      c.phase + " the server " + server + "; " + c.arrived,
                  zeltest::elementText(r.fault, "FaultDetail"))
            << r.fault;
    }
}

// Head lines (here 300 trailer lines of 1 KiB after a small body) count against the bound on
// the answer's size like the body does.
TEST_P(OperationBoundsContract, TrailersCountAgainstTheAnswerSize) {
    ZEL_CLIENT_LIMIT(zelcontract::isFake(GetParam()),
                     zelcontract::fakeHasNoWire("the trailer bytes a client takes from it"));
    LoopbackServer origin;
    std::string trailers;
    for (int i = 0; i < 300; ++i)
        trailers += "X-Trailer-" + std::to_string(i) + ": " + std::string(1000, 't') + "\r\n";
    const std::string body = zeltest::httpBody(zelcontract::connectAnswer());
    char size[16];
    std::snprintf(size, sizeof size, "%zx", body.size());
    origin.setDefault({"HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\n"
                       "Transfer-Encoding: chunked\r\nTrailer: X-Trailer-0\r\n\r\n" +
                       std::string(size) + "\r\n" + body + "\r\n0\r\n" + trailers + "\r\n"});
    const std::string server = "127.0.0.1:" + std::to_string(origin.port());
    const zelcontract::Result r =
        zelcontract::sendOnce(zelcontract::target("http://" + server + "/activation",
                                                  "<MaxAnswerSize>65536</MaxAnswerSize>"),
                              "x", zelcontract::makeClient(GetParam()));
    EXPECT_EQ(0, r.sendResult);
    const bool winInet = GetParam().id == zelcontract::ClientId::WinInet;
    if (winInet) {
        // The platform reads a chunked answer's trailers itself and hands the client none of
        // their bytes; such a head ends the answer as a broken connection.
        EXPECT_NE(std::string::npos,
                  zeltest::elementText(r.fault, "FaultDetail").find("(HTTP client error 12030)"))
            << r.fault;
    }
    ZEL_CLIENT_LIMIT(winInet, "WinInet keeps the trailers from the client (it fails the answer "
                              "with 12030 before the bound is reached)");
    EXPECT_EQ(0u, zeltest::elementText(r.fault, "FaultDetail")
                      .rfind("The answer grew past the bound of 65536 bytes on an answer's size "
                             "(MaxAnswerSize)",
                             0))
        << r.fault;
}

namespace inet = zel::transport::inet;

// One POST through the client itself with the operation's bounds set: how its send and reads
// ended, and the facts of the failure.
struct BoundedPost {
    bool sent = false;
    std::uint32_t error = 0; // of the failed send or read
    std::string body;        // what the reads handed over
    bool factsKnown = false;
    zel::transport::FailureFacts facts;
    double seconds = 0;
};

BoundedPost postWithBounds(const ClientKind &kind, std::uint16_t port,
                           const zel::transport::OperationBounds &bounds) {
    BoundedPost out;
    auto client = zelcontract::makeClient(kind);
    zel::transport::Handle session = client->openSession("gSOAP", 0, nullptr, nullptr, 0);
    zel::transport::Handle c =
        client->connect(session, "127.0.0.1", port, "", "", inet::kServiceHttp, 0, 1);
    zel::transport::Handle r = client->openRequest(c, "POST", "/activation", "HTTP/1.1", nullptr,
                                                   nullptr, inet::kFlagKeepConnection, 1);
    client->setOperationBounds(r, bounds);
    const auto begin = std::chrono::steady_clock::now();
    out.sent = client->sendRequest(r, nullptr, 0, "x", 1);
    char buf[65536];
    for (std::uint32_t n = 0; out.sent;) {
        if (!client->readFile(r, buf, sizeof buf, &n)) {
            out.sent = false;
            break;
        }
        if (n == 0)
            break;
        out.body.append(buf, n);
    }
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (!out.sent) {
        out.error = client->lastError();
        out.factsKnown = client->failureFacts(r, out.facts);
    }
    client->closeHandle(r);
    client->closeHandle(c);
    client->closeHandle(session);
    return out;
}

zel::transport::OperationBounds inOneSecond(std::uint64_t maxAnswerBytes = 0) {
    zel::transport::OperationBounds b;
    b.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    b.maxAnswerBytes = maxAnswerBytes;
    return b;
}

// The seam itself: the deadline ends the wait for the head and the wait for more of the body,
// and the facts say so, with the body bytes that had arrived.
TEST_P(OperationBoundsContract, TheClientEndsEachWaitAtTheDeadline) {
    ZEL_CLIENT_LIMIT(zelcontract::isFake(GetParam()),
                     zelcontract::fakeHasNoWire("a client's own waits on a server"));
    {
        SCOPED_TRACE("the head");
        LoopbackServer origin;
        CannedResponse late{zelcontract::connectAnswer()};
        late.delayMs = 20000;
        origin.setDefault(late);
        const BoundedPost p = postWithBounds(GetParam(), origin.port(), inOneSecond());
        EXPECT_FALSE(p.sent);
        EXPECT_EQ(inet::kErrorTimeout, p.error);
        EXPECT_LT(p.seconds, 2.0);
        ASSERT_TRUE(p.factsKnown);
        EXPECT_TRUE(p.facts.deadline);
        EXPECT_FALSE(p.facts.headComplete);
        EXPECT_EQ(zel::transport::FailureFacts::Phase::Waiting, p.facts.phase);
    }
    {
        SCOPED_TRACE("the body");
        LoopbackServer origin;
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 5000\r\n\r\n";
        CannedResponse stall{head + std::string(5000, 'b')};
        stall.trickleFrom = head.size() + 999; // 1000 bytes, then one every 20 s
        stall.trickleBytes = 1;
        stall.trickleIntervalMs = 20000;
        origin.setDefault(stall);
        const BoundedPost p = postWithBounds(GetParam(), origin.port(), inOneSecond());
        EXPECT_FALSE(p.sent);
        EXPECT_EQ(inet::kErrorTimeout, p.error);
        EXPECT_LT(p.seconds, 2.0);
        EXPECT_LE(p.body.size(), 1000u);
        ASSERT_TRUE(p.factsKnown);
        EXPECT_TRUE(p.facts.deadline);
        EXPECT_TRUE(p.facts.headComplete);
        EXPECT_EQ(1000u, p.facts.bytesRead);
        EXPECT_EQ(zel::transport::FailureFacts::Phase::Reading, p.facts.phase);
    }
}

// Past maxAnswerBytes (head and body counted) the transfer ends, and the facts say so.
TEST_P(OperationBoundsContract, TheClientEndsAnAnswerPastItsBytes) {
    ZEL_CLIENT_LIMIT(zelcontract::isFake(GetParam()),
                     zelcontract::fakeHasNoWire("the answer bytes a client takes from it"));
    LoopbackServer origin;
    origin.setDefault({zeltest::httpResponse(200, std::string(3000, 'b'), "text/xml")});
    zel::transport::OperationBounds bounds;
    bounds.maxAnswerBytes = 2000;
    const BoundedPost p = postWithBounds(GetParam(), origin.port(), bounds);
    EXPECT_FALSE(p.sent);
    EXPECT_EQ(inet::kErrorHttpInvalidServerResponse, p.error);
    EXPECT_LE(p.body.size(), 2000u);
    ASSERT_TRUE(p.factsKnown);
    EXPECT_TRUE(p.facts.answerSize);
    EXPECT_GT(p.facts.answerBytes, 2000u);
}

} // namespace
