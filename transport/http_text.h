// Text helpers of every client and the plug-in: header names, header lines, chunk sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zel::transport {

// ASCII letters compared without regard to case (other bytes through the C locale).
bool equalNoCase(std::string_view a, std::string_view b);
// Without leading blanks and without trailing blanks and line ends.
std::string_view trimView(std::string_view s);
std::string trim(const std::string &s);
inline bool isLineEnd(char c) {
    return c == '\r' || c == '\n';
}
bool startsWithNoCase(const char *data, std::size_t n, const char *prefix);
// The bytes in base64, with padding.
std::string base64(std::string_view bytes);
// The Basic credential of a user name and password: base64 of "user:password".
std::string basicCredential(const std::string &user, const std::string &password);
// The "Proxy-Authorization: Basic ..." header line (no line end) for a user name and password.
std::string basicProxyAuthorization(const std::string &user, const std::string &password);
// The size at the start of a chunk-size line: its hexadecimal digits, of which there may be at
// most 16 so that the size fits. False when the text does not start with one, or has more.
// digits: how many there were.
bool chunkSize(std::string_view line, std::uint64_t &size, std::size_t &digits);
// Removes chunked transfer coding from a body that the caller framed itself; false when the
// framing is broken.
bool dechunk(const char *data, std::size_t n, std::string &out);

} // namespace zel::transport
