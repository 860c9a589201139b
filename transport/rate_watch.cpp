/*
 * Judges whether a transfer moves enough bytes, one window of counted time after another. The rate
 * and window are fixed when a watch is built; add() feeds in intervals and bytes and gives the
 * verdict once a window is full, while the two wait calculations read the same counters without
 * changing them. A failure sticks, so restart() has to come before the next phase is measured.
 */
#include "transport/rate_watch.h"

#include <algorithm>

namespace zel::transport {

RateWatch RateWatch::forTimeout(const ClientOptions &options, std::uint32_t timeoutMs) {
    const std::uint32_t rate = options.minimumRateBytesPerSecond != 0
                                   ? options.minimumRateBytesPerSecond
                                   : kDefaultMinimumRateBytesPerSecond;
    // The last fallback keeps the window above zero when no time-out is set; a zero window would
    // ask for zero bytes and could never fail.
    const std::uint32_t window = options.rateWindowMs != 0 ? options.rateWindowMs
                                 : timeoutMs != 0          ? timeoutMs
                                                           : kDefaultReceiveTimeoutMs;
    return RateWatch(rate, window);
}

void RateWatch::restart() {
    elapsed_ = Clock::duration::zero();
    bytes_ = 0;
    failed_ = false;
}

bool RateWatch::add(Clock::duration spent, std::uint64_t bytes) {
    if (failed_)
        return false;
    // An interval that is zero or negative adds no time, but its bytes still count.
    if (spent > Clock::duration::zero())
        elapsed_ += spent;
    bytes_ += bytes;
    // The byte quota is multiplied in 64 bits before the division: 100 bytes per second over 30000
    // ms asks for 3000 bytes, so 2999 fail and 3000 pass.
    const auto window = std::chrono::milliseconds(windowMs_);
    if (elapsed_ < window)
        return true;
    // A window with enough bytes starts the next one; what it ran over counts there.
    if (bytes_ < static_cast<std::uint64_t>(bytesPerSecond_) * windowMs_ / 1000) {
        failed_ = true;
        return false;
    }
    elapsed_ = Clock::duration::zero();
    bytes_ = 0;
    return true;
}

std::chrono::milliseconds RateWatch::untilWindowEnd() const {
    const auto rest = std::chrono::milliseconds(windowMs_) -
                      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed_);
    // After a failure the elapsed time may exceed the window, so the rest is clamped to zero.
    return std::max(rest, std::chrono::milliseconds(0));
}

std::chrono::milliseconds RateWatch::untilFailureWithoutBytes() const {
    if (failed_)
        return std::chrono::milliseconds(0);
    const std::uint64_t needed = static_cast<std::uint64_t>(bytesPerSecond_) * windowMs_ / 1000;
    if (bytes_ < needed)
        return untilWindowEnd();
    // The quota is already met, so a whole further window is granted: 10 s into a 30 s window
    // gives 20 + 30 = 50 s.
    return untilWindowEnd() + std::chrono::milliseconds(windowMs_);
}

} // namespace zel::transport
