// A test binary's allocator that fails a chosen allocation.
//
// The binary that links failing_allocator.cpp has its own malloc, calloc,
// realloc and free, which every allocation of the process goes through: C++
// new (the C++ library allocates with malloc), the SOAP runtime's, the
// transport's buffers and libcurl's. They forward to the C library's
// allocator, or to AddressSanitizer's in a sanitizer build. Only the thread
// that armed the injection counts; servers on other threads, and the test's
// own set-up, never fail.
#pragma once

#include <cstdint>

namespace zeltest::alloc {

// Starts a count on the calling thread: its n-th counted allocation (n >= 1)
// fails, once. Allocations count only inside during().
void failNth(std::uint64_t n);
// Whether the chosen allocation was reached and failed.
bool injected();
// Allocations counted on this thread since the last failNth.
std::uint64_t counted();

void resume();
void pause();

// Runs f with this thread's allocations counted (the code under test), and
// returns its result; the test's own code around it is not counted.
template <class F> auto during(F f) {
    resume();
    auto result = f();
    pause();
    return result;
}

} // namespace zeltest::alloc
