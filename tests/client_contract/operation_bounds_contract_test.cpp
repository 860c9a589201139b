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
        const auto begin = std::chrono::steady_clock::now();
        const zelcontract::Result r =
            zelcontract::sendOnce(zelcontract::target("http://" + server + "/activation",
                                                      "<OperationTimeout>2</OperationTimeout>"),
                                  "x", zelcontract::makeClient(GetParam(), options));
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
    EXPECT_EQ(0u, zeltest::elementText(r.fault, "FaultDetail")
                      .rfind("The answer grew past the bound of 65536 bytes on an answer's size "
                             "(MaxAnswerSize)",
                             0))
        << r.fault;
}

} // namespace
