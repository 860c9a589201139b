// Text helpers of every client and the plug-in: header names, header lines, chunk sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zel::transport {

// The n bytes at a and at b, ASCII letters compared without regard to case (other bytes
// through the C locale).
bool sameBytesNoCase(const char *a, const char *b, std::size_t n);
// a and b, compared so; texts of different lengths differ without a call.
inline bool equalNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && sameBytesNoCase(a.data(), b.data(), a.size());
}
// Without leading blanks and without trailing blanks and line ends.
std::string_view trimView(std::string_view s);
std::string trim(const std::string &s);
inline bool isLineEnd(char c) {
    return c == '\r' || c == '\n';
}
// One line of a header text that a client is given (addRequestHeaders): the line without its
// end, and its name without blanks.
struct HeaderLineView {
    std::string_view line;
    std::string_view name;
};
// Splits a header text by the one rule of every client: a line ends at the first CR or LF, and
// the run of line ends after it is skipped; blank lines are no header. Calls take(view) for each
// line that has a name. False (the lines with a name still taken) when a line that is not blank
// has no name before a colon: the client fails the call with inet::kErrorHttpInvalidHeader.
template <class Take> bool forEachHeaderLine(std::string_view text, Take &&take);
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

template <class Take> bool forEachHeaderLine(std::string_view text, Take &&take) {
    bool wellFormed = true;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = pos;
        // Bytes above CR are no line end: one comparison for most of them.
        while (end < text.size() &&
               (static_cast<unsigned char>(text[end]) > '\r' || !isLineEnd(text[end])))
            ++end;
        const std::string_view line = text.substr(pos, end - pos);
        pos = end;
        while (pos < text.size() && isLineEnd(text[pos]))
            ++pos;
        const std::size_t colon = line.find(':');
        const std::string_view name =
            colon == std::string_view::npos ? std::string_view() : trimView(line.substr(0, colon));
        if (!name.empty())
            take(HeaderLineView{line, name});
        else if (colon != std::string_view::npos || !trimView(line).empty())
            wellFormed = false;
    }
    return wellFormed;
}

} // namespace zel::transport
