// Text helpers of the libcurl client: header names, header lines, chunked bodies.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zel::transport::curl {

// ASCII letters compared without regard to case (other bytes through the C locale).
bool equalNoCase(std::string_view a, std::string_view b);
// Without leading blanks and without trailing blanks and line ends.
std::string_view trimView(std::string_view s);
std::string trim(const std::string &s);
bool isLineEnd(char c);
bool startsWithNoCase(const char *data, std::size_t n, const char *prefix);
// Removes chunked transfer coding from a body that the caller framed itself; false when the
// framing is broken.
bool dechunk(const char *data, std::size_t n, std::string &out);

} // namespace zel::transport::curl
