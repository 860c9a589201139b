/*
 * Answers a proxy's Digest challenge without libcurl's help. A header value is first parsed into a
 * DigestChallenge, which the caller keeps; each later request passes it back to get a finished
 * header line. Building that line raises the challenge's use count, so the object is state shared
 * by successive requests and not just input. The response is a chain of MD5 hashes over
 * credentials, request and nonce, made by the small hash class below.
 */
#include "transport/curl/curl_digest.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <random>

#include "transport/http_text.h"

namespace zel::transport::curl {

namespace {

// MD5 (RFC 1321), the only hash a Digest proxy of this kind asks for.
class Md5 {
public:
    // Input may come in pieces of any size: a block is hashed as soon as 64 bytes are there, so
    // between calls fill_ stays within 0 to 63.
    void update(const unsigned char *data, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            buffer_[fill_++] = data[i];
            if (fill_ == 64) {
                block(buffer_.data());
                fill_ = 0;
            }
        }
        length_ += n;
    }
    // Pads through update() itself and leaves the padded state behind, so an object gives one
    // digest only.
    std::array<unsigned char, 16> finish() {
        // Taken before the padding, because update() adds the padding bytes to length_ too.
        const std::uint64_t bits = length_ * 8;
        const unsigned char one = 0x80, zero = 0;
        update(&one, 1);
        // Leaves exactly 8 bytes of the block for the length. After 3 message bytes the marker
        // makes 4 and 52 zeros follow; after 60 it makes 61, so 3 zeros complete that block and 56
        // more start the next.
        while (fill_ != 56)
            update(&zero, 1);
        unsigned char tail[8];
        for (int i = 0; i < 8; ++i)
            tail[i] = static_cast<unsigned char>(bits >> (8 * i));
        // These 8 bytes fill the block, so the last block() has run before state_ is read.
        update(tail, 8);
        std::array<unsigned char, 16> out{};
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                out[4 * i + j] = static_cast<unsigned char>(state_[i] >> (8 * j));
        return out;
    }

private:
    // c must lie within 1 to 31, since a shift by 32 is undefined; the table r holds 4 to 23.
    static std::uint32_t rotate(std::uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }
    void block(const unsigned char *p) {
        static const std::uint32_t k[64] = {
            0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
            0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
            0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
            0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
            0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
            0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
            0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
            0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
            0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
            0xeb86d391};
        static const int r[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                  5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                  4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                  6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
        std::uint32_t m[16];
        // Builds the words from single bytes, low byte first, so the result doesn't depend on the
        // machine's byte order or on p's alignment.
        for (int i = 0; i < 16; ++i)
            m[i] = static_cast<std::uint32_t>(p[4 * i]) |
                   static_cast<std::uint32_t>(p[4 * i + 1]) << 8 |
                   static_cast<std::uint32_t>(p[4 * i + 2]) << 16 |
                   static_cast<std::uint32_t>(p[4 * i + 3]) << 24;
        std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
        for (int i = 0; i < 64; ++i) {
            std::uint32_t f;
            int g;
            if (i < 16) {
                f = (b & c) | (~b & d);
                g = i;
            } else if (i < 32) {
                f = (d & b) | (~d & c);
                // Each round reads all 16 words in another order: here i = 16, 17, 18 give words
                // 1, 6, 11.
                g = (5 * i + 1) % 16;
            } else if (i < 48) {
                f = b ^ c ^ d;
                g = (3 * i + 5) % 16;
            } else {
                f = c ^ (b | ~d);
                g = (7 * i) % 16;
            }
            // The old d must be saved before the shift below overwrites it, and a replaced only
            // after the sum for b has used it.
            const std::uint32_t next = d;
            d = c;
            c = b;
            b = b + rotate(a + f + k[i] + m[g], r[i]);
            a = next;
        }
        // Adding to the earlier state, not replacing it, chains each block to those before it.
        state_[0] += a;
        state_[1] += b;
        state_[2] += c;
        state_[3] += d;
    }

    std::array<std::uint32_t, 4> state_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    std::array<unsigned char, 64> buffer_{};
    std::size_t fill_ = 0;
    std::uint64_t length_ = 0;
};

// The next "name=value" or "name="quoted value"" of a challenge; false at its end.
bool nextParameter(std::string_view &rest, std::string &name, std::string &value) {
    std::size_t i = 0;
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t' || rest[i] == ','))
        ++i;
    const std::size_t nameStart = i;
    while (i < rest.size() && rest[i] != '=' && rest[i] != ',' && rest[i] != ' ')
        ++i;
    // A word without "=" ends the parsing. In `nonce="x", Basic realm="y"` the word Basic stops
    // it, so the second scheme's realm can't replace the first one's.
    if (i == nameStart || i >= rest.size() || rest[i] != '=')
        return false;
    name.assign(rest.substr(nameStart, i - nameStart));
    ++i;
    value.clear();
    if (i < rest.size() && rest[i] == '"') {
        for (++i; i < rest.size() && rest[i] != '"'; ++i) {
            // A backslash is dropped and the character after it taken literally, so an escaped
            // quote doesn't end the value.
            if (rest[i] == '\\' && i + 1 < rest.size())
                ++i;
            value += rest[i];
        }
        if (i < rest.size())
            ++i; // the closing quote
    } else {
        const std::size_t start = i;
        while (i < rest.size() && rest[i] != ',' && rest[i] != ' ')
            ++i;
        value.assign(rest.substr(start, i - start));
    }
    // The caller's view moves on only after a parameter was read, which lets its loop continue
    // where this call stopped.
    rest.remove_prefix(i);
    return true;
}

// Puts back the escapes that nextParameter removed, so a realm or nonce holding a quote stays one
// value in the header line.
std::string quoted(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

} // namespace

std::string md5Hex(std::string_view bytes) {
    Md5 md5;
    md5.update(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
    const auto digest = md5.finish();
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

bool parseDigestChallenge(std::string_view value, DigestChallenge &out) {
    value = trimView(value);
    // The length test comes first because value[6] is read; a bare "Digest" without parameters
    // fails it.
    if (value.size() < 7 || !equalNoCase(value.substr(0, 6), "Digest") ||
        (value[6] != ' ' && value[6] != '\t'))
        return false;
    std::string_view rest = value.substr(7);
    DigestChallenge c;
    std::string name, text;
    // Unknown names are skipped. A repeated name overwrites the earlier value, except that
    // qopAuth, once set, stays set.
    while (nextParameter(rest, name, text)) {
        if (equalNoCase(name, "realm"))
            c.realm = text;
        else if (equalNoCase(name, "nonce"))
            c.nonce = text;
        else if (equalNoCase(name, "opaque"))
            c.opaque = text;
        else if (equalNoCase(name, "algorithm"))
            c.algorithm = text;
        else if (equalNoCase(name, "stale"))
            c.stale = equalNoCase(text, "true");
        else if (equalNoCase(name, "qop")) {
            // A list such as "auth,auth-int".
            std::string_view list = text;
            while (!list.empty()) {
                const std::size_t comma = list.find(',');
                // Whole items are compared, so "auth-int" alone doesn't count as "auth". Without a
                // comma, substr takes the entire rest.
                if (equalNoCase(trimView(list.substr(0, comma)), "auth"))
                    c.qopAuth = true;
                list =
                    comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            }
        }
    }
    // A missing algorithm means MD5, while one such as "MD5-sess" is refused. On any refusal out
    // keeps its earlier content.
    if (c.nonce.empty() || (!c.algorithm.empty() && !equalNoCase(c.algorithm, "MD5")))
        return false;
    c.known = true;
    // c was built fresh, so its use count is 0 and counting restarts with the new challenge.
    out = c;
    return true;
}

std::string digestResponse(const std::string &user, const std::string &realm,
                           const std::string &password, const std::string &method,
                           const std::string &uri, const std::string &nonce, bool qopAuth,
                           const std::string &nc, const std::string &cnonce) {
    // The realm and nonce must be those of the challenge, and nc and cnonce the very texts sent in
    // the header, since the proxy repeats this calculation. Without qop the last two are ignored.
    const std::string ha1 = md5Hex(user + ":" + realm + ":" + password);
    const std::string ha2 = md5Hex(method + ":" + uri);
    return qopAuth ? md5Hex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2)
                   : md5Hex(ha1 + ":" + nonce + ":" + ha2);
}

std::string digestAuthorization(DigestChallenge &c, const std::string &user,
                                const std::string &password, const std::string &method,
                                const std::string &uri) {
    // Raised before it is formatted, so a new nonce's first request sends 00000001 and its tenth
    // 0000000a. Eight digits hold any 32-bit count.
    ++c.used;
    char nc[9];
    std::snprintf(nc, sizeof(nc), "%08x", static_cast<unsigned>(c.used));
    // One generator per thread, seeded at its first use there, so no lock is needed.
    static thread_local std::mt19937_64 random{std::random_device{}()};
    char cnonce[17];
    std::snprintf(cnonce, sizeof(cnonce), "%016llx", static_cast<unsigned long long>(random()));
    const std::string response =
        digestResponse(user, c.realm, password, method, uri, c.nonce, c.qopAuth, nc, cnonce);
    std::string line = "Proxy-Authorization: Digest username=" + quoted(user) +
                       ", realm=" + quoted(c.realm) + ", nonce=" + quoted(c.nonce) +
                       ", uri=" + quoted(uri) + ", response=" + quoted(response);
    // The algorithm and opaque value are returned only if the challenge had them; the algorithm
    // goes out unquoted, as nc does below.
    if (!c.algorithm.empty())
        line += ", algorithm=" + c.algorithm;
    if (!c.opaque.empty())
        line += ", opaque=" + quoted(c.opaque);
    if (c.qopAuth)
        line += std::string(", qop=auth, nc=") + nc + ", cnonce=" + quoted(cnonce);
    return line;
}

} // namespace zel::transport::curl
