// A Digest proxy's challenge kept for a session, so that its later forwarded requests answer
// it at once instead of each paying an empty request and a 407 (libcurl keeps a challenge only
// for the easy handle that met it, and every request has an easy handle of its own).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zel::transport::curl {

struct DigestChallenge {
    bool known = false;
    std::string realm, nonce, opaque, algorithm;
    bool qopAuth = false;   // the proxy offered qop "auth"
    bool stale = false;     // the challenge says the nonce of the answer it refused was old
    std::uint32_t used = 0; // requests answered with this nonce (the nonce count)
};

// Reads the value of a "Proxy-Authenticate: Digest ..." header (from after the colon); false
// when it is no Digest challenge this client can answer (MD5 only).
bool parseDigestChallenge(std::string_view value, DigestChallenge &out);

// The "Proxy-Authorization: Digest ..." header line (without line end) that answers the
// challenge for one request (method, request target as sent: the absolute URL of a forwarded
// request), counting it.
std::string digestAuthorization(DigestChallenge &challenge, const std::string &user,
                                const std::string &password, const std::string &method,
                                const std::string &uri);

// The response of RFC 2617 for one request: with qop "auth" when qopAuth (nc, cnonce), else
// without.
std::string digestResponse(const std::string &user, const std::string &realm,
                           const std::string &password, const std::string &method,
                           const std::string &uri, const std::string &nonce, bool qopAuth,
                           const std::string &nc, const std::string &cnonce);

// The MD5 digest of the bytes as 32 lower-case hexadecimal digits.
std::string md5Hex(std::string_view bytes);

} // namespace zel::transport::curl
