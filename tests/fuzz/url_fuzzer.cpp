// The transport's URL splitter: any text either fails with one of its two
// codes or gives a scheme, a host and a path that fit their buffers,
// terminated, and a port; the client's crackUrl splits the same way.
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "transport/client.h"
#include "transport/url.h"

using namespace zel::transport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static Client *client = makePlatformClient().release(); // one for the process
    const std::string url(reinterpret_cast<const char *>(data), size);
    // No leftover may pass for a result.
    UrlParts parts;
    parts.scheme = inet::kSchemeHttp;
    std::memset(parts.host, 'h', sizeof parts.host);
    std::memset(parts.path, 'p', sizeof parts.path);
    parts.port = 1;
    const std::uint32_t code = splitUrl(url.c_str(), parts);
    UrlParts cracked;
    const bool crackedOk = client->crackUrl(url.c_str(), cracked);
    FUZZ_CHECK(crackedOk == (code == 0));
    if (code != 0) {
        FUZZ_CHECK(code == inet::kErrorInvalidUrl || code == inet::kErrorUnrecognizedScheme);
        FUZZ_CHECK(client->lastError() == code);
        FUZZ_CHECK(parts.scheme == inet::kSchemeUnknown && parts.host[0] == '\0' &&
                   parts.path[0] == '\0' && parts.port == 0);
        return 0;
    }
    FUZZ_CHECK(parts.scheme == inet::kSchemeHttp || parts.scheme == inet::kSchemeHttps);
    const void *hostEnd = std::memchr(parts.host, '\0', sizeof parts.host);
    const void *pathEnd = std::memchr(parts.path, '\0', sizeof parts.path);
    FUZZ_CHECK(hostEnd != nullptr && pathEnd != nullptr);
    const std::string host(parts.host), path(parts.path);
    FUZZ_CHECK(!host.empty());
    FUZZ_CHECK(parts.port != 0);
    // Both parts are bytes of the URL.
    FUZZ_CHECK(url.find(host) != std::string::npos);
    FUZZ_CHECK(path.empty() || url.find(path) != std::string::npos);
    FUZZ_CHECK(path.empty() || path[0] == '/' || path[0] == '?');
    FUZZ_CHECK(cracked.scheme == parts.scheme && cracked.port == parts.port &&
               host == cracked.host && path == cracked.path);
    // The host is a name or a bracketed address literal, with no port, user or path in it.
    FUZZ_CHECK(host.find_first_of("/?#@") == std::string::npos);
    FUZZ_CHECK(host[0] == '[' ? host.back() == ']' : host.find(':') == std::string::npos);
    return 0;
}
