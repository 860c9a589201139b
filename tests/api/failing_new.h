// Replaces the global allocation functions (on malloc and free) so that a test can make one
// chosen allocation fail. They live in a file of their own: where GCC sees them it inlines them
// into their callers, and then takes the free of memory from operator new for a mismatch.
#pragma once

#include <atomic>
#include <cstddef>

namespace zeltest {

// One-shot: the next allocation of at least this many bytes fails (0: none does).
extern std::atomic<std::size_t> failAtLeast;

} // namespace zeltest
