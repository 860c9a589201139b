// Contexts on many threads at once, against the local activation service:
// each thread with its own contexts, a cancel that comes from another thread
// while a poll runs, and contexts opened and closed while others exchange.
// Run under ThreadSanitizer by scripts/test.sh.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "activation_service.h"
#include "api/zelcomms.h"
#include "comms/soap_comms.h"
#include "loopback_server.h"
#include "test_ca.h"
#include "tls_server.h"
#include "transport/client.h"

namespace {

using zeltest::ActivationService;

// One exchange on an open context: every tenth request is answered only at
// the first poll. True when the response is the one asked for.
bool exchange(zelCommsContext *ctx, int thread, int round) {
    // Each request carries its own text, such as "3/20" for thread 3 in round 20, so a response
    // that reached the wrong context or was left from an earlier round fails the comparison.
    const std::string mine = std::to_string(thread) + "/" + std::to_string(round);
    const bool polled = round % 10 == 0;
    // Round 20 of thread 3 sends "!polls=1;reply=3/20" and expects "3/20"; round 21 sends plain
    // "3/21" and expects "echo:3/21".
    const std::string request = polled ? "!polls=1;reply=" + mine : mine;
    const std::string expected = polled ? mine : "echo:" + mine;
    const char *slot = nullptr;
    int32_t result = zelCommsSendRequest(ctx, round % 4, request.c_str(), &slot, 0);
    if (polled) {
        // An answer that arrives at once is a failure here, because the polled path would then go
        // untested.
        if (result != ZEL_COMMS_AWAITING_RESPONSE)
            return false;
        result = zelCommsPollForResponse(ctx);
    }
    // The slot is compared by content, but the getter must return the very same address. The null
    // test has to come first, since comparing a string with a null pointer is undefined.
    return result == ZEL_COMMS_RESPONSE_RECEIVED && slot != nullptr && expected == slot &&
           zelCommsGetRecvData(ctx) == slot;
}

// Each thread owns its context and writes only its own element of good. Distinct int elements are
// distinct memory locations, so the vector needs no lock.
TEST(Threads, SixteenContextsExchangeAtOnce) {
    constexpr int kThreads = 16, kRounds = 2000;
    ActivationService service;
    const std::string target = service.targetDescription();
    std::vector<int> good(kThreads, 0);
    std::vector<std::thread> threads;
    // The index is captured by value because the loop changes it while threads start. The rest is
    // captured by reference, which holds because the threads are joined before those locals go.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            zelCommsContext *ctx = nullptr;
            if (zelCommsOpenContext(target.c_str(), &ctx, nullptr, nullptr) != ZEL_COMMS_OPENED) {
                // After a failed open good[t] stays 0, so the failure surfaces in the check on the
                // main thread.
                zelCommsCloseContext(ctx);
                return;
            }
            for (int r = 0; r < kRounds; ++r)
                good[t] += exchange(ctx, t, r) ? 1 : 0;
            zelCommsCloseContext(ctx);
        });
    // The joins order the threads' writes before the reads below.
    for (std::thread &t : threads)
        t.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(good[t], kRounds) << "thread " << t;
}

TEST(Threads, ContextsOpenAndCloseWhileOthersExchange) {
    constexpr int kExchanging = 8, kRounds = 300, kChurning = 4, kChurns = 60;
    ActivationService service;
    const std::string target = service.targetDescription();
    // All threads add to the same two counters, so unlike a slot per thread these must be atomic.
    std::atomic<int> exchanged{0}, churned{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kExchanging; ++t)
        threads.emplace_back([&, t] {
            zelCommsContext *ctx = nullptr;
            zelCommsOpenContext(target.c_str(), &ctx, nullptr, nullptr);
            for (int r = 0; r < kRounds; ++r)
                exchanged += exchange(ctx, t, r) ? 1 : 0;
            zelCommsCloseContext(ctx);
        });
    for (int t = 0; t < kChurning; ++t)
        threads.emplace_back([&, t] {
            // An even r only opens and closes. An odd r exchanges as round r + 1, which runs over
            // the even numbers 2 to 60, so 10, 20 and so on to 60 take the polled path. Thread
            // numbers 8 to 11 stay apart from the exchanging threads' 0 to 7.
            for (int r = 0; r < kChurns; ++r) {
                zelCommsContext *ctx = nullptr;
                const int32_t opened = zelCommsOpenContext(target.c_str(), &ctx, nullptr, nullptr);
                // Every other context connects and exchanges once before it goes.
                const bool ok = opened == ZEL_COMMS_OPENED &&
                                (r % 2 == 0 || exchange(ctx, kExchanging + t, r + 1));
                zelCommsCloseContext(ctx);
                churned += ok ? 1 : 0;
            }
        });
    for (std::thread &t : threads)
        t.join();
    // 8 * 300 = 2400 exchanges and 4 * 60 = 240 contexts must all have succeeded.
    EXPECT_EQ(exchanged.load(), kExchanging * kRounds);
    EXPECT_EQ(churned.load(), kChurning * kChurns);
}

