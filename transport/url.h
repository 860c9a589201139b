// The one URL splitter of the transport, shared by every client (and the tests' scripted
// client), so that all of them split an endpoint by the same rules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "transport/client.h"

namespace zel::transport {

// Splits a terminated absolute URL as Client::crackUrl describes. Returns 0, or the error code
// (inet::kErrorInvalidUrl, inet::kErrorUnrecognizedScheme, inet::kErrorInvalidParameter for a
// null URL) with parts cleared.
std::uint32_t splitUrl(const char *url, UrlParts &parts);

// The request target with every byte that cannot stand in it as it is (controls, space, DEL and
// non-ASCII) percent-escaped; the clients send what they are given, so a split path such as
// "/a b" goes out as "/a%20b".
std::string escapedTarget(const std::string &target);

// Where an endpoint text has blanks (white space, line ends): none, at its start or end, or
// only inside it. The runtime takes a text with a space inside for a list of endpoints and
// would send to its first part, so a text with blanks anywhere is no endpoint to send to.
enum class Blanks { None, Around, Inside };
Blanks blanksIn(const char *text);

// A host as written, with or without the brackets of an IPv6 literal: the host without them,
// and whether it is an IPv6 literal (in brackets, or bare with a colon). written is false for
// an opening bracket without its closing one; bare is then the text as it stands.
struct HostText {
    std::string_view bare;
    bool ipv6 = false;
    bool written = true;
};
HostText hostText(std::string_view host);
// The host as it stands in an authority: an IPv6 literal in brackets ("[::1]").
std::string bracketedHost(std::string_view host);
// The host without the brackets of an IPv6 literal ("::1"), as a resolver takes it.
std::string bareHost(std::string_view host);

// A proxy as a setting names it ("http://user:pw@host:port/", "host:port", "[::1]:3128"): the
// scheme, the user part and anything after the authority left out. host is as written (an IPv6
// literal keeps its brackets); port is 0 when the text names none.
struct ProxyAuthority {
    std::string host;
    std::uint16_t port = 0;
    // "host:port", or the host alone when the text names no port.
    std::string text() const;
};
ProxyAuthority proxyAuthority(std::string_view setting);

// "host:port" as it stands in a URL, a CONNECT target or a Host header: an IPv6 literal in
// brackets ("[::1]:8080"), whether the host came with its brackets or without them.
std::string authority(const std::string &host, int port);
// The same, with ":port" left out when it is the scheme's default (80, or 443 for https).
std::string authorityOmittingDefault(const std::string &host, int port, int scheme);

} // namespace zel::transport
