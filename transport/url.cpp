// The URL splitter. The rules follow what the platform's URL cracker does where that is sound
// and refuse where it would hand the transport something unusable (a wrapped port number, an
// empty host, a line end inside the request line); tests/transport/url_test.cpp has the table.
#include "transport/url.h"

#include <cstring>
#include <string_view>

namespace zel::transport {

namespace {

// Plain ASCII arithmetic, so the result does not depend on the locale and other bytes pass
// unchanged.
char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalNoCase(std::string_view a, std::string_view b) {
    // Equal lengths are also what keeps b[i] in range in the loop.
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i]))
            return false;
    return true;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isHexDigit(char c) {
    return isDigit(c) || (lowerAscii(c) >= 'a' && lowerAscii(c) <= 'f');
}

// An IPv6 literal between the brackets: hex digits and colons, with a dotted IPv4 tail.
bool isAddressLiteral(std::string_view s) {
    if (s.empty())
        return false;
    // Only the character set is checked, not the grouping of the address. A zone such as "%eth0"
    // fails here because '%' is not accepted.
    for (char c : s)
        if (!isHexDigit(c) && c != ':' && c != '.')
            return false;
    return true;
}

// A decimal port of 1 to 65535.
bool readPort(std::string_view text, std::uint16_t &port) {
    // Five digits bound the value to 99999, so the sum cannot overflow. Leading zeros count
    // towards the limit: "00080" is port 80, "000080" is refused. The port is written only on
    // success, so a caller's default survives a failure.
    if (text.empty() || text.size() > 5)
        return false;
    unsigned long value = 0;
    for (char c : text) {
        if (!isDigit(c))
            return false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (value == 0 || value > 65535)
        return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

} // namespace

// Works on views and local values and fills parts only after the last check, so every error return
// leaves it cleared.
std::uint32_t splitUrl(const char *url, UrlParts &parts) {
    parts = UrlParts{};
    if (url == nullptr)
        return inet::kErrorInvalidParameter;
    const std::string_view u(url);
    // A control character would end up inside the request line.
    for (char c : u)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return inet::kErrorInvalidUrl;

    // The first "://" ends the scheme; a text that begins with it has an empty scheme and is
    // refused like a missing one.
    const std::size_t separator = u.find("://");
    if (separator == std::string_view::npos || separator == 0)
        return inet::kErrorUnrecognizedScheme;
    const std::string_view scheme = u.substr(0, separator);
    int schemeNumber;
    std::uint16_t port;
    if (equalNoCase(scheme, "http")) {
        schemeNumber = inet::kSchemeHttp;
        port = inet::kDefaultHttpPort;
    } else if (equalNoCase(scheme, "https")) {
        schemeNumber = inet::kSchemeHttps;
        port = inet::kDefaultHttpsPort;
    } else {
        return inet::kErrorUnrecognizedScheme;
    }

    const std::size_t authorityStart = separator + 3;
    // The authority is cut off before '@' and ':' are searched, so those characters in a path or
    // query are never taken for user information or a port.
    std::size_t authorityEnd = u.find_first_of("/?#", authorityStart);
    if (authorityEnd == std::string_view::npos)
        authorityEnd = u.size();
    std::string_view authority = u.substr(authorityStart, authorityEnd - authorityStart);
    // The last '@' counts, so "a@b@host" leaves "host".
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos)
        authority.remove_prefix(at + 1); // user name and password are not the transport's
    // Checked after the user information is gone and on the authority alone: a space in the path
    // gets through and is left for escapedTarget.
    if (authority.find(' ') != std::string_view::npos)
        return inet::kErrorInvalidUrl;

    std::string_view host;
    std::string_view rest; // what follows the host: empty or ":port"
    // Brackets are handled first because the colons of the literal would otherwise be read as the
    // port separator. "[::1]:8888" splits into host "[::1]" and rest ":8888"; "[]" is refused as
    // an empty literal.
    if (!authority.empty() && authority[0] == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos || !isAddressLiteral(authority.substr(1, close - 1)))
            return inet::kErrorInvalidUrl;
        host = authority.substr(0, close + 1); // brackets kept, as the Host header needs them
        rest = authority.substr(close + 1);
    } else {
        // The first colon ends the host. An unbracketed "::1" therefore yields an empty host,
        // which is refused further down, and "a:b:80" fails on the port text "b:80".
        const std::size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos)
            rest = authority.substr(colon);
    }
    if (!rest.empty()) {
        if (rest[0] != ':')
            return inet::kErrorInvalidUrl;
        rest.remove_prefix(1);
        // "host:" is the scheme's default port.
        if (!rest.empty() && !readPort(rest, port))
            return inet::kErrorInvalidUrl;
    }

    std::string_view path = u.substr(authorityEnd);
    const std::size_t hash = path.find('#');
    if (hash != std::string_view::npos)
        path = path.substr(0, hash); // a fragment is never sent
    // A length equal to the capacity is refused too, which leaves room for the terminating zero
    // written after each copy.
    if (host.empty() || host.size() >= inet::kUrlPartCapacity ||
        path.size() >= inet::kUrlPartCapacity)
        return inet::kErrorInvalidUrl;

    parts.scheme = schemeNumber;
    parts.port = port;
    std::memcpy(parts.host, host.data(), host.size());
    parts.host[host.size()] = '\0';
    std::memcpy(parts.path, path.data(), path.size());
    parts.path[path.size()] = '\0';
    return 0;
}