// HTTPS contexts on many threads at once: the trust anchors they verify against are one
// store for the whole process, handed to every TLS connection.
TEST(Threads, HttpsContextsOnManyThreadsAtOnce) {
    constexpr int kThreads = 8, kContexts = 6;
    ActivationService service;
    zeltest::TestCa ca;
    zeltest::TlsServer tls(ca.valid().cert, ca.valid().key, service.port());
    const std::string target =
        "<Target><URI>" + tls.url("/activation") + "</URI><Timeout>10</Timeout></Target>";
    zel::transport::ClientOptions options;
    options.trustAnchorFile = ca.caFile();
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int c = 0; c < kContexts; ++c) {
                zelCommsContext *ctx = new SOAP_comms(target.c_str(), nullptr, nullptr,
                                                      zel::transport::makePlatformClient(options));
                good += exchange(ctx, t, c + 1) && exchange(ctx, t, c + 2) ? 1 : 0;
                zelCommsCloseContext(ctx);
            }
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(good.load(), kThreads * kContexts);
}

TEST(Threads, CancelFromAnotherThreadDuringARunningPoll) {
    constexpr int kPolls = 20;
    zeltest::LoopbackServer server;
    const std::string connect = zeltest::httpResponse(
        200, zeltest::soap11Envelope("<zel2:zelConnectResponse><connectionHandle>7"
                                     "</connectionHandle></zel2:zelConnectResponse>"));
    // Empty response data makes the send report that it is still awaiting a response, which is the
    // state the polls below need.
    const std::string empty = zeltest::httpResponse(
        200, zeltest::soap11Envelope("<zel2:zelRequestResponse><responseData></responseData>"
                                     "</zel2:zelRequestResponse>"));
    const std::string ready = zeltest::httpResponse(
        200, zeltest::soap11Envelope("<zel2:zelReceiveDataRequestResponse><responseData>ready"
                                     "</responseData></zel2:zelReceiveDataRequestResponse>"));
    server.enqueue({connect});
    server.enqueue({empty});
    const std::string target = "<Target><URI>" + server.url("/activation") + "</URI></Target>";
    zelCommsContext *ctx = nullptr;
    ASSERT_EQ(zelCommsOpenContext(target.c_str(), &ctx, nullptr, nullptr), ZEL_COMMS_OPENED);
    const char *slot = nullptr;
    ASSERT_EQ(zelCommsSendRequest(ctx, 3, "x", &slot, 0), ZEL_COMMS_AWAITING_RESPONSE);
    for (int i = 0; i < kPolls; ++i) {
        SCOPED_TRACE(i);
        // The answer waits until the cancel has certainly been set.
        server.enqueue({ready, std::string::npos, false, 100});
        // The count is taken before the poll starts. Taken later, it could already include this
        // poll's request, and the canceller would wait for one that never comes.
        const size_t before = server.requestCount();
        // Waiting for the request to reach the server puts the cancel inside the running poll, not
        // before it.
        std::thread canceller([&] {
            if (server.waitForRequests(before + 1, 10000))
                zelCommsCancelPolling(ctx);
        });
        EXPECT_EQ(zelCommsPollForResponse(ctx), ZEL_COMMS_CANCELLED);
        canceller.join();
        // A cancelled poll still takes in the answer that arrives: the call reports the cancel,
        // while the status and the slot show the response.
        EXPECT_EQ(zelCommsGetStatus(ctx), ZEL_COMMS_RESPONSE_RECEIVED);
        EXPECT_STREQ(slot, "ready");
    }
    server.setDefault({zeltest::httpResponse(
        200, zeltest::soap11Envelope(
                 "<zel2:zelDisconnectResponse><dummy>true</dummy></zel2:zelDisconnectResponse>"))});
    EXPECT_EQ(zelCommsCloseContext(ctx), ZEL_COMMS_CLOSED);
}

TEST(Threads, CancelSpunWhilePollsRun) {
    constexpr int kPolls = 500;
    ActivationService service;
    zelCommsContext *ctx = nullptr;
    ASSERT_EQ(zelCommsOpenContext(service.targetDescription().c_str(), &ctx, nullptr, nullptr),
              ZEL_COMMS_OPENED);
    const char *slot = nullptr;
    // This request stays unanswered however often it is polled, so each poll can only find nothing
    // or be cancelled.
    ASSERT_EQ(zelCommsSendRequest(ctx, 3, "!polls=-1", &slot, 0), ZEL_COMMS_AWAITING_RESPONSE);
    std::atomic<bool> stop{false};
    std::thread spinner([&] {
        // Relaxed order is enough: the flag guards no other data, and the join does the
        // synchronising.
        while (!stop.load(std::memory_order_relaxed))
            zelCommsCancelPolling(ctx);
    });
    // One poll can add 2, one for its result and one for the status after it.
    int other = 0;
    for (int i = 0; i < kPolls; ++i) {
        const int32_t result = zelCommsPollForResponse(ctx);
        // Nothing is ever ready: the poll finds nothing, or was cancelled while it ran.
        if (result != ZEL_COMMS_POLLING && result != ZEL_COMMS_CANCELLED)
            ++other;
        if (zelCommsGetStatus(ctx) != ZEL_COMMS_NO_RESPONSE)
            ++other;
    }
    // The flag must be set before the join, which would otherwise never return, and the join must
    // precede the close, so that no cancel reaches a closed context.
    stop = true;
    spinner.join();
    EXPECT_EQ(other, 0);
    // Being cancelled must not leave an error behind on the context.
    EXPECT_EQ(zelCommsGetLastError(ctx), ZEL_COMMS_ERR_NONE);
    EXPECT_EQ(zelCommsCloseContext(ctx), ZEL_COMMS_CLOSED);
}

} // namespace
