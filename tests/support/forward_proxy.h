// A real forward proxy for tests: squid on 127.0.0.1 with its own
// configuration in a temporary folder, Basic authentication against an
// htpasswd-style file (basic_ncsa_auth), plain HTTP forwarding and CONNECT
// tunnels, no caching. It stops in the destructor and by itself after a time
// limit.
#pragma once

#include "external_process.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zeltest {

struct ForwardProxyOptions {
    std::string user = "zeluser";
    std::string password = "zel-secret";
    bool requireAuth = true;
    int maxSeconds = 300;
};

class ForwardProxy {
public:
    explicit ForwardProxy(ForwardProxyOptions options = {}); // throws when squid does not start
    ~ForwardProxy();
    ForwardProxy(const ForwardProxy &) = delete;
    ForwardProxy &operator=(const ForwardProxy &) = delete;

    uint16_t port() const { return port_; }
    const std::string &user() const { return options_.user; }
    const std::string &password() const { return options_.password; }
    // "http://127.0.0.1:<port>"
    std::string url() const;
    // The lines of squid's access log so far, one per request it handled
    // (connections that sent no request left out).
    std::vector<std::string> accessLog() const;
    std::string log() const;

private:
    ForwardProxyOptions options_;
    std::string dir_;
    uint16_t port_ = 0;
    std::unique_ptr<ExternalProcess> process_;
};

} // namespace zeltest
