#include "transport/transfer_account.h"

#include <limits>

namespace zel::transport {

void TransferAccount::beginSend(const OperationBounds &bounds) {
    *this = TransferAccount();
    bounds_ = bounds;
}

void TransferAccount::beginAttempt() {
    told = FailureFacts::Phase::Unknown;
    tcpUp = tlsDone = tunnelPending = started = uploading = false;
    answerSeen = headComplete = false;
    bodyBytes = bodyOffered = 0;
    announcedKnown = false;
    announced = 0;
    leg_ = Leg::None;
    rateCounted_ = 0;
}

bool TransferAccount::pastDeadline(Clock::time_point now) const {
    return bounds_.deadline != Clock::time_point::max() && now >= bounds_.deadline;
}

bool TransferAccount::count(std::uint64_t bytes) {
    taken_ += bytes;
    return !answerTooLarge();
}

bool TransferAccount::takeHead(std::uint64_t bytes) {
    return count(bytes);
}

bool TransferAccount::takeBody(std::uint64_t bytes) {
    bodyBytes += bytes;
    return count(bytes);
}

bool TransferAccount::takeDiscarded(std::uint64_t bytes) {
    return count(bytes);
}

bool TransferAccount::seenOnWire(std::uint64_t total) {
    if (total > wire_)
        wire_ = total;
    return !answerTooLarge();
}

bool TransferAccount::answerTooLarge() const {
    return bounds_.maxAnswerBytes != 0 && answerBytes() > bounds_.maxAnswerBytes;
}

std::uint64_t TransferAccount::answerBytesLeft() const {
    if (bounds_.maxAnswerBytes == 0)
        return std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t had = answerBytes();
    return had < bounds_.maxAnswerBytes ? bounds_.maxAnswerBytes - had : 0;
}

void TransferAccount::watch(Leg leg, const RateWatch &rule, Clock::time_point now) {
    rate_ = rule;
    leg_ = leg;
    mark_ = now;
}

void TransferAccount::restartWindow(Clock::time_point now) {
    rate_.restart();
    mark_ = now;
}

bool TransferAccount::spent(Clock::time_point now, std::uint64_t bytes) {
    const Clock::duration interval = now - mark_;
    mark_ = now;
    return rate_.add(interval, bytes);
}

bool TransferAccount::keepsRate(Leg leg, const RateWatch &rule, Clock::time_point now,
                                std::uint64_t movedTotal) {
    if (leg != leg_) {
        watch(leg, rule, now);
        rateCounted_ = movedTotal;
        return true;
    }
    const std::uint64_t bytes = movedTotal >= rateCounted_ ? movedTotal - rateCounted_ : 0;
    rateCounted_ = movedTotal;
    return spent(now, bytes);
}

namespace {

using Phase = FailureFacts::Phase;
using Stage = FailureCause::Stage;
using Timeout = FailureFacts::Timeout;

// Whether an answer (any of its bytes) had come: the wait for it is over.
Phase answerPhase(const TransferAccount &a) {
    return a.answerSeen || a.bodyBytes != 0 ? Phase::Reading : Phase::Waiting;
}

// Where the attempt was, from how far it got, for a wait that a bound ended.
Phase progressPhase(const TransferAccount &a, bool throughProxy) {
    if (a.told != Phase::Unknown)
        return a.told;
    if (!a.started && !a.answerSeen) {
        if (!a.tcpUp)
            return Phase::Connecting;
        if (a.secure && !a.tlsDone)
            return throughProxy ? Phase::Tunnel : Phase::Tls;
    }
    return a.uploading && !a.answerSeen ? Phase::Sending : answerPhase(a);
}

bool handshakeCode(std::uint32_t code) {
    switch (code) {
    case inet::kErrorSecCertDateInvalid:
    case inet::kErrorSecCertCnInvalid:
    case inet::kErrorInvalidCa:
    case inet::kErrorSecCertRevFailed:
    case inet::kErrorSecCertErrors:
    case inet::kErrorSecInvalidCert:
    case inet::kErrorSecCertRevoked:
    case inet::kErrorSecurityChannelError:
        return true;
    default:
        return false;
    }
}

Stage stageOfCode(std::uint32_t code, const TransferAccount &a) {
    if (handshakeCode(code))
        return Stage::Handshake;
    switch (code) {
    case inet::kErrorNameNotResolved:
        return Stage::Resolving;
    case inet::kErrorCannotConnect:
        return Stage::Connecting;
    case inet::kErrorConnectionAborted:
        // A connection that ended before the announced length: the body was cut short.
        if (a.announcedKnown && a.bodyBytes < a.announced)
            return Stage::BodyCut;
        return Stage::Answer;
    case inet::kErrorTimeout:
    case inet::kErrorConnectionReset:
        return Stage::Answer;
    default:
        return Stage::Unknown;
    }
}

} // namespace

FailureFacts describeFailure(const FailureCause &cause, const TransferAccount &a, FailureFacts f) {
    using End = FailureCause::End;
    const bool throughProxy = !f.proxy.empty();
    switch (cause.end) {
    case End::GivenUp:
        return f;
    case End::Deadline:
    case End::AnswerSize:
    case End::Refused:
        // A bound of the library's ended the transfer: the system had nothing to say.
        f.deadline = cause.end == End::Deadline;
        f.answerSize = cause.end == End::AnswerSize;
        f.answerBytes = a.answerBytes();
        f.headComplete = a.headComplete;
        f.bytesRead = a.bodyBytes + a.bodyOffered;
        // Another bound's text tells the body bytes that came; the length announced tells
        // nothing of that bound.
        if (cause.end != End::Refused)
            f.bytesAnnounced = a.announcedKnown ? a.announced : 0;
        f.systemError = 0;
        f.systemText.clear();
        f.phase = progressPhase(a, throughProxy);
        f.atProxy = throughProxy && (f.phase == Phase::Resolving || f.phase == Phase::Connecting ||
                                     f.phase == Phase::Tunnel);
        return f;
    case End::Error:
        break;
    }
    if (cause.timeout != Timeout::None && cause.timeout != Timeout::Connect) {
        // The client's own watch over the exchange: no byte, or too few, in the time.
        f.timeout = cause.timeout;
        if (cause.timeout == Timeout::MinimumRate) {
            f.timeoutMs = a.rate().windowMs();
            f.rateBytesPerSecond = a.rate().bytesPerSecond();
        } else {
            f.timeoutMs = cause.timeoutMs;
        }
        f.phase = a.uploading ? Phase::Sending : answerPhase(a);
        return f;
    }
    if (cause.code == inet::kErrorCannotConnect && a.tunnelPending) {
        // The proxy refused or failed the tunnel.
        f.phase = Phase::Tunnel;
        f.atProxy = true;
        f.maybeProxy = false;
        return f;
    }
    if (cause.timeout == Timeout::Connect) {
        // The connect time-out covers the connection, TLS and the tunnel; the time-out's own
        // system error says nothing more.
        f.phase = Phase::Connecting;
        f.atProxy = throughProxy;
        f.timeout = Timeout::Connect;
        f.timeoutMs = cause.timeoutMs;
        f.systemError = 0;
        f.systemText.clear();
        return f;
    }
    const Stage stage = cause.stage == Stage::FromCode ? stageOfCode(cause.code, a) : cause.stage;
    switch (stage) {
    case Stage::FromCode:
    case Stage::Unknown:
        break;
    case Stage::Resolving:
        f.phase = Phase::Resolving;
        f.atProxy = throughProxy;
        break;
    case Stage::ResolvingServer:
    case Stage::ResolvingProxy:
        // The platform named the name that failed: no proxy of the settings is in doubt.
        f.phase = Phase::Resolving;
        f.atProxy = stage == Stage::ResolvingProxy;
        f.maybeProxy = false;
        break;
    case Stage::Connecting:
        f.phase = Phase::Connecting;
        f.atProxy = throughProxy;
        break;
    case Stage::Handshake:
        f.phase = Phase::Tls;
        f.maybeProxy = false;
        break;
    case Stage::Sending:
        f.phase = a.answerSeen ? Phase::Reading : Phase::Sending;
        break;
    case Stage::Answer:
        f.phase = answerPhase(a);
        break;
    case Stage::BodyCut:
        f.phase = Phase::Reading;
        f.bytesRead = a.bodyBytes;
        f.bytesAnnounced = a.announcedKnown ? a.announced : 0;
        break;
    }
    return f;
}

bool failureKnown(const FailureFacts &facts) {
    return facts.phase != FailureFacts::Phase::Unknown || facts.givenUpLimit != 0;
}

} // namespace zel::transport
