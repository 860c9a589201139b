// The exchange steps (connect, request, receive, poll) against scripted
// service answers from a loopback server.
#include <gtest/gtest.h>

#include <thread>

#include "comms_fixtures.h"

using commstest::Change;
using commstest::Recorder;
using zeltest::CannedResponse;
using zeltest::LoopbackServer;

namespace {

// How the context is brought to the status S that the call finds.
enum class Prelude {
    Fresh,      // 6, never connected
    Connected,  // 7: a send of an unknown type after the connect
    Awaiting,   // 8: a send whose answer was empty
    Received,   // 11: a send whose answer carried "first"
    NoResponse, // 10: 8, then a receive that found nothing
    Failed,     // 0: a send whose request failed (error 32)
};

// Selects the function under test in the switch of EveryRow. A Send row supplies its own request
// type and text slot. Receive and Poll take just the context, so they write through the slot
// address that the prelude's send passed in.
enum class Call { Send, Receive, Poll };

// What the caller's text pointer must be after the call. Untouched means the pointer still equals
// the sentinel. The other two mean it points into the context's own faultText or responseData
// string.
enum class Slot { Untouched, FaultText, ResponseText };

// Ways to cancel through zelCommsCancelPolling. This is separate from Row::cancelAt, where the
// callback cancels by its return value, and the two leave different states behind: cancelling at
// (9,10) ends with status 3 through the return value, but with status 10 through the function,
// while the poll returns 3 both times.
enum class Cancel {
    None,
    FromCallback, // zelCommsCancelPolling from the callback at `cancelPollingAt`
    FromThread,   // zelCommsCancelPolling from another thread while the receive runs
    BeforeCall,   // zelCommsCancelPolling just before the call
};

// One case of the table. The rows are brace-initialised by position, so a field that is added or
// moved has to be matched in every row of stateTable.
struct Row {
    const char *name;
    Prelude prelude;
    Call call;
    int32_t requestType;
    // Queued after the prelude and expected to be used up by the call, so the list must hold
    // exactly one answer for each request the call makes. A Fresh send needs the connect answer
    // first; a send from Received starts directly with the answer to the request.
    std::vector<CannedResponse> answers; // what the call under test is answered
    std::vector<Change> cancelAt;        // changes at which the callback answers 1
    Cancel cancel;
    // Read only when `cancel` is FromCallback; the other rows pass {0, 0}.
    Change cancelPollingAt;
    // Kept apart from statusAfter because a poll can return something other than the status it
    // leaves: with an empty answer it returns 9 while the context ends at 10.
    int32_t result;
    int32_t statusAfter;
    // The (old, new) pairs reported during the call under test, without those of the prelude. A
    // call that ends in the status it started from reports nothing, so a send answered with text
    // at 11 has an empty list.
    std::vector<Change> calls;
    Slot slot;
    std::string slotText; // response text, or the exact fault text
    // The recorded error outlives later successes, so a row can expect a value set by its prelude:
    // a receive that succeeds after Failed still shows 32.
    int32_t lastError;
};

const char kFaultString[] = "service trouble";
// Must be built from the same code and string as serverFault(), because the rows compare the
// context's fault text with it exactly.
const std::string kFaultText = commstest::faultText11("SOAP-ENV:Server", kFaultString);

CannedResponse serverFault() {
    return commstest::fault11("SOAP-ENV:Server", kFaultString);
}
// A successful answer that carries no text, which is how the service says that nothing is ready. A
// send turns it into 8, a receive into 10, and a poll returns 9.
CannedResponse empty() {
    return commstest::dataAnswer("");
}
CannedResponse text(const std::string &t) {
    return commstest::dataAnswer(t);
}
// Works on its own copy, so the answer passed in keeps its delay. The row that cancels from
// another thread uses it to hold the receive open long enough for the cancel to land.
CannedResponse delayed(CannedResponse r, int ms) {
    r.delayMs = ms;
    return r;
}

// Expected behaviour of the three calls, grouped by call. To read a row, follow `calls` from the
// prelude's status. In "poll: cancel at (S,9), nothing yet" the context starts at 8 and reports
// (8,9); the callback answers 1, which sets the status to 3; the receive still runs, finds no text
// and reports (3,10). The poll therefore returns 3 and leaves 10.
std::vector<Row> stateTable() {
    const auto connect = commstest::connectAnswer();
    // Placeholder for cancelPollingAt in rows that do not cancel from the callback.
    const Change none{0, 0};
    return {
        // send
        {"send: connect fails",
         Prelude::Fresh,
         Call::Send,
         3,
         {serverFault()},
         {},
         Cancel::None,
         none,
         0,
         0,
         {{6, 0}},
         Slot::FaultText,
         kFaultText,
         34},
        {"send: cancel at (S,7)",
         Prelude::Fresh,
         Call::Send,
         3,
         {connect},
         {{6, 7}},
         Cancel::None,
         none,
         3,
         3,
         {{6, 7}},
         Slot::Untouched,
         "",
         0},
        {"send: type 4 after a connect",
         Prelude::Fresh,
         Call::Send,
         4,
         {connect},
         {},
         Cancel::None,
         none,
         33,
         7,
         {{6, 7}},
         Slot::Untouched,
         "",
         0},
        {"send: type -1 when connected",
         Prelude::Received,
         Call::Send,
         -1,
         {},
         {},
         Cancel::None,
         none,
         33,
         11,
         {},
         Slot::Untouched,
         "",
         0},
        {"send: request fails",
         Prelude::Fresh,
         Call::Send,
         3,
         {connect, serverFault()},
         {},
         Cancel::None,
         none,
         0,
         0,
         {{6, 7}, {7, 0}},
         Slot::FaultText,
         kFaultText,
         32},
        {"send: request fails when connected",
         Prelude::Received,
         Call::Send,
         0,
         {serverFault()},
         {},
         Cancel::None,
         none,
         0,
         0,
         {{11, 0}},
         Slot::FaultText,
         kFaultText,
         32},
        {"send: answer without text",
         Prelude::Fresh,
         Call::Send,
         1,
         {connect, empty()},
         {},
         Cancel::None,
         none,
         8,
         8,
         {{6, 7}, {7, 8}},
         Slot::Untouched,
         "",
         0},
        {"send: answer without text at 8",
         Prelude::Awaiting,
         Call::Send,
         2,
         {empty()},
         {},
         Cancel::None,
         none,
         8,
         8,
         {},
         Slot::Untouched,
         "",
         0},
        {"send: answer with text",
         Prelude::Fresh,
         Call::Send,
         3,
         {connect, text("hello")},
         {},
         Cancel::None,
         none,
         11,
         11,
         {{6, 7}, {7, 11}},
         Slot::ResponseText,
         "hello",
         0},
        {"send: answer with text at 11",
         Prelude::Received,
         Call::Send,
         3,
         {text("again")},
         {},
         Cancel::None,
         none,
         11,
         11,
         {},
         Slot::ResponseText,
         "again",
         0},
        {"send: cancel at (X,8)",
         Prelude::Fresh,
         Call::Send,
         3,
         {connect, empty()},
         {{7, 8}},
         Cancel::None,
         none,
         3,
         3,
         {{6, 7}, {7, 8}},
         Slot::Untouched,
         "",
         0},
        {"send: cancel at (X,11)",
         Prelude::Fresh,
         Call::Send,
         3,
         {connect, text("hello")},
         {{7, 11}},
         Cancel::None,
         none,
         3,
         3,
         {{6, 7}, {7, 11}},
         Slot::ResponseText,
         "hello",
         0},
        // receive
        {"receive: fails",
         Prelude::Awaiting,
         Call::Receive,
         0,
         {serverFault()},
         {},
         Cancel::None,
         none,
         0,
         0,
         {{8, 0}},
         Slot::FaultText,
         kFaultText,
         31},
        {"receive: fails at 0",
         Prelude::Failed,
         Call::Receive,
         0,
         {serverFault()},
         {},
         Cancel::None,
         none,
         0,
         0,
         {},
         Slot::FaultText,
         kFaultText,
         31},
        {"receive: answer without text",
         Prelude::Awaiting,
         Call::Receive,
         0,
         {empty()},
         {},
         Cancel::None,
         none,
         10,
         10,
         {{8, 10}},
         Slot::Untouched,
         "",
         0},
        {"receive: answer without text at 10",
         Prelude::NoResponse,
         Call::Receive,
         0,
         {empty()},
         {},
         Cancel::None,
         none,
         10,
         10,
         {},
         Slot::Untouched,
         "",
         0},
        {"receive: answer without text at 0",
         Prelude::Failed,
         Call::Receive,
         0,
         {empty()},
         {},
         Cancel::None,
         none,
         10,
         10,
         {{0, 10}},
         Slot::Untouched,
         "",
         32},
        {"receive: answer with text",
         Prelude::Awaiting,
         Call::Receive,
         0,
         {text("late")},
         {},
         Cancel::None,
         none,
         11,
         11,
         {{8, 11}},
         Slot::ResponseText,
         "late",
         0},
        {"receive: cancel at (S,10)",
         Prelude::Awaiting,
         Call::Receive,
         0,
         {empty()},
         {{8, 10}},
         Cancel::None,
         none,
         3,
         3,
         {{8, 10}},
         Slot::Untouched,
         "",
         0},
        {"receive: cancel at (S,11)",
         Prelude::Awaiting,
         Call::Receive,
         0,
         {text("late")},
         {{8, 11}},
         Cancel::None,
         none,
         3,
         3,
         {{8, 11}},
         Slot::ResponseText,
         "late",
         0},
        {"receive: ignores the cancel flag",
         Prelude::Awaiting,
         Call::Receive,
         0,
         {empty()},
         {},
         Cancel::BeforeCall,
         none,
         10,
         10,
         {{8, 10}},
         Slot::Untouched,
         "",
         0},
        {"receive: never connected",
         Prelude::Fresh,
         Call::Receive,
         0,
         {empty()},
         {},
         Cancel::None,
         none,
         10,
         10,
         {{6, 10}},
         Slot::Untouched,
         "",
         0},
        // poll
        {"poll: receive fails",
         Prelude::Awaiting,
         Call::Poll,
         0,
         {serverFault()},
         {},
         Cancel::None,
         none,
         0,
         0,
         {{8, 9}, {9, 0}},
         Slot::FaultText,
         kFaultText,
         31},
        {"poll: answer without text",
         Prelude::Awaiting,
         Call::Poll,
         0,
         {empty()},
         {},
         Cancel::None,
         none,
         9,
         10,
         {{8, 9}, {9, 10}},
         Slot::Untouched,
         "",
         0},
        {"poll: answer without text at 10",
         Prelude::NoResponse,
         Call::Poll,
         0,
         {empty()},
         {},
         Cancel::None,
         none,
         9,
         10,
         {{10, 9}, {9, 10}},
         Slot::Untouched,
         "",
         0},
        {"poll: answer with text",
         Prelude::Awaiting,
         Call::Poll,
         0,
         {text("done")},
         {},
         Cancel::None,
         none,
         11,
         11,
         {{8, 9}, {9, 11}},
         Slot::ResponseText,
         "done",
         0},
        {"poll: cancel at (S,9), nothing yet",
         Prelude::Awaiting,
         Call::Poll,
         0,
         {empty()},
         {{8, 9}},
         Cancel::None,
         none,
         3,
         10,
         {{8, 9}, {3, 10}},
         Slot::Untouched,
         "",
         0},
        {"poll: cancel at (S,9), text",
         Prelude::Awaiting,
         Call::Poll,
         0,
         {text("done")},
         {{8, 9}},
         Cancel::None,
         none,
         3,
         11,
         {{8, 9}, {3, 11}},
         Slot::ResponseText,
         "done",
         0},
        {"poll: cancel at (S,9), receive fails",
         Prelude::Awaiting,
         Call::Poll,
         0,
         {serverFault()},
         {{8, 9}},
         Cancel::None,
         none,
         3,
         0,
         {{8, 9}, {3, 0}},
         Slot::FaultText,
         kFaultText,
         31},
        {"poll: cancel at (S,9) and (3,10)",
         Prelude::Awaiting,
         Call::Poll,
         0,
         {empty()},
         {{8, 9}, {3, 10}},
         Cancel::None,
         none,
         3,
         3,
         {{8, 9}, {3, 10}},
         Slot::Untouched,
         "",
         0},
        {"poll: cancel at (9,10)",
         Prelude::Awaiting,
         Call::Poll,
         0,
         {empty()},
         {{9, 10}},
         Cancel::None,
         none,
         3,
         3,
         {{8, 9}, {9, 10}},
         Slot::Untouched,
         "",
         0},
        {"poll: cancel at (9,11)",
         Prelude::Awaiting,
         Call::Poll,
         0,
         {text("done")},
         {{9, 11}},
         Cancel::None,
         none,
         3,
         3,
         {{8, 9}, {9, 11}},
         Slot::ResponseText,
         "done",
         0},
        {"poll: zelCommsCancelPolling from the callback",
         Prelude::Awaiting,
         Call::Poll,
         0,
         {empty()},
         {},
         Cancel::FromCallback,
         {9, 10},
         3,
         10,
         {{8, 9}, {9, 10}},
         Slot::Untouched,
         "",
         0},
        {"poll: zelCommsCancelPolling at (S,9), receive fails",
         Prelude::Awaiting,
         Call::Poll,
         0,
         {serverFault()},
         {},
         Cancel::FromCallback,
         {8, 9},
         3,
         0,
         {{8, 9}, {9, 0}},
         Slot::FaultText,
         kFaultText,
         31},
        {"poll: zelCommsCancelPolling from another thread",
         Prelude::Awaiting,
         Call::Poll,
         0,
         {delayed(text("done"), 500)},
         {},
         Cancel::FromThread,
         none,
         3,
         11,
         {{8, 9}, {9, 11}},
         Slot::ResponseText,
         "done",
         0},
        {"poll: zelCommsCancelPolling between polls",
         Prelude::NoResponse,
         Call::Poll,
         0,
         {empty()},
         {},
         Cancel::BeforeCall,
         none,
         9,
         10,
         {{10, 9}, {9, 10}},
         Slot::Untouched,
         "",
         0},
    };
}

// Runs the prelude's exchanges; the server has answered them all afterwards.
void runPrelude(Prelude prelude, SOAP_comms *ctx, LoopbackServer &server, const char **slot) {
    const auto connect = commstest::connectAnswer();
    switch (prelude) {
    case Prelude::Fresh:
        return;
    case Prelude::Connected:
        server.enqueue(connect);
        ASSERT_EQ(zelCommsSendRequest(ctx, 4, "x", slot, 0), 33);
        break;
    case Prelude::Awaiting:
        server.enqueue(connect);
        // The server hands out its answers in the order they were queued, so the connect answer
        // has to go in before the answer to the request.
        server.enqueue(empty());
        // Passing `slot` here matters beyond this send: later receives and polls have no slot
        // argument and store their text through this address.
        ASSERT_EQ(zelCommsSendRequest(ctx, 3, "x", slot, 0), 8);
        break;
    case Prelude::Received:
        server.enqueue(connect);
        server.enqueue(text("first"));
        ASSERT_EQ(zelCommsSendRequest(ctx, 3, "x", slot, 0), 11);
        break;
    case Prelude::NoResponse:
        // Three requests follow, so three answers are needed: one for the connect, one for the
        // send that gives 8 and one for the receive that gives 10.
        server.enqueue(connect);
        server.enqueue(empty());
        server.enqueue(empty());
        ASSERT_EQ(zelCommsSendRequest(ctx, 3, "x", slot, 0), 8);
        ASSERT_EQ(zelCommsReceiveResponse(ctx), 10);
        break;
    case Prelude::Failed:
        server.enqueue(connect);
        // The connect succeeds and just the request fails. The context is left at status 0 with
        // error 32 recorded, yet still connected.
        server.enqueue(serverFault());
        ASSERT_EQ(zelCommsSendRequest(ctx, 3, "x", slot, 0), 0);
        break;
    }
    // An answer left in the queue would be taken by the call under test and shift all of the row's
    // own answers by one.
    ASSERT_EQ(server.pendingResponses(), 0u);
}

TEST(ExchangeStateTable, EveryRow) {
    static const char kSentinel[] = "sentinel";
    for (const Row &row : stateTable()) {
        SCOPED_TRACE(row.name);
        LoopbackServer server;
        server.setDefault(commstest::disconnectAnswer());
        Recorder recorder;
        const char *slot = nullptr;
        recorder.slot = &slot;
        zelCommsContext *ctx = nullptr;
        ASSERT_EQ(zelCommsOpenContext(commstest::targetFor(server.url("/activation")).c_str(), &ctx,
                                      &Recorder::callback, &recorder),
                  6);
        ASSERT_NO_FATAL_FAILURE(runPrelude(row.prelude, ctx, server, &slot));

        recorder.clear();
        recorder.cancelAt = row.cancelAt;
        if (row.cancel == Cancel::FromCallback)
            recorder.onCall = [&](int32_t o, int32_t n) {
                if (Change(o, n) == row.cancelPollingAt)
                    zelCommsCancelPolling(ctx);
            };
        for (const CannedResponse &a : row.answers)
            server.enqueue(a);
        slot = kSentinel;
        if (row.cancel == Cancel::BeforeCall)
            zelCommsCancelPolling(ctx);
        std::thread canceller;
        if (row.cancel == Cancel::FromThread) {
            const size_t before = server.requestCount();
            canceller = std::thread([&server, ctx, before] {
                if (server.waitForRequests(before + 1, 10000))
                    zelCommsCancelPolling(ctx);
            });
        }

        int32_t result = -1;
        switch (row.call) {
        case Call::Send:
            result = zelCommsSendRequest(ctx, row.requestType, "request", &slot, 1);
            break;
        case Call::Receive:
            result = zelCommsReceiveResponse(ctx);
            break;
        case Call::Poll:
            result = zelCommsPollForResponse(ctx);
            break;
        }
        if (canceller.joinable())
            canceller.join();

        EXPECT_EQ(result, row.result);
        EXPECT_EQ(zelCommsGetStatus(ctx), row.statusAfter);
        EXPECT_EQ(recorder.calls, row.calls);
        EXPECT_EQ(zelCommsGetLastError(ctx), row.lastError);
        EXPECT_EQ(server.pendingResponses(), 0u);
        switch (row.slot) {
        case Slot::Untouched:
            EXPECT_EQ(slot, kSentinel);
            break;
        case Slot::FaultText:
            EXPECT_EQ(slot, ctx->currentFaultText().c_str());
            EXPECT_EQ(ctx->currentFaultText(), row.slotText);
            // Written before the callback was told of the change to 0.
            if (!recorder.calls.empty() && recorder.calls.back().second == 0) {
                EXPECT_EQ(recorder.slotSeen.back(), row.slotText);
            }
            break;
        case Slot::ResponseText:
            EXPECT_EQ(slot, ctx->responseText().c_str());
            EXPECT_STREQ(slot, row.slotText.c_str());
            if (!recorder.calls.empty()) {
                EXPECT_EQ(recorder.slotSeen.back(), row.slotText);
            }
            break;
        }
        recorder.onCall = nullptr;
        EXPECT_EQ(zelCommsCloseContext(ctx), 1);
    }
}

// A context on a fresh loopback server, with a recording callback.
class Exchange : public ::testing::Test {
protected:
    void SetUp() override {
        server.setDefault(commstest::disconnectAnswer());
        recorder.slot = &slot;
        ASSERT_EQ(zelCommsOpenContext(commstest::targetFor(server.url("/activation")).c_str(), &ctx,
                                      &Recorder::callback, &recorder),
                  6);
        // Each test's expected list of changes then starts with its first exchange.
        recorder.clear();
    }
    // Skips contexts that closeNow has already closed, since it sets `ctx` to null.
    void TearDown() override {
        if (ctx)
            zelCommsCloseContext(ctx);
    }
    // Requests received so far whose SOAPAction names the operation.
    size_t countOf(const std::string &operation) const {
        size_t n = 0;
        // The whole header value is compared, quotes included, so that counting "zelRequest" does
        // not pick up longer operation names.
        for (const std::string &r : server.requests())
            if (zeltest::httpHeader(r, "SOAPAction") == "\"urn:#" + operation + "\"")
                ++n;
        return n;
    }
    // For tests that look at what the close itself sends or reports, which would be too late in
    // TearDown.
    void closeNow() {
        EXPECT_EQ(zelCommsCloseContext(ctx), 1);
        ctx = nullptr;
    }

