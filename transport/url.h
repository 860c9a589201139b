// The one URL splitter of the transport, shared by every client (and the tests' scripted
// client), so that all of them split an endpoint by the same rules.
#pragma once

#include <cstdint>
#include <string>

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

} // namespace zel::transport
