// The status rule and the error rule: what the status callback is told and
// when its answer counts.
#include <gtest/gtest.h>

#include "comms_fixtures.h"

using commstest::Change;
using commstest::Recorder;

namespace {

const char kTarget[] = "<Target><URI>http://127.0.0.1:9/</URI></Target>";

struct OpenCase {
    const char *name;
    const char *target;
    bool withCallback;
    std::vector<Change> cancelAt;
    int32_t result;
    std::vector<Change> calls;
};

TEST(CallbackProtocol, Opening) {
    const OpenCase cases[] = {
        {"success", kTarget, true, {}, 6, {{2, 6}}},
        {"failure", "<Target/>", true, {}, 0, {{2, 0}}},
        {"null target", nullptr, true, {}, 0, {{2, 0}}},
        {"cancel at (2,6)", kTarget, true, {{2, 6}}, 3, {{2, 6}}},
        {"1 at (2,0) ignored", "<Target/>", true, {{2, 0}}, 0, {{2, 0}}},
        {"no callback, success", kTarget, false, {}, 6, {}},
        {"no callback, failure", "<Target/>", false, {}, 0, {}},
    };
    for (const OpenCase &c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        recorder.cancelAt = c.cancelAt;
        zelCommsContext *ctx = nullptr;
        const int32_t result = zelCommsOpenContext(
            c.target, &ctx, c.withCallback ? &Recorder::callback : nullptr, &recorder);
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(zelCommsGetStatus(ctx), c.result);
        EXPECT_EQ(recorder.calls, c.calls);
        EXPECT_EQ(zelCommsCloseContext(ctx), ZEL_COMMS_CLOSED);
        // Closing an unconnected context tells the callback nothing.
        EXPECT_EQ(recorder.calls, c.calls);
    }
}

TEST(CallbackProtocol, CancelledOpeningIsCompleteAndRegistersTheTransportAllTheSame) {
    Recorder plain;
    SOAP_comms opened(kTarget, &Recorder::callback, &plain);
    Recorder cancelling;
    cancelling.cancelAt = {{2, 6}};
    SOAP_comms cancelled(kTarget, &Recorder::callback, &cancelling);
    EXPECT_EQ(cancelled.currentStatus(), ZEL_COMMS_CANCELLED);
    EXPECT_TRUE(cancelled.cancelPending());
    EXPECT_EQ(cancelled.lastErrorNumber(), ZEL_COMMS_ERR_NONE);
    EXPECT_STREQ(cancelled.soap_endpoint, "http://127.0.0.1:9/");
    EXPECT_NE(soap_lookup_plugin(&opened, "wininet-2.3"), nullptr);
    EXPECT_NE(soap_lookup_plugin(&cancelled, "wininet-2.3"), nullptr);
}

TEST(CallbackProtocol, StatusRule) {
    Recorder recorder;
    SOAP_comms ctx(kTarget, &Recorder::callback, &recorder);
    recorder.clear();

    // A change to the status already held calls nothing.
    EXPECT_EQ(ctx.setStatus(6), 6);
    EXPECT_TRUE(recorder.calls.empty());

    EXPECT_EQ(ctx.setStatus(8), 8);
    recorder.cancelAt = {{8, 9}};
    EXPECT_FALSE(ctx.cancelPending());
    EXPECT_EQ(ctx.setStatus(9), 3);
    EXPECT_EQ(ctx.currentStatus(), 3);
    EXPECT_TRUE(ctx.cancelPending());
    // The change to 3 itself is not reported.
    EXPECT_EQ(recorder.calls, (std::vector<Change>{{6, 8}, {8, 9}}));

    // Answers other than 1 let the change stand.
    auto answerTwo = [](void *, int32_t, int32_t) -> int32_t { return 2; };
    SOAP_comms other(kTarget, answerTwo, nullptr);
    EXPECT_EQ(other.currentStatus(), 6);
    EXPECT_EQ(other.setStatus(10), 10);
    EXPECT_FALSE(other.cancelPending());
}

TEST(CallbackProtocol, StatusIsReadAgainAfterTheCallback) {
    // A 1 no longer counts when the status became 0 while the callback ran.
    Recorder recorder;
    SOAP_comms ctx(kTarget, &Recorder::callback, &recorder);
    recorder.cancelAt = {{6, 7}};
    bool failed = false;
    recorder.onCall = [&](int32_t, int32_t) {
        if (!failed) {
            failed = true;
            ctx.setError(ZEL_COMMS_ERR_CONNECTION);
        }
    };
    EXPECT_EQ(ctx.setStatus(7), 7);
    EXPECT_EQ(ctx.lastErrorNumber(), ZEL_COMMS_ERR_CONNECTION);
    EXPECT_FALSE(ctx.cancelPending());
}

TEST(CallbackProtocol, ErrorRule) {
    Recorder recorder;
    SOAP_comms ctx(kTarget, &Recorder::callback, &recorder);
    recorder.clear();
    recorder.cancelAt = {{-1, 0}};

    // With a text slot: the fault text is written and the slot shows it.
    const char *slot = nullptr;
    ctx.useTextSlot(&slot);
    recorder.slot = &slot;
    ctx.error = SOAP_TCP_ERROR;
    EXPECT_EQ(ctx.setError(34), 0);
    EXPECT_EQ(ctx.lastErrorNumber(), 34);
    EXPECT_EQ(ctx.currentStatus(), 0);
    EXPECT_EQ(recorder.calls, (std::vector<Change>{{6, 0}}));
    EXPECT_EQ(slot, ctx.currentFaultText().c_str());
    EXPECT_NE(ctx.currentFaultText().find(" fault "), std::string::npos) << ctx.currentFaultText();

    // Without a text slot the fault text is not touched; already at 0, the error is recorded
    // and the callback is not called again.
    const std::string earlier = ctx.currentFaultText();
    ctx.useTextSlot(nullptr);
    ctx.error = SOAP_EOF;
    EXPECT_EQ(ctx.setError(31), 0);
    EXPECT_EQ(ctx.lastErrorNumber(), 31);
    EXPECT_EQ(ctx.currentFaultText(), earlier);
    EXPECT_EQ(recorder.calls.size(), 1u);

    // From a non-zero status the slot is written before the callback runs.
    EXPECT_EQ(ctx.setStatus(8), 8);
    ctx.useTextSlot(&slot);
    slot = nullptr;
    recorder.clear();
    ctx.setError(32);
    ASSERT_EQ(recorder.calls, (std::vector<Change>{{8, 0}}));
    EXPECT_EQ(recorder.slotSeen[0], ctx.currentFaultText());
    EXPECT_FALSE(ctx.currentFaultText().empty());
    EXPECT_EQ(slot, ctx.currentFaultText().c_str());
    EXPECT_EQ(ctx.currentStatus(), 0);
}

} // namespace
