// Every allocation of one exchange fails in turn: for N = 1, 2, ... the N-th
// allocation of open, a request answered at the first poll, the poll, a large
// request, a request answered with a SOAP fault, its fault document and close fails,
// until a run reaches its end with no failure injected. Each run must end
// with the documented result of every step (or success), without a crash
// and, in the sanitizer build, without a leak.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "activation_service.h"
#include "api/zelcomms.h"
#include "comms/soap_comms.h"
#include "failing_allocator.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using zeltest::ActivationService;
using zeltest::alloc::during;

// The caller's callback: its own allocations are not the library's.
int32_t onStatus(void *user, int32_t oldStatus, int32_t newStatus) {
    zeltest::alloc::pause();
    static_cast<std::vector<int32_t> *>(user)->push_back(newStatus);
    zeltest::alloc::resume();
    (void)oldStatus;
    return 0;
}

// What went wrong in one run, empty when every step ended as documented.
struct Outcome {
    std::string problems;
    void expect(bool ok, const std::string &what) {
        if (!ok)
            problems += what + "; ";
    }
};

// A failed step: status 0, the step's error, the text slot at the fault text, which
// is never empty (one failed allocation leaves memory for a fixed text), and a fault
// document or null.
void checkFailure(Outcome &run, zelCommsContext *ctx, const char *slot, int32_t error,
                  const char *step) {
    const std::string s = step;
    run.expect(zelCommsGetStatus(ctx) == ZEL_COMMS_FAILED, s + ": status 0");
    run.expect(zelCommsGetLastError(ctx) == error,
               s + ": error " + std::to_string(error) + " (is " +
                   std::to_string(zelCommsGetLastError(ctx)) + ", status " +
                   std::to_string(zelCommsGetStatus(ctx)) + ", fault " + ctx->currentFaultText() +
                   ")");
    run.expect(slot == ctx->currentFaultText().c_str(), s + ": text slot at the fault text");
    run.expect(!ctx->currentFaultText().empty(), s + ": a fault text");
    const char *fault = during([&] { return zelCommsGetFault(ctx); });
    if (fault != nullptr)
        run.expect(std::string(fault).find("<FaultId>" + std::to_string(error) + "</FaultId>") !=
                       std::string::npos,
                   s + ": fault document names the error");
}

// One run: open, a polled exchange, a fault and its document, close.
Outcome exchange(const ActivationService &service) {
    Outcome run;
    std::vector<int32_t> changes;
    zelCommsContext *ctx = nullptr;
    const std::string target = service.targetDescription("<PollInterval>1</PollInterval>");
    const int32_t opened =
        during([&] { return zelCommsOpenContext(target.c_str(), &ctx, onStatus, &changes); });
    if (ctx == nullptr) {
        // No memory for the context itself: 0, and nothing to close.
        run.expect(opened == ZEL_COMMS_FAILED, "open without a context returns 0");
        return run;
    }
    if (opened != ZEL_COMMS_OPENED) {
        run.expect(opened == ZEL_COMMS_FAILED, "open returns 6 or 0");
        run.expect(zelCommsGetLastError(ctx) == ZEL_COMMS_ERR_TARGET, "failed open: error 30");
        run.expect(during([&] { return zelCommsCloseContext(ctx); }) == ZEL_COMMS_CLOSED,
                   "close returns 1");
        return run;
    }

    const char *slot = nullptr;
    int32_t sent =
        during([&] { return zelCommsSendRequest(ctx, 0, "!polls=1;reply=done", &slot, 0); });
    if (sent == ZEL_COMMS_FAILED) {
        checkFailure(run, ctx, slot,
                     ctx->isConnected() ? ZEL_COMMS_ERR_REQUEST : ZEL_COMMS_ERR_CONNECTION, "send");
    } else {
        run.expect(sent == ZEL_COMMS_AWAITING_RESPONSE, "send returns 8, 0");
        const int32_t polled = during([&] { return zelCommsPollForResponse(ctx); });
        if (polled == ZEL_COMMS_FAILED)
            checkFailure(run, ctx, slot, ZEL_COMMS_ERR_RECEIVE, "poll");
        else if (polled == ZEL_COMMS_RESPONSE_RECEIVED)
            run.expect(slot != nullptr && std::string(slot) == "done", "poll: the response");
        else
            // A poll that failed before reaching the service leaves the response waiting.
            run.expect(polled == ZEL_COMMS_POLLING, "poll returns 11, 9 or 0");
    }

    // A request larger than the runtime's buffer, which the transport gathers in a buffer of
    // its own before it sends it.
    slot = nullptr;
    static const std::string big(100 * 1024, 'b');
    sent = during([&] { return zelCommsSendRequest(ctx, 2, big.c_str(), &slot, 0); });
    if (sent == ZEL_COMMS_FAILED)
        checkFailure(run, ctx, slot,
                     ctx->isConnected() ? ZEL_COMMS_ERR_REQUEST : ZEL_COMMS_ERR_CONNECTION,
                     "large");
    else
        run.expect(sent == ZEL_COMMS_RESPONSE_RECEIVED && slot != nullptr &&
                       std::string(slot) == "echo:" + big,
                   "large request returns 11 with the echo, or 0");

    // A request answered with a SOAP fault, and the fault document.
    slot = nullptr;
    sent = during(
        [&] { return zelCommsSendRequest(ctx, 3, "!fault=Server;string=refused", &slot, 0); });
    run.expect(sent == ZEL_COMMS_FAILED, "fault request returns 0");
    if (sent == ZEL_COMMS_FAILED)
        checkFailure(run, ctx, slot,
                     ctx->isConnected() ? ZEL_COMMS_ERR_REQUEST : ZEL_COMMS_ERR_CONNECTION,
                     "fault");

    const size_t before = changes.size();
    run.expect(during([&] { return zelCommsCloseContext(ctx); }) == ZEL_COMMS_CLOSED,
               "close returns 1");
    // A close reports only a failed disconnect (a change to 0).
    for (size_t i = before; i < changes.size(); ++i)
        run.expect(changes[i] == ZEL_COMMS_FAILED, "close: only a change to 0");
    return run;
}

constexpr std::uint64_t kShards = 8;
constexpr std::uint64_t kMaxAllocations = 200000; // a run that never ends is a failure too

class AllocationSweep : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(AllocationSweep, EveryAllocationOfAnExchangeMayFail) {
    ActivationService service;
    // The process's one-time set-up (libcurl's, the runtime's, the C++
    // library's) happens here, outside the count.
    ASSERT_EQ(exchange(service).problems, "");
    std::uint64_t total = 0;
    for (std::uint64_t n = GetParam() + 1;; n += kShards) {
        ASSERT_LT(n, kMaxAllocations);
        zeltest::alloc::failNth(n);
        const Outcome run = exchange(service);
        const bool injected = zeltest::alloc::injected();
        total = zeltest::alloc::counted();
        EXPECT_EQ(run.problems, "") << "allocation " << n << " of " << total << " failed";
#if defined(__SANITIZE_ADDRESS__)
        // A leak stays reported by every later check: stop at the first.
        ASSERT_EQ(__lsan_do_recoverable_leak_check(), 0)
            << "leak after allocation " << n << " failed";
#endif
        if (!injected)
            break; // this run had fewer than n allocations: every one has failed once
    }
    RecordProperty("allocations", static_cast<int>(total));
}

INSTANTIATE_TEST_SUITE_P(Shards, AllocationSweep, ::testing::Range<std::uint64_t>(0, kShards),
                         [](const ::testing::TestParamInfo<std::uint64_t> &shard) {
                             return "shard" + std::to_string(shard.param);
                         });

} // namespace
