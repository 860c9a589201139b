// Exhausted memory inside the exported functions: no exception escapes and
// the results are the documented ones.
#include <gtest/gtest.h>

#include <string>

#include "comms/soap_comms.h"
#include "failing_new.h"
#include "loopback_server.h"

using zeltest::failAtLeast;

namespace {

int callbackCalls = 0;
int32_t count(void *, int32_t, int32_t) {
    ++callbackCalls;
    return 0;
}

const char kTarget[] = "<Target><URI>http://127.0.0.1:9/</URI></Target>";

TEST(Allocation, OpenWithoutMemoryStoresANullHandleAndReturnsZero) {
    callbackCalls = 0;
    zelCommsContext *ctx = reinterpret_cast<zelCommsContext *>(&callbackCalls);
    failAtLeast = sizeof(SOAP_comms);
    EXPECT_EQ(zelCommsOpenContext(kTarget, &ctx, &count, nullptr), 0);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(callbackCalls, 0);
    EXPECT_EQ(failAtLeast.load(), 0u);
    // Closing the null handle stored is harmless.
    EXPECT_EQ(zelCommsCloseContext(ctx), ZEL_COMMS_ERR_NO_CONTEXT);
}

TEST(Allocation, CopyingTheRequestFailsAsTheRequestStep) {
    zeltest::LoopbackServer server;
    server.enqueue(zeltest::CannedResponse{
        zeltest::httpResponse(
            200, zeltest::soap11Envelope("<zel2:zelConnectResponse><connectionHandle>5"
                                         "</connectionHandle></zel2:zelConnectResponse>")),
        std::string::npos, false, 0});
    const std::string target = "<Target><URI>" + server.url("/activation") + "</URI></Target>";
    zelCommsContext *ctx = nullptr;
    ASSERT_EQ(zelCommsOpenContext(target.c_str(), &ctx, nullptr, nullptr), 6);
    const std::string big(4 << 20, 'x');
    const char *slot = nullptr;
    failAtLeast = big.size();
    EXPECT_EQ(zelCommsSendRequest(ctx, 3, big.c_str(), &slot, 0), 0);
    EXPECT_EQ(failAtLeast.load(), 0u);
    EXPECT_EQ(zelCommsGetStatus(ctx), ZEL_COMMS_FAILED);
    EXPECT_EQ(zelCommsGetLastError(ctx), ZEL_COMMS_ERR_REQUEST);
    EXPECT_EQ(slot, ctx->currentFaultText().c_str());
    EXPECT_EQ(server.requestCount(), 1u); // the connect only
    EXPECT_EQ(zelCommsCloseContext(ctx), 1);
}

TEST(Allocation, FaultDocumentWithoutMemoryIsNull) {
    zelCommsContext *ctx = nullptr;
    ASSERT_EQ(zelCommsOpenContext(nullptr, &ctx, nullptr, nullptr), 0);
    failAtLeast = 64;
    EXPECT_EQ(zelCommsGetFault(ctx), nullptr);
    EXPECT_EQ(failAtLeast.load(), 0u);
    EXPECT_NE(zelCommsGetFault(ctx), nullptr);
    EXPECT_EQ(zelCommsCloseContext(ctx), 1);
}

} // namespace
