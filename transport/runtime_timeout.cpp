/*
 * Converts a signed seconds-or-microseconds setting into unsigned milliseconds, leaving the output
 * untouched whenever it returns false.
 */
#include "transport/runtime_timeout.h"

namespace zel::transport {

bool millisecondsFromRuntime(int value, std::uint32_t &milliseconds) {
    if (value > 0) {
        // The product has to fit a signed 32-bit count.
        if (value > 2147483)
            return false;
        milliseconds = static_cast<std::uint32_t>(value) * 1000U;
        return true;
    }
    if (value < 0) {
        // Widened before negation, since the lowest int has no positive counterpart. -1500 gives 1
        // ms; -999 rounds down to 0 and is refused.
        const long long microseconds = -static_cast<long long>(value);
        if (microseconds / 1000 == 0)
            return false;
        milliseconds = static_cast<std::uint32_t>(microseconds / 1000);
        return true;
    }
    return false;
}

} // namespace zel::transport
