// The minimum-rate watch that every client keeps over a transfer.
//
// An idle time-out alone lets a server hold a call for as long as it sends a byte now and then.
// The watch counts every interval the client spends waiting for or moving bytes of a request
// (the answer's head included) from the moment the request has been handed over, and the bytes
// moved in it; once a whole window has gone by with fewer bytes than the rate asks for, the
// transfer is too slow and fails like an idle one (12002). The caller's own time between two
// client calls is not counted: a client adds only the intervals it spent inside its calls.
#pragma once

#include <chrono>
#include <cstdint>

#include "transport/client_options.h"

namespace zel::transport {

class RateWatch {
public:
    using Clock = std::chrono::steady_clock;

    // The rule of a transfer whose idle time-out is timeoutMs: the options' rate and window where
    // they set one, else the default rate over a window of the time-out.
    static RateWatch forTimeout(const ClientOptions &options, std::uint32_t timeoutMs);

    RateWatch() = default;
    RateWatch(std::uint32_t bytesPerSecond, std::uint32_t windowMs)
        : bytesPerSecond_(bytesPerSecond), windowMs_(windowMs) {}

    // Starts a new window with nothing counted (a new send, or the turn from sending to
    // receiving).
    void restart();
    // Counts an interval spent inside the client and the bytes moved during it. False once a
    // completed window moved too few bytes; the watch then stays failed until restart().
    bool add(Clock::duration spent, std::uint64_t bytes);
    bool failed() const { return failed_; }
    // Time left in the current window: a client that waits should wake up by then to check.
    std::chrono::milliseconds untilWindowEnd() const;
    // Time inside the client after which the watch fails unless more bytes are counted: the end
    // of the current window when it has too few bytes so far, else the end of the next one. A
    // client whose platform call cannot count bytes while it blocks ends the call by then.
    std::chrono::milliseconds untilFailureWithoutBytes() const;
    std::uint32_t windowMs() const { return windowMs_; }
    std::uint32_t bytesPerSecond() const { return bytesPerSecond_; }

private:
    std::uint32_t bytesPerSecond_ = kDefaultMinimumRateBytesPerSecond;
    std::uint32_t windowMs_ = kDefaultReceiveTimeoutMs;
    Clock::duration elapsed_{};
    std::uint64_t bytes_ = 0;
    bool failed_ = false;
};

} // namespace zel::transport
