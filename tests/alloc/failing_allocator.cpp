#include "failing_allocator.h"

#include <cerrno>
#include <cstddef>

// The allocator underneath: AddressSanitizer's interceptors in a sanitizer
// build (so that its checks and leak detection see every block), else the C
// library's own entry points.
#if defined(__SANITIZE_ADDRESS__)
#define ZEL_REAL(name) __interceptor_##name
#else
#define ZEL_REAL(name) __libc_##name
#endif

extern "C" {
void *ZEL_REAL(malloc)(std::size_t);
void *ZEL_REAL(calloc)(std::size_t, std::size_t);
void *ZEL_REAL(realloc)(void *, std::size_t);
void ZEL_REAL(free)(void *);
}

namespace {

// Plain thread-local words: reading them allocates nothing.
thread_local bool tArmed = false;
thread_local bool tInjected = false;
thread_local std::uint64_t tCount = 0;
thread_local std::uint64_t tFailAt = 0;

bool failThisOne() {
    if (!tArmed)
        return false;
    if (++tCount != tFailAt)
        return false;
    tInjected = true;
    errno = ENOMEM;
    return true;
}

} // namespace

extern "C" {

void *malloc(std::size_t size) {
    return failThisOne() ? nullptr : ZEL_REAL(malloc)(size);
}

void *calloc(std::size_t count, std::size_t size) {
    return failThisOne() ? nullptr : ZEL_REAL(calloc)(count, size);
}

void *realloc(void *block, std::size_t size) {
    // realloc(p, 0) frees; only a request for memory can fail.
    if (size != 0 && failThisOne())
        return nullptr;
    return ZEL_REAL(realloc)(block, size);
}

void free(void *block) {
    ZEL_REAL(free)(block);
}

} // extern "C"

namespace zeltest::alloc {

void failNth(std::uint64_t n) {
    tCount = 0;
    tFailAt = n;
    tInjected = false;
    tArmed = false;
}

bool injected() {
    return tInjected;
}

void resume() {
    tArmed = true;
}

void pause() {
    tArmed = false;
}

std::uint64_t counted() {
    return tCount;
}

} // namespace zeltest::alloc
