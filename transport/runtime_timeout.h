// The runtime's time-out values as the client's milliseconds: one rule for the transport and for
// whatever reports the time-outs a request gets.
#pragma once

#include <cstdint>

namespace zel::transport {

// A runtime time-out (seconds when positive, microseconds when negative, none when 0) as the
// client's milliseconds; false when the option is to be left unset (the client's default then
// applies).
bool millisecondsFromRuntime(int value, std::uint32_t &milliseconds);

} // namespace zel::transport
