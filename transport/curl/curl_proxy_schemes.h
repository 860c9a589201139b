// What the process knows of the proxies it has talked to: the authentication scheme each one
// asked for (Digest or NTLM), keyed by the proxy's host and port and never with a credential.
// A later session through the same proxy answers with that scheme from its first request,
// instead of sending Basic first and taking the 407 that names the scheme.
#pragma once

#include <string>

namespace zel::transport::curl {

struct Session;

// The host and port a session's proxy text names ("http://user@host:port/" gives
// "host:port"), lower-cased; empty when the session names no proxy of its own.
std::string proxyKey(const Session &s);

// The scheme the proxy asked for last (curl's mask of one), 0 when none is known.
unsigned long knownProxyScheme(const std::string &key);

// After a session learnt its proxy's scheme (its proxyAuth): Digest or NTLM is remembered for
// that proxy; Basic, which the proxy admitted or asked for, forgets what was known.
void rememberProxyScheme(const std::string &key, unsigned long scheme);

} // namespace zel::transport::curl
