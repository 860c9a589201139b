// The account every client keeps of a send (answer bytes against the bound, the minimum rate)
// and the one reading of a failure into the fault detail's facts.
#include "transport/transfer_account.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

namespace {

using std::chrono::milliseconds;
using zel::transport::FailureCause;
using zel::transport::FailureFacts;
using zel::transport::OperationBounds;
using zel::transport::RateWatch;
using zel::transport::TransferAccount;
namespace inet = zel::transport::inet;
using Phase = FailureFacts::Phase;
using Timeout = FailureFacts::Timeout;
using End = FailureCause::End;
using Stage = FailureCause::Stage;
using Clock = std::chrono::steady_clock;

OperationBounds boundOf(std::uint64_t maxAnswerBytes) {
    OperationBounds b;
    b.maxAnswerBytes = maxAnswerBytes;
    return b;
}

// --- The answer's bytes -----------------------------------------------------------------------

TEST(TransferAccount, EveryKindOfAnswerByteCountsAgainstTheBound) {
    TransferAccount a;
    a.beginSend(boundOf(100));
    EXPECT_TRUE(a.takeHead(40));
    EXPECT_TRUE(a.takeDiscarded(30));
    EXPECT_TRUE(a.takeBody(30));
    EXPECT_EQ(a.answerBytes(), 100u);
    EXPECT_EQ(a.answerBytesLeft(), 0u);
    EXPECT_EQ(a.bodyBytes, 30u); // a redirect's body read away is no body read
    EXPECT_FALSE(a.takeHead(1));
    EXPECT_TRUE(a.answerTooLarge());
}

TEST(TransferAccount, TheWireCountsWhereItSawMore) {
    TransferAccount a;
    a.beginSend(boundOf(100));
    EXPECT_TRUE(a.takeHead(50));
    EXPECT_TRUE(a.seenOnWire(40)); // less than taken: the bytes taken stand
    EXPECT_EQ(a.answerBytes(), 50u);
    EXPECT_EQ(a.answerBytesTaken(), 50u);
    EXPECT_FALSE(a.seenOnWire(101)); // chunk framing the callbacks never saw
    EXPECT_EQ(a.answerBytes(), 101u);
    EXPECT_EQ(a.answerBytesTaken(), 50u);
}

TEST(TransferAccount, ANewSendCountsAfreshAndAnAttemptKeepsTheSendsBytes) {
    TransferAccount a;
    a.beginSend(boundOf(100));
    a.takeHead(60);
    a.headComplete = true;
    a.beginAttempt(); // a redirect followed: its head counted for the send
    EXPECT_EQ(a.answerBytes(), 60u);
    EXPECT_FALSE(a.headComplete);
    EXPECT_FALSE(a.takeHead(41));
    a.beginSend(boundOf(100));
    EXPECT_EQ(a.answerBytes(), 0u);
    EXPECT_TRUE(a.takeHead(100));
}

TEST(TransferAccount, WithoutABoundNothingIsTooLarge) {
    TransferAccount a;
    a.beginSend(boundOf(0));
    EXPECT_TRUE(a.takeBody(std::uint64_t(1) << 40));
    EXPECT_EQ(a.answerBytesLeft(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_FALSE(a.pastDeadline(Clock::now()));
}

// --- The minimum rate (1 KiB/s over a 1 s window) ------------------------------------------------

TEST(TransferAccount, TheCallersTimeBetweenCallsDoesNotCount) {
    TransferAccount a;
    const Clock::time_point t0 = Clock::now();
    a.watch(TransferAccount::Leg::Receiving, RateWatch(1024, 1000), t0);
    EXPECT_TRUE(a.spent(t0 + milliseconds(600), 0));
    // The caller held on to the answer for 5 s before its next read.
    a.enterCall(t0 + milliseconds(5600));
    EXPECT_TRUE(a.spent(t0 + milliseconds(5900), 0));
    EXPECT_FALSE(a.spent(t0 + milliseconds(6000), 0)); // 1 s inside the client, no byte
}

TEST(TransferAccount, AnIntervalNotWatchedDoesNotCount) {
    TransferAccount a;
    const Clock::time_point t0 = Clock::now();
    a.watch(TransferAccount::Leg::Receiving, RateWatch(1024, 1000), t0);
    a.notWatched(t0 + milliseconds(3000)); // paused by the client
    EXPECT_TRUE(a.spent(t0 + milliseconds(3900), 0));
}

TEST(TransferAccount, AChangeOfLegStartsTheWindowUnderItsOwnRule) {
    TransferAccount a;
    using Leg = TransferAccount::Leg;
    const Clock::time_point t0 = Clock::now();
    const RateWatch sendRule(1024, 1000), receiveRule(1024, 4000);
    // The first look only starts the watch: what was moved before it is not counted.
    EXPECT_TRUE(a.keepsRate(Leg::Sending, sendRule, t0, 500));
    EXPECT_TRUE(a.keepsRate(Leg::Sending, sendRule, t0 + milliseconds(900), 500));
    // The body is out: the answer is watched over its own window, from now.
    EXPECT_TRUE(a.keepsRate(Leg::Receiving, receiveRule, t0 + milliseconds(950), 600));
    EXPECT_EQ(a.rate().windowMs(), 4000u);
    EXPECT_TRUE(a.keepsRate(Leg::Receiving, receiveRule, t0 + milliseconds(4900), 600));
    EXPECT_FALSE(a.keepsRate(Leg::Receiving, receiveRule, t0 + milliseconds(4950), 600));
}

TEST(TransferAccount, ANewAttemptWatchesItsLegAfresh) {
    TransferAccount a;
    using Leg = TransferAccount::Leg;
    const Clock::time_point t0 = Clock::now();
    const RateWatch rule(1024, 1000);
    a.keepsRate(Leg::Receiving, rule, t0, 5000);
    EXPECT_TRUE(a.keepsRate(Leg::Receiving, rule, t0 + milliseconds(900), 5000));
    // A resend within the send: its own transfer counts its bytes from 0, from its first look.
    a.beginAttempt();
    EXPECT_TRUE(a.keepsRate(Leg::Receiving, rule, t0 + milliseconds(950), 0));
    EXPECT_TRUE(a.keepsRate(Leg::Receiving, rule, t0 + milliseconds(1900), 0));
    EXPECT_FALSE(a.keepsRate(Leg::Receiving, rule, t0 + milliseconds(1950), 0));
}

TEST(TransferAccount, BytesMovedAsATotalCountOnlyOnce) {
    TransferAccount a;
    using Leg = TransferAccount::Leg;
    const Clock::time_point t0 = Clock::now();
    const RateWatch rule(1024, 1000);
    a.keepsRate(Leg::Receiving, rule, t0, 0);
    EXPECT_TRUE(a.keepsRate(Leg::Receiving, rule, t0 + milliseconds(500), 1000));
    // The same total again is no new byte: 1,000 bytes in the window, fewer than 1,024.
    EXPECT_FALSE(a.keepsRate(Leg::Receiving, rule, t0 + milliseconds(1000), 1000));
}

TEST(TransferAccount, ACallThatCannotCountEndsByTheRatesPointOfGiveUp) {
    TransferAccount a;
    const Clock::time_point t0 = Clock::now();
    a.watch(TransferAccount::Leg::Receiving, RateWatch(1024, 1000), t0);
    EXPECT_EQ(a.rateGiveUp(), t0 + milliseconds(1000));
    a.spent(t0 + milliseconds(400), 2000); // enough for this window: the next one may pass too
    EXPECT_EQ(a.rateGiveUp(), t0 + milliseconds(2000));
    a.restartWindow(t0 + milliseconds(500)); // handed over: a new window
    EXPECT_EQ(a.rateGiveUp(), t0 + milliseconds(1500));
}

// --- The reading of a failure --------------------------------------------------------------------

// How far the attempt got.
struct Seen {
    Phase told = Phase::Unknown;
    bool secure = false, tcpUp = false, tlsDone = false, tunnelPending = false;
    bool started = false, uploading = false, answerSeen = false, headComplete = false;
    std::uint64_t bodyBytes = 0, announced = 0; // announced 0: none
};

struct Want {
    Phase phase;
    bool atProxy = false;
    bool maybeProxy = false;
    int systemError = 0;
    Timeout timeout = Timeout::None;
    std::uint32_t timeoutMs = 0;
    std::uint64_t bytesRead = 0, bytesAnnounced = 0;
};

struct FactsCase {
    const char *name;
    FailureCause cause;
    Seen seen;
    const char *proxy; // the proxy the request goes through, "" when none
    bool maybeProxy;   // the system's settings may have named one
    Want want;
};

void PrintTo(const FactsCase &c, std::ostream *os) {
    *os << c.name;
}

FailureCause error(std::uint32_t code, Stage stage = Stage::FromCode,
                   Timeout timeout = Timeout::None, std::uint32_t ms = 0) {
    FailureCause c;
    c.code = code;
    c.stage = stage;
    c.timeout = timeout;
    c.timeoutMs = ms;
    return c;
}

FailureCause bound(End end) {
    FailureCause c;
    c.end = end;
    c.code = end == End::Deadline ? inet::kErrorTimeout : inet::kErrorHttpInvalidServerResponse;
    return c;
}

Seen told(Phase phase) {
    Seen s;
    s.told = phase;
    return s;
}

Seen answered(std::uint64_t bodyBytes = 0, std::uint64_t announced = 0) {
    Seen s;
    s.tcpUp = s.tlsDone = s.started = s.answerSeen = s.headComplete = true;
    s.bodyBytes = bodyBytes;
    s.announced = announced;
    return s;
}

Seen connected(bool secure, bool tlsDone, bool started) {
    Seen s;
    s.tcpUp = true;
    s.secure = secure;
    s.tlsDone = tlsDone;
    s.started = started;
    return s;
}

Seen uploading() {
    Seen s = connected(false, false, true);
    s.uploading = true;
    return s;
}

Seen tunnelAsked() {
    Seen s = connected(true, false, false);
    s.tunnelPending = true;
    return s;
}

class FailureReading : public ::testing::TestWithParam<FactsCase> {};

TEST_P(FailureReading, GivesThePhasePeerBytesAndTimeOut) {
    const FactsCase &c = GetParam();
    TransferAccount a;
    a.beginSend(OperationBounds{});
    a.watch(TransferAccount::Leg::Receiving, RateWatch(512, 3000), Clock::now());
    a.told = c.seen.told;
    a.secure = c.seen.secure;
    a.tcpUp = c.seen.tcpUp;
    a.tlsDone = c.seen.tlsDone;
    a.tunnelPending = c.seen.tunnelPending;
    a.started = c.seen.started;
    a.uploading = c.seen.uploading;
    a.answerSeen = c.seen.answerSeen;
    a.headComplete = c.seen.headComplete;
    a.takeBody(c.seen.bodyBytes);
    a.announcedKnown = c.seen.announced != 0;
    a.announced = c.seen.announced;
    FailureFacts known;
    known.server = "127.0.0.1:8443";
    known.proxy = c.proxy;
    known.maybeProxy = c.maybeProxy;
    known.systemError = 111;
    known.systemText = "Connection refused";
    const FailureFacts f = zel::transport::describeFailure(c.cause, a, known);
    EXPECT_EQ(f.phase, c.want.phase);
    EXPECT_EQ(f.atProxy, c.want.atProxy);
    EXPECT_EQ(f.maybeProxy, c.want.maybeProxy);
    EXPECT_EQ(f.systemError, c.want.systemError);
    EXPECT_EQ(f.systemText.empty(), c.want.systemError == 0);
    EXPECT_EQ(f.timeout, c.want.timeout);
    EXPECT_EQ(f.timeoutMs, c.want.timeoutMs);
    EXPECT_EQ(f.rateBytesPerSecond, c.want.timeout == Timeout::MinimumRate ? 512u : 0u);
    EXPECT_EQ(f.bytesRead, c.want.bytesRead);
    EXPECT_EQ(f.bytesAnnounced, c.want.bytesAnnounced);
    EXPECT_EQ(f.deadline, c.cause.end == End::Deadline);
    EXPECT_EQ(f.answerSize, c.cause.end == End::AnswerSize);
    const bool bounded = c.cause.end == End::Deadline || c.cause.end == End::AnswerSize ||
                         c.cause.end == End::Refused;
    EXPECT_EQ(f.headComplete, bounded && c.seen.headComplete);
    EXPECT_EQ(f.answerBytes, bounded ? c.seen.bodyBytes : 0u);
    EXPECT_EQ(f.server, "127.0.0.1:8443");
    EXPECT_EQ(zel::transport::failureKnown(f), f.phase != Phase::Unknown);
}

constexpr const char *kProxy = "127.0.0.1:3128";

INSTANTIATE_TEST_SUITE_P(
    Cases, FailureReading,
    ::testing::Values(
        // The platform's error, read from its code (the peer the request goes through fails
        // at resolving and connecting; the system's settings stay in doubt there).
        FactsCase{"NameNotResolvedThroughAProxy",
                  error(inet::kErrorNameNotResolved),
                  Seen{},
                  kProxy,
                  false,
                  {Phase::Resolving, true, false, 111}},
        FactsCase{"NameNotResolvedMaybeThroughTheSettings",
                  error(inet::kErrorNameNotResolved),
                  Seen{},
                  "",
                  true,
                  {Phase::Resolving, false, true, 111}},
        FactsCase{"ConnectRefusedDirect",
                  error(inet::kErrorCannotConnect),
                  Seen{},
                  "",
                  false,
                  {Phase::Connecting, false, false, 111}},
        FactsCase{"ConnectRefusedByTheProxy",
                  error(inet::kErrorCannotConnect),
                  Seen{},
                  kProxy,
                  false,
                  {Phase::Connecting, true, false, 111}},
        FactsCase{"TunnelRefused",
                  error(inet::kErrorCannotConnect),
                  tunnelAsked(),
                  kProxy,
                  false,
                  {Phase::Tunnel, true, false, 111}},
        FactsCase{"CertificateRefused",
                  error(inet::kErrorInvalidCa),
                  connected(true, false, false),
                  "",
                  true,
                  {Phase::Tls, false, false, 111}},
        FactsCase{"ResetBeforeTheAnswer",
                  error(inet::kErrorConnectionReset),
                  connected(false, false, true),
                  "",
                  false,
                  {Phase::Waiting, false, false, 111}},
        FactsCase{"AbortedInTheAnswer",
                  error(inet::kErrorConnectionAborted),
                  answered(),
                  "",
                  false,
                  {Phase::Reading, false, false, 111}},
        FactsCase{"BodyShortOfItsLength",
                  error(inet::kErrorConnectionAborted),
                  answered(40, 100),
                  "",
                  false,
                  {Phase::Reading, false, false, 111, Timeout::None, 0, 40, 100}},
        FactsCase{"AnotherCodeTellsNoPhase",
                  error(inet::kErrorHttpRedirectFailed),
                  answered(),
                  "",
                  false,
                  {Phase::Unknown, false, false, 111}},
        // Where the platform's error says more than its code.
        FactsCase{"TheProxysNameNotResolved",
                  error(inet::kErrorNameNotResolved, Stage::ResolvingProxy),
                  Seen{},
                  "",
                  true,
                  {Phase::Resolving, true, false, 111}},
        FactsCase{"TheServersNameNotResolved",
                  error(inet::kErrorNameNotResolved, Stage::ResolvingServer),
                  Seen{},
                  "",
                  true,
                  {Phase::Resolving, false, false, 111}},
        FactsCase{"HandshakeFailedWithAnotherCode",
                  error(inet::kErrorInternalError, Stage::Handshake),
                  connected(true, false, false),
                  "",
                  true,
                  {Phase::Tls, false, false, 111}},
        FactsCase{"SendBrokeBeforeAnAnswer",
                  error(inet::kErrorConnectionAborted, Stage::Sending),
                  uploading(),
                  "",
                  false,
                  {Phase::Sending, false, false, 111}},
        FactsCase{"SendBrokeAfterAnAnswer",
                  error(inet::kErrorConnectionAborted, Stage::Sending),
                  answered(),
                  "",
                  false,
                  {Phase::Reading, false, false, 111}},
        FactsCase{"BodyCutWithoutALength",
                  error(inet::kErrorConnectionAborted, Stage::BodyCut),
                  answered(7),
                  "",
                  false,
                  {Phase::Reading, false, false, 111, Timeout::None, 0, 7}},
        FactsCase{"StageUnknown",
                  error(inet::kErrorConnectionAborted, Stage::Unknown),
                  answered(),
                  "",
                  false,
                  {Phase::Unknown, false, false, 111}},
        // The client's own time-outs.
        FactsCase{"ConnectTimeOut",
                  error(inet::kErrorTimeout, Stage::Connecting, Timeout::Connect, 2500),
                  Seen{},
                  kProxy,
                  false,
                  {Phase::Connecting, true, false, 0, Timeout::Connect, 2500}},
        FactsCase{"ConnectTimeOutOfAFailedTunnel",
                  error(inet::kErrorCannotConnect, Stage::Connecting, Timeout::Connect, 2500),
                  tunnelAsked(),
                  kProxy,
                  false,
                  {Phase::Tunnel, true, false, 111}},
        FactsCase{"ReceiveTimeOutWaiting",
                  error(inet::kErrorTimeout, Stage::FromCode, Timeout::Receive, 9000),
                  connected(false, false, true),
                  kProxy,
                  false,
                  {Phase::Waiting, false, false, 111, Timeout::Receive, 9000}},
        FactsCase{"SendTimeOut",
                  error(inet::kErrorTimeout, Stage::FromCode, Timeout::Send, 4000),
                  uploading(),
                  "",
                  false,
                  {Phase::Sending, false, false, 111, Timeout::Send, 4000}},
        FactsCase{"TooSlowReading",
                  error(inet::kErrorTimeout, Stage::FromCode, Timeout::MinimumRate),
                  answered(5),
                  "",
                  false,
                  {Phase::Reading, false, false, 111, Timeout::MinimumRate, 3000}},
        FactsCase{"NoWholeHeadInTime",
                  error(inet::kErrorTimeout, Stage::FromCode, Timeout::Head, 3000),
                  connected(false, false, true),
                  "",
                  false,
                  {Phase::Waiting, false, false, 111, Timeout::Head, 3000}},
        // The library's bounds: the system's error says nothing of them, the phase comes from
        // the notices where the client has them, else from how far the attempt got.
        FactsCase{"DeadlineInTheToldPhase",
                  bound(End::Deadline),
                  told(Phase::Tunnel),
                  kProxy,
                  false,
                  {Phase::Tunnel, true}},
        FactsCase{"DeadlineToldReadingIsTheServers",
                  bound(End::Deadline),
                  told(Phase::Reading),
                  kProxy,
                  false,
                  {Phase::Reading, false}},
        FactsCase{"DeadlineBeforeTheConnection",
                  bound(End::Deadline),
                  Seen{},
                  kProxy,
                  true,
                  {Phase::Connecting, true, true}},
        FactsCase{"DeadlineInTheHandshake",
                  bound(End::Deadline),
                  connected(true, false, false),
                  "",
                  false,
                  {Phase::Tls}},
        FactsCase{"DeadlineInTheTunnel",
                  bound(End::Deadline),
                  connected(true, false, false),
                  kProxy,
                  false,
                  {Phase::Tunnel, true}},
        FactsCase{
            "DeadlineSending", bound(End::Deadline), uploading(), kProxy, false, {Phase::Sending}},
        FactsCase{"DeadlineWaiting",
                  bound(End::Deadline),
                  connected(true, true, true),
                  "",
                  false,
                  {Phase::Waiting}},
        FactsCase{"DeadlineReading",
                  bound(End::Deadline),
                  answered(10, 100),
                  "",
                  false,
                  {Phase::Reading, false, false, 0, Timeout::None, 0, 10, 100}},
        FactsCase{"AnswerTooLarge",
                  bound(End::AnswerSize),
                  answered(64, 1000),
                  "",
                  false,
                  {Phase::Reading, false, false, 0, Timeout::None, 0, 64, 1000}},
        FactsCase{"AnotherBoundTellsNoLength",
                  bound(End::Refused),
                  answered(64, 1000),
                  "",
                  false,
                  {Phase::Reading, false, false, 0, Timeout::None, 0, 64}}),
    [](const ::testing::TestParamInfo<FactsCase> &row) { return std::string(row.param.name); });

TEST(FailureReading, ACallRefusedBeforeItStartedTellsTheLimitOnly) {
    TransferAccount a;
    a.beginSend(OperationBounds{});
    a.told = Phase::Reading;
    FailureFacts known;
    known.givenUpLimit = 8;
    FailureCause cause;
    cause.end = End::GivenUp;
    cause.code = inet::kErrorOutOfHandles;
    const FailureFacts f = zel::transport::describeFailure(cause, a, known);
    EXPECT_EQ(f.phase, Phase::Unknown);
    EXPECT_EQ(f.givenUpLimit, 8u);
    EXPECT_TRUE(zel::transport::failureKnown(f));
}

} // namespace