// A '%' already in the target is passed through, so "%20" stays as it is and is not escaped twice.
// The loop variable is unsigned so that bytes from 0x80 up compare and shift as positive values:
// 0xE9 becomes "%E9".
std::string escapedTarget(const std::string &target) {
    static const char hex[] = "0123456789ABCDEF";
    std::string escaped;
    escaped.reserve(target.size());
    for (unsigned char ch : target) {
        if (ch <= 0x20 || ch >= 0x7f) {
            escaped += '%';
            escaped += hex[ch >> 4];
            escaped += hex[ch & 15];
        } else {
            escaped += static_cast<char>(ch);
        }
    }
    return escaped;
}

HostText hostText(std::string_view host) {
    HostText t;
    t.bare = host;
    if (!host.empty() && host.front() == '[') {
        if (host.size() < 2 || host.back() != ']') {
            t.written = false;
            return t;
        }
        t.bare = host.substr(1, host.size() - 2);
        t.ipv6 = true;
    } else {
        t.ipv6 = host.find(':') != std::string_view::npos;
    }
    return t;
}

std::string bracketedHost(std::string_view host) {
    const HostText t = hostText(host);
    if (!t.ipv6)
        return std::string(host);
    std::string out;
    out.reserve(t.bare.size() + 2);
    out += '[';
    out += t.bare;
    out += ']';
    return out;
}

std::string bareHost(std::string_view host) {
    return std::string(hostText(host).bare);
}

std::string authority(const std::string &host, int port) {
    return bracketedHost(host) + ':' + std::to_string(port);
}

std::string authorityOmittingDefault(const std::string &host, int port, int scheme) {
    const int defaultPort =
        scheme == inet::kSchemeHttps ? inet::kDefaultHttpsPort : inet::kDefaultHttpPort;
    return port != defaultPort ? authority(host, port) : bracketedHost(host);
}

ProxyAuthority proxyAuthority(std::string_view setting) {
    if (const std::size_t scheme = setting.find("://"); scheme != std::string_view::npos)
        setting.remove_prefix(scheme + 3);
    if (const std::size_t path = setting.find_first_of("/?#"); path != std::string_view::npos)
        setting = setting.substr(0, path);
    if (const std::size_t user = setting.rfind('@'); user != std::string_view::npos)
        setting.remove_prefix(user + 1);
    ProxyAuthority a;
    const std::size_t close = setting.rfind(']');
    const std::size_t colon = setting.rfind(':');
    const bool hasPort =
        colon != std::string_view::npos &&
        (close != std::string_view::npos ? colon > close : setting.find(':') == colon);
    if (!hasPort) {
        a.host = std::string(setting);
        return a;
    }
    a.host = std::string(setting.substr(0, colon));
    std::uint16_t port = 0;
    if (readPort(setting.substr(colon + 1), port))
        a.port = port;
    return a;
}

std::string ProxyAuthority::text() const {
    return port == 0 ? host : host + ':' + std::to_string(port);
}

Blanks blanksIn(const char *text) {
    if (text == nullptr || *text == '\0')
        return Blanks::None;
    // Every blank is at most a space: one comparison for most bytes.
    auto blank = [](char c) {
        return static_cast<unsigned char>(c) <= ' ' &&
               (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f');
    };
    const std::size_t length = std::strlen(text);
    if (blank(text[0]) || blank(text[length - 1]))
        return Blanks::Around;
    for (std::size_t i = 0; i < length; ++i)
        if (blank(text[i]))
            return Blanks::Inside;
    return Blanks::None;
}

} // namespace zel::transport
