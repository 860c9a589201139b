/*
 * Ends the process on a failed check and cuts a fuzz input into views that share its memory.
 */
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>

namespace zelfuzz {

void failed(const char *condition, const char *file, int line) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
    std::abort();
}

std::vector<std::string_view> split(std::string_view input, std::string_view separator) {
    std::vector<std::string_view> pieces;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t at = input.find(separator, pos);
        if (at == std::string_view::npos) {
            // The rest is kept even when empty, so "a,b," split at "," gives "a", "b" and "".
            pieces.push_back(input.substr(pos));
            return pieces;
        }
        pieces.push_back(input.substr(pos, at - pos));
        pos = at + separator.size();
    }
}

} // namespace zelfuzz
