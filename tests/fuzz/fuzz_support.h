// What the fuzz targets share: the entry point that libFuzzer (or the corpus
// replay driver) calls, a check that stops at a broken invariant, and input
// splitting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace zelfuzz {

[[noreturn]] void failed(const char *condition, const char *file, int line);

// Pieces of `input` between occurrences of `separator` (always at least one).
std::vector<std::string_view> split(std::string_view input, std::string_view separator);

} // namespace zelfuzz

// An invariant of the code under test does not hold: abort, so that the fuzzer
// keeps the input and the replay of the corpus fails.
#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition))                                                                          \
            ::zelfuzz::failed(#condition, __FILE__, __LINE__);                                     \
    } while (0)