    LoopbackServer server;
    Recorder recorder;
    const char *slot = nullptr;
    zelCommsContext *ctx = nullptr;
};

TEST_F(Exchange, TwoSendsConnectOnceAndReuseTheHandle) {
    // A distinctive handle, so that finding it in the later requests proves it came from this
    // answer.
    server.enqueue(commstest::connectAnswer(4242));
    server.enqueue(text("one"));
    server.enqueue(text("two"));
    EXPECT_EQ(zelCommsSendRequest(ctx, 3, "a", &slot, 0), 11);
    EXPECT_STREQ(slot, "one");
    EXPECT_EQ(zelCommsSendRequest(ctx, 0, "b", &slot, 0), 11);
    EXPECT_STREQ(slot, "two");
    // The second send goes from 11 to 11 and adds no entry.
    EXPECT_EQ(recorder.calls, (std::vector<Change>{{6, 7}, {7, 11}}));
    EXPECT_EQ(countOf("zelConnect"), 1u);
    // Releasing the runtime's data between exchanges keeps the connection.
    EXPECT_EQ(server.connectionCount(), 1u);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    // Request 0 is the connect, which is what obtains the handle; the two sends after it must
    // carry it.
    for (size_t i = 1; i < 3; ++i)
        EXPECT_NE(requests[i].find("<connectionHandle>4242</connectionHandle>"), std::string::npos)
            << requests[i];
    closeNow();
    EXPECT_EQ(countOf("zelDisconnect"), 1u);
    EXPECT_NE(server.requests().back().find("<connectionHandle>4242</connectionHandle>"),
              std::string::npos);
}

TEST_F(Exchange, AFailedConnectIsTriedAgainByTheNextSend) {
    server.enqueue(serverFault());
    EXPECT_EQ(zelCommsSendRequest(ctx, 3, "a", &slot, 0), 0);
    EXPECT_EQ(zelCommsGetLastError(ctx), 34);
    EXPECT_FALSE(ctx->isConnected());
    server.enqueue(commstest::connectAnswer());
    server.enqueue(text("ok"));
    EXPECT_EQ(zelCommsSendRequest(ctx, 3, "a", &slot, 0), 11);
    EXPECT_EQ(countOf("zelConnect"), 2u);
    EXPECT_EQ(recorder.calls, (std::vector<Change>{{6, 0}, {0, 7}, {7, 11}}));
    // Success does not clear the recorded error.
    EXPECT_EQ(zelCommsGetLastError(ctx), 34);
}

TEST_F(Exchange, AfterAFailedRequestTheNextSendSkipsConnectAndCloseDisconnects) {
    server.enqueue(commstest::connectAnswer());
    server.enqueue(serverFault());
    server.enqueue(text("ok"));
    EXPECT_EQ(zelCommsSendRequest(ctx, 3, "a", &slot, 0), 0);
    EXPECT_EQ(zelCommsGetLastError(ctx), 32);
    EXPECT_TRUE(ctx->isConnected());
    // While the status is 0 the received data is not handed out.
    EXPECT_EQ(slot, ctx->currentFaultText().c_str());
    EXPECT_EQ(zelCommsGetRecvData(ctx), nullptr);
    EXPECT_EQ(zelCommsSendRequest(ctx, 3, "a", &slot, 0), 11);
    EXPECT_EQ(zelCommsGetLastError(ctx), 32);
    EXPECT_STREQ(zelCommsGetRecvData(ctx), "ok");
    EXPECT_EQ(countOf("zelConnect"), 1u);
    closeNow();
    EXPECT_EQ(countOf("zelDisconnect"), 1u);
}

TEST_F(Exchange, EachRequestTypeReachesItsOperation) {
    // The index is the request type: 0 reaches zelActivateRequest and 3 reaches zelRequest.
    const char *operations[] = {"zelActivateRequest", "zelReturnRequest", "zelRepairRequest",
                                "zelRequest"};
    // Queued once, outside the loop, because the sends after the first reuse the connection.
    server.enqueue(commstest::connectAnswer());
    for (int32_t type = 0; type < 4; ++type) {
        SCOPED_TRACE(operations[type]);
        server.enqueue(text("r"));
        const size_t before = server.requestCount();
        EXPECT_EQ(zelCommsSendRequest(ctx, type, "data-of-request", &slot, 1), 11);
        const auto requests = server.requests();
        ASSERT_GT(requests.size(), before);
        // The first pass sends a connect as well as the request, so the request of interest is the
        // last one, not the one at index `before`.
        const std::string &r = requests.back();
        EXPECT_EQ(zeltest::httpHeader(r, "SOAPAction"),
                  std::string("\"urn:#") + operations[type] + "\"");
        EXPECT_NE(r.find(std::string("<zel2:") + operations[type] + ">"), std::string::npos) << r;
        EXPECT_NE(r.find("<requestData>data-of-request</requestData>"), std::string::npos);
        // The last argument of the send, 1 here, travels as the boolean `block`.
        EXPECT_NE(r.find("<block>true</block>"), std::string::npos);
    }
}

TEST_F(Exchange, NullRequestTextIsSentAsTheEmptyText) {
    server.enqueue(commstest::connectAnswer());
    server.enqueue(empty());
    EXPECT_EQ(zelCommsSendRequest(ctx, 3, nullptr, &slot, 0), 8);
    const std::string r = server.requests().back();
    // An empty element may be written in either form, and both mean the same in XML.
    EXPECT_TRUE(r.find("<requestData></requestData>") != std::string::npos ||
                r.find("<requestData/>") != std::string::npos)
        << r;
    EXPECT_NE(r.find("<block>false</block>"), std::string::npos);
}

TEST_F(Exchange, ReceiveOnANeverConnectedContextSendsHandleZero) {
    server.enqueue(empty());
    // A receive does not connect first, unlike a send. It goes out with handle 0 and moves the
    // status from 6 straight to 10.
    EXPECT_EQ(zelCommsReceiveResponse(ctx), 10);
    EXPECT_EQ(countOf("zelReceiveDataRequest"), 1u);
    EXPECT_NE(server.requests().back().find("<connectionHandle>0</connectionHandle>"),
              std::string::npos);
    closeNow();
    // No connection was made, so the close has nothing to disconnect, even though an exchange took
    // place.
    EXPECT_EQ(countOf("zelDisconnect"), 0u);
}

TEST_F(Exchange, ANullTextSlotReceivesNothing) {
    server.enqueue(commstest::connectAnswer());
    server.enqueue(text("kept inside"));
    EXPECT_EQ(zelCommsSendRequest(ctx, 3, "a", nullptr, 0), 11);
    EXPECT_EQ(zelCommsGetRecvData(ctx), nullptr);
    EXPECT_EQ(ctx->responseText(), "kept inside");
}

TEST_F(Exchange, PollingUntilTheResponseArrives) {
    // Five answers for five requests: the connect, the send without text, two polls without text
    // and the poll that gets "finally".
    server.enqueue(commstest::connectAnswer());
    server.enqueue(empty());
    server.enqueue(empty());
    server.enqueue(empty());
    server.enqueue(text("finally"));
    EXPECT_EQ(zelCommsSendRequest(ctx, 0, "a", &slot, 0), 8);
    // The poll returns 9 but leaves the status at 10, which is why the next poll reports (10,9)
    // before its own receive.
    EXPECT_EQ(zelCommsPollForResponse(ctx), 9);
    EXPECT_EQ(zelCommsPollForResponse(ctx), 9);
    EXPECT_EQ(zelCommsPollForResponse(ctx), 11);
    EXPECT_STREQ(slot, "finally");
    EXPECT_STREQ(zelCommsGetRecvData(ctx), "finally");
    EXPECT_EQ(
        recorder.calls,
        (std::vector<Change>{{6, 7}, {7, 8}, {8, 9}, {9, 10}, {10, 9}, {9, 10}, {10, 9}, {9, 11}}));
}

TEST_F(Exchange, UnreachableServiceFailsTheConnect) {
    zelCommsContext *lonely = nullptr;
    const std::string target = commstest::targetFor(
        "http://127.0.0.1:" + std::to_string(zeltest::unusedLoopbackPort()) + "/activation");
    // Opening does not contact the service, so it gives 6 even for a port where nothing listens.
    // The failure shows up at the first send.
    ASSERT_EQ(zelCommsOpenContext(target.c_str(), &lonely, nullptr, nullptr), 6);
    const char *s = nullptr;
    EXPECT_EQ(zelCommsSendRequest(lonely, 3, "a", &s, 0), 0);
    EXPECT_EQ(zelCommsGetLastError(lonely), 34);
    // Must be an ASSERT, because building a std::string from a null pointer below is undefined.
    ASSERT_NE(s, nullptr);
    EXPECT_NE(std::string(s).find(" fault "), std::string::npos) << s;
    EXPECT_EQ(zelCommsCloseContext(lonely), 1);
}

TEST_F(Exchange, AFailingDisconnectIsReportedAndCloseStillGivesOne) {
    server.enqueue(commstest::connectAnswer());
    server.enqueue(text("ok"));
    // Queued answers go before the default one, so after the connect and the send this fault
    // answers the disconnect.
    server.enqueue(serverFault());
    EXPECT_EQ(zelCommsSendRequest(ctx, 3, "a", &slot, 0), 11);
    recorder.clear();
    closeNow();
    EXPECT_EQ(recorder.calls, (std::vector<Change>{{11, 0}}));
    ASSERT_EQ(recorder.slotSeen.size(), 1u);
    // Checked through the recorder's saved text, because the context that owned the fault text is
    // already closed here.
    EXPECT_EQ(recorder.slotSeen[0], kFaultText);
    EXPECT_EQ(countOf("zelDisconnect"), 1u);
}

TEST_F(Exchange, ACancelledConnectIsDisconnectedAtClose) {
    server.enqueue(commstest::connectAnswer(77));
    recorder.cancelAt = {{6, 7}};
    EXPECT_EQ(zelCommsSendRequest(ctx, 3, "a", &slot, 0), 3);
    EXPECT_TRUE(ctx->isConnected());
    closeNow();
    EXPECT_EQ(countOf("zelDisconnect"), 1u);
    EXPECT_NE(server.requests().back().find("<connectionHandle>77</connectionHandle>"),
              std::string::npos);
}

TEST_F(Exchange, AFailureWithoutAnAnswerDoesNotShowTheEarlierFault) {
    server.enqueue(commstest::connectAnswer());
    server.enqueue(serverFault());
    EXPECT_EQ(zelCommsSendRequest(ctx, 3, "a", &slot, 0), 0);
    EXPECT_EQ(ctx->currentFaultText(), kFaultText);
    server.stop();
    EXPECT_EQ(zelCommsReceiveResponse(ctx), 0);
    EXPECT_EQ(zelCommsGetLastError(ctx), 31);
    EXPECT_EQ(ctx->currentFaultText().find(kFaultString), std::string::npos)
        << ctx->currentFaultText();
    const std::string doc = zelCommsGetFault(ctx);
    EXPECT_EQ(doc.find(kFaultString), std::string::npos) << doc;
    EXPECT_NE(doc.find("<FaultId>31</FaultId><FaultCode>"), std::string::npos) << doc;
}

TEST_F(Exchange, CloseClearsKeepAlive) {
    server.enqueue(commstest::connectAnswer());
    server.enqueue(text("ok"));
    EXPECT_EQ(zelCommsSendRequest(ctx, 3, "a", &slot, 0), 11);
    ctx->close();
    EXPECT_FALSE(ctx->isConnected());
    EXPECT_EQ(ctx->mode & SOAP_IO_KEEPALIVE, 0);
    EXPECT_EQ(ctx->imode & SOAP_IO_KEEPALIVE, 0);
    EXPECT_EQ(ctx->omode & SOAP_IO_KEEPALIVE, 0);
    // A second close finds nothing to disconnect.
    closeNow();
    EXPECT_EQ(countOf("zelDisconnect"), 1u);
}

} // namespace
