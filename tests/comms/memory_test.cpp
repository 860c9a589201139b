// A long-lived context keeps the runtime's allocations bounded, and what the
// caller may observe survives the release of the previous exchange's data.
#include <gtest/gtest.h>

#include "comms_fixtures.h"

using zeltest::LoopbackServer;

namespace {

class Memory : public ::testing::Test {
protected:
    void SetUp() override {
        server.setDefault(commstest::disconnectAnswer());
        ASSERT_EQ(
            zelCommsOpenContext(commstest::targetFor(server.url()).c_str(), &ctx, nullptr, nullptr),
            6);
    }
    void TearDown() override { zelCommsCloseContext(ctx); }

    // One exchange of each kind that allocates: a request answered at once,
    // a request answered later through a poll, and a failing receive.
    void exchangeRound() {
        server.enqueue(commstest::dataAnswer("response text number one"));
        ASSERT_EQ(zelCommsSendRequest(ctx, 3, "request", &slot, 0), 11);
        server.enqueue(commstest::dataAnswer(""));
        ASSERT_EQ(zelCommsSendRequest(ctx, 0, "request", &slot, 0), 8);
        server.enqueue(commstest::dataAnswer("later"));
        ASSERT_EQ(zelCommsPollForResponse(ctx), 11);
        server.enqueue(commstest::fault11("SOAP-ENV:Server", "failing", "<zel2:d>x</zel2:d>"));
        ASSERT_EQ(zelCommsReceiveResponse(ctx), 0);
        ASSERT_NE(zelCommsGetFault(ctx), nullptr);
    }

    LoopbackServer server;
    zelCommsContext *ctx = nullptr;
    const char *slot = nullptr;
};

TEST_F(Memory, RuntimeAllocationsDoNotGrowOverManyExchanges) {
    server.enqueue(commstest::connectAnswer());
    for (int i = 0; i < 3; ++i)
        ASSERT_NO_FATAL_FAILURE(exchangeRound());
    const size_t settled = commstest::allocationCount(ctx);
    for (int i = 0; i < 150; ++i)
        ASSERT_NO_FATAL_FAILURE(exchangeRound());
    EXPECT_LE(commstest::allocationCount(ctx), settled);
    // Only the last exchange's data is held: a handful of blocks.
    EXPECT_LT(commstest::allocationCount(ctx), 32u);
}

TEST_F(Memory, TheFaultRecordStaysReadableUntilTheNextOperation) {
    server.enqueue(commstest::connectAnswer());
    server.enqueue(commstest::fault11("SOAP-ENV:Client", "kept", "<zel2:d>detail</zel2:d>"));
    ASSERT_EQ(zelCommsSendRequest(ctx, 3, "x", &slot, 0), 0);
    ASSERT_NE(ctx->soap_fault(), nullptr);
    EXPECT_STREQ(ctx->soap_fault_string(), "kept");
    EXPECT_STREQ(ctx->soap_fault_detail(), "<zel2:d>detail</zel2:d>");
    EXPECT_EQ(ctx->currentFaultText(), "SOAP 1.1 fault SOAP-ENV:Client[no subcode]\n\"kept\"\n"
                                       "Detail: <zel2:d>detail</zel2:d>\n");
    // The texts handed out are the context's own and outlive the release.
    const char *fault = slot;
    server.enqueue(commstest::dataAnswer("next"));
    ASSERT_EQ(zelCommsSendRequest(ctx, 3, "x", &slot, 0), 11);
    EXPECT_EQ(ctx->soap_fault(), nullptr);
    EXPECT_EQ(std::string(fault).compare(0, 15, "SOAP 1.1 fault "), 0);
    EXPECT_STREQ(slot, "next");
}

TEST_F(Memory, AReceivedHeaderIsStillCarriedByTheNextRequest) {
    server.enqueue(commstest::connectAnswer());
    server.enqueue(commstest::dataAnswer("with header", "<zel2:session>s1</zel2:session>"));
    server.enqueue(commstest::dataAnswer("")); // without a header
    server.enqueue(commstest::dataAnswer(""));
    ASSERT_EQ(zelCommsSendRequest(ctx, 3, "a", &slot, 0), 11);
    EXPECT_NE(ctx->soap_header(), nullptr);
    ASSERT_EQ(zelCommsSendRequest(ctx, 3, "b", &slot, 0), 8);
    ASSERT_EQ(zelCommsReceiveResponse(ctx), 10);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    // connect and the first request: no header received before them.
    EXPECT_EQ(zeltest::httpBody(requests[0]).find("SOAP-ENV:Header"), std::string::npos);
    EXPECT_EQ(zeltest::httpBody(requests[1]).find("SOAP-ENV:Header"), std::string::npos);
    // After the answer with a header, the next request carries an empty one.
    const std::string carried = zeltest::httpBody(requests[2]);
    EXPECT_NE(carried.find("<SOAP-ENV:Header></SOAP-ENV:Header>"), std::string::npos) << carried;
    EXPECT_EQ(carried.find("s1"), std::string::npos);
    // The answer to that one had none, so the receive carries none.
    EXPECT_EQ(zeltest::httpBody(requests[3]).find("SOAP-ENV:Header"), std::string::npos);
}

} // namespace
