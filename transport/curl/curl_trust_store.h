// The trust anchors every TLS connection of the process verifies against, parsed once and
// shared: the system's trust store (or a client's anchors file) is thousands of certificates,
// and libcurl would parse it again for every context. The shared store is immutable once
// loaded; it is loaded again when its file or folder changes, and after a day in any case.
#pragma once

#include <memory>
#include <string>

struct x509_store_st;

namespace zel::transport::curl {

using TrustStore = std::shared_ptr<x509_store_st>;

// The store of anchorsFile (empty: libcurl's default file) and libcurl's default folder,
// loaded when no current one is known. Null when it cannot be shared (libcurl runs on another
// TLS library, or loading failed): libcurl then loads the anchors itself, as it would, and
// fails as it would.
TrustStore sharedTrustStore(const std::string &anchorsFile);

// Hands store to a TLS context of libcurl's (an SSL_CTX) in place of its own empty one.
void useTrustStore(void *tlsContext, const TrustStore &store);

} // namespace zel::transport::curl
