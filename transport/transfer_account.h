// What a client saw of one send of a request and the reads after it, and the rules every client
// applies to it: the bound on the answer's bytes, the minimum rate, and, when the send or a read
// fails, where and why (FailureFacts).
//
// A client feeds the account with what it sees: the intervals it spends inside its calls and the
// bytes moved in them, the answer's bytes as it takes them from the wire, how far the exchange
// got (connection, TLS, tunnel, request out, answer), and the phase its notices tell where the
// platform gives them. The account answers whether a bound or the rate ended the transfer;
// describeFailure() turns a failure, in the client's words mapped onto the inet codes, into the
// facts of the fault detail. A client keeps its platform's calls and the mapping of its
// platform's codes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "transport/client.h"
#include "transport/rate_watch.h"

namespace zel::transport {

class TransferAccount {
public:
    using Clock = std::chrono::steady_clock;

    // Which way the bytes that the minimum rate counts go: the request's body out, or the
    // answer in. A change of direction starts the watch afresh under the rule given for it.
    enum class Leg { None, Sending, Receiving };

    // A new send under these bounds: nothing of an earlier one counts.
    void beginSend(const OperationBounds &bounds);
    // A new attempt within the send (a resend, a redirect followed, the next proxy of a list):
    // what the last attempt saw of its connection and answer is forgotten; the send's answer
    // bytes stay counted. The rate's rule stays; a leg that keepsRate watches starts afresh
    // with the attempt's first look.
    void beginAttempt();

    const OperationBounds &bounds() const { return bounds_; }
    // The operation's deadline has come (never without one).
    bool pastDeadline(Clock::time_point now) const;

    // --- The answer's bytes, against OperationBounds::maxAnswerBytes. Each is false once the
    // bytes of the send's answers have passed the bound (and stays so).
    // Bytes of an answer's head (status line, header lines, interim answers, trailers).
    bool takeHead(std::uint64_t bytes);
    // Bytes of the final answer's body, as the client takes them (they are body bytes read).
    bool takeBody(std::uint64_t bytes);
    // Bytes of an answer read away unused (the body of a redirect).
    bool takeDiscarded(std::uint64_t bytes);
    // What the system counted as received for the send's answers in all, framing that the
    // client never sees included; only a count larger than the bytes taken matters.
    bool seenOnWire(std::uint64_t total);
    // Bytes taken, and the larger of those and what the wire showed.
    std::uint64_t answerBytesTaken() const { return taken_; }
    std::uint64_t answerBytes() const { return taken_ > wire_ ? taken_ : wire_; }
    bool answerTooLarge() const;
    // How many more bytes may be taken without passing the bound (the most a count holds
    // when there is none).
    std::uint64_t answerBytesLeft() const;

    // --- The minimum rate. Only the client's own time counts: enterCall() at the start of each
    // client call that waits, so that the caller's time before it is left out.
    void enterCall(Clock::time_point now) { mark_ = now; }
    // The rule that applies from now on; a new window starts now.
    void watch(Leg leg, const RateWatch &rule, Clock::time_point now);
    // A new window under the current rule, starting now (the request has been handed over).
    void restartWindow(Clock::time_point now);
    // The interval inside the client since the last one ended, with the bytes moved in it;
    // false once a whole window moved too few bytes. With a leg of its own (keepsRate) a
    // change of leg starts a new window under rule, and the interval before it is not counted.
    bool spent(Clock::time_point now, std::uint64_t bytes);
    bool keepsRate(Leg leg, const RateWatch &rule, Clock::time_point now, std::uint64_t movedTotal);
    // An interval not watched (nothing flows, or a pause the client chose): it does not count.
    void notWatched(Clock::time_point now) { mark_ = now; }
    const RateWatch &rate() const { return rate_; }
    Leg leg() const { return leg_; }
    // When a call that cannot count bytes while it blocks must end unless bytes came: the
    // point after which the rate fails without them.
    Clock::time_point rateGiveUp() const { return mark_ + rate_.untilFailureWithoutBytes(); }

    // --- How far the current attempt got, as the client saw it.
    // The phase its notices tell, where the platform gives notices (else Unknown).
    FailureFacts::Phase told = FailureFacts::Phase::Unknown;
    bool secure = false;        // TLS with the server
    bool tcpUp = false;         // the connection to the first peer is up
    bool tlsDone = false;       // the TLS handshake (through the tunnel, if any) is done
    bool tunnelPending = false; // a tunnel through the proxy is asked for and not yet up
    bool started = false;       // the request itself is going out (connection and TLS ready)
    bool uploading = false;     // the request's body is still going out
    bool answerSeen = false;    // bytes of an answer have arrived
    bool headComplete = false;  // the final answer's head has come whole
    // Body bytes taken (takeBody), and those the platform offered and still holds.
    std::uint64_t bodyBytes = 0;
    std::uint64_t bodyOffered = 0;
    // The final answer's Content-Length, where it has one.
    bool announcedKnown = false;
    std::uint64_t announced = 0;

private:
    bool count(std::uint64_t bytes);

    OperationBounds bounds_;
    std::uint64_t taken_ = 0;
    std::uint64_t wire_ = 0;
    RateWatch rate_;
    Leg leg_ = Leg::None;
    std::uint64_t rateCounted_ = 0;
    Clock::time_point mark_{};
};

// How a send or read of a request failed, in the client's words.
struct FailureCause {
    enum class End {
        Error,      // the platform's error (code)
        Deadline,   // the operation's deadline ended a wait
        AnswerSize, // the answers' bytes passed OperationBounds::maxAnswerBytes
        Refused,    // another bound of the client's (its limits given in the known facts)
        GivenUp,    // the call was refused before it started (FailureFacts::givenUpLimit)
    };
    // Where the platform's error places the failure, where it tells more than the inet code:
    // FromCode reads the code alone.
    enum class Stage {
        FromCode,
        Unknown,
        Resolving,       // a name (the server's or the proxy's, whichever it was)
        ResolvingServer, // the server's name
        ResolvingProxy,  // the proxy's name
        Connecting,
        Handshake, // the TLS handshake
        Sending,   // writing to the connection (an answer may have come meanwhile)
        Answer,    // the answer was awaited or read
        BodyCut,   // the body ended before its announced length
    };
    End end = End::Error;
    std::uint32_t code = 0; // the platform's error as the inet code
    Stage stage = Stage::FromCode;
    // One of the client's own time-outs expired (MinimumRate: the account's rate).
    FailureFacts::Timeout timeout = FailureFacts::Timeout::None;
    std::uint32_t timeoutMs = 0;
};

// The facts of a failure for the fault detail: phase, failing peer, bytes and time-out, from
// the cause, what the account saw, and what the client alone knows (known: the server and the
// proxy, whether the system's settings may have named one, the system's error and the limits
// of its own bounds; the rest of it is decided here).
FailureFacts describeFailure(const FailureCause &cause, const TransferAccount &account,
                             FailureFacts known);

// Whether the facts say more than the error code (Client::failureFacts answers them).
bool failureKnown(const FailureFacts &facts);

} // namespace zel::transport
