#include "transport/http_text.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>

namespace zel::transport {

namespace {

// Header names are compared often; equal bytes and ASCII letters need no library call.
bool sameNoCase(char x, char y) {
    const auto u = static_cast<unsigned char>(x), v = static_cast<unsigned char>(y);
    if (u == v)
        return true;
    if (u < 0x80 && v < 0x80)
        return (u | 0x20) == (v | 0x20) && (u | 0x20) >= 'a' && (u | 0x20) <= 'z';
    return std::tolower(u) == std::tolower(v);
}

} // namespace

bool sameBytesNoCase(const char *a, const char *b, std::size_t n) {
    return std::equal(a, a + n, b, sameNoCase);
}

// Plain loops: the library's find_first_of and friends search the set for every byte.
std::string_view trimView(std::string_view s) {
    size_t b = 0;
    while (b < s.size() && (s[b] == ' ' || s[b] == '\t'))
        ++b;
    if (b == s.size())
        return {};
    size_t e = s.size();
    while (e > 0 && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n'))
        --e;
    // Nothing but blanks and line ends: the text from b on, or nothing when that is all of s.
    if (e == 0)
        return b == 0 ? std::string_view() : s.substr(b);
    return s.substr(b, e - b);
}

std::string trim(const std::string &s) {
    return std::string(trimView(s));
}

std::string base64(std::string_view bytes) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = 0;
        for (std::size_t j = 0; j < 3; ++j)
            group = group << 8 | (j < n ? static_cast<unsigned char>(bytes[i + j]) : 0u);
        for (std::size_t j = 0; j < 4; ++j)
            out += j <= n ? alphabet[(group >> (18 - 6 * j)) & 63] : '=';
    }
    return out;
}

std::string basicCredential(const std::string &user, const std::string &password) {
    return base64(user + ":" + password);
}

std::string basicProxyAuthorization(const std::string &user, const std::string &password) {
    return "Proxy-Authorization: Basic " + basicCredential(user, password);
}

bool startsWithNoCase(const char *data, size_t n, const char *prefix) {
    // No length of the prefix first: most lines differ at their first byte.
    for (size_t i = 0; prefix[i] != '\0'; ++i)
        if (i == n || !sameNoCase(data[i], prefix[i]))
            return false;
    return true;
}

bool chunkSize(std::string_view line, std::uint64_t &size, std::size_t &digits) {
    size = 0;
    digits = 0;
    for (; digits < line.size(); ++digits) {
        const unsigned char c = static_cast<unsigned char>(line[digits]);
        if (!std::isxdigit(c))
            break;
        if (digits == 16)
            return false;
        size = size * 16 +
               static_cast<std::uint64_t>(std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10);
    }
    return digits > 0;
}

bool dechunk(const char *data, size_t n, std::string &out) {
    size_t pos = 0;
    out.clear();
    for (;;) {
        size_t eol = std::string_view(data, n).find("\r\n", pos);
        if (eol == std::string_view::npos)
            return false;
        std::uint64_t size = 0;
        std::size_t digits = 0;
        if (!chunkSize(std::string_view(data + pos, eol - pos), size, digits) || size > n)
            return false;
        pos = eol + 2;
        if (size == 0)
            return true; // trailers, if any, are dropped
        if (pos + size + 2 > n)
            return false;
        out.append(data + pos, static_cast<size_t>(size));
        pos += static_cast<size_t>(size) + 2;
    }
}

} // namespace zel::transport
