// A real TLS front end for tests: stunnel on 127.0.0.1, ending TLS with a
// given certificate and passing the plain bytes to a loopback backend (the
// loopback server fixture or the local activation service). One TLS
// connection is one backend connection, so the backend's connection count and
// recorded requests are those of the TLS client.
#pragma once

#include "external_process.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace zeltest {

struct TlsServerOptions {
    // When set, the server asks for a client certificate signed by this CA and
    // refuses the handshake without one.
    std::string requireClientCa;
    int maxSeconds = 300;
    // The loopback address ("127.0.0.1" or "::1") and port (0: a free one) TLS is accepted on.
    std::string address = "127.0.0.1";
    uint16_t port = 0;
    // The loopback address of the backend.
    std::string backendAddress = "127.0.0.1";
};

class TlsServer {
public:
    // Throws std::runtime_error when stunnel does not come up.
    TlsServer(const std::string &certFile, const std::string &keyFile, uint16_t backendPort,
              TlsServerOptions options = {});
    ~TlsServer();
    TlsServer(const TlsServer &) = delete;
    TlsServer &operator=(const TlsServer &) = delete;

    uint16_t port() const { return port_; }
    // "https://<host>:<port><path>"; the host defaults to the address accepted on ("[::1]").
    std::string url(const std::string &path = "/", const std::string &host = "") const;
    std::string log() const;
    // TCP connections accepted so far (from stunnel's log; the readiness
    // probe of the constructor is one of them).
    size_t connectionCount() const;

private:
    std::string dir_;
    std::string address_;
    uint16_t port_ = 0;
    std::unique_ptr<ExternalProcess> process_;
};

} // namespace zeltest
