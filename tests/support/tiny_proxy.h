// A second real forward proxy for tests: tinyproxy on 127.0.0.1 with its own configuration in a
// temporary folder, Basic proxy authentication (BasicAuth), plain HTTP forwarding and CONNECT
// tunnels to any port. It stops in the destructor and by itself after a time limit.
#pragma once

#include "external_process.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zeltest {

struct TinyProxyOptions {
    std::string user = "zeluser";
    std::string password = "zel-secret";
    int maxSeconds = 300;
};

// Whether the tinyproxy program is installed.
bool tinyProxyInstalled();

class TinyProxy {
public:
    explicit TinyProxy(TinyProxyOptions options = {}); // throws when tinyproxy does not start
    ~TinyProxy();
    TinyProxy(const TinyProxy &) = delete;
    TinyProxy &operator=(const TinyProxy &) = delete;

    uint16_t port() const { return port_; }
    const std::string &user() const { return options_.user; }
    const std::string &password() const { return options_.password; }
    std::string url() const; // "http://127.0.0.1:<port>"
    // The log file: one "Request (file descriptor N): <request line>" line per request read,
    // whether its credentials are admitted or not.
    std::string logPath() const { return dir_ + "/tinyproxy.log"; }
    std::string log() const;

private:
    TinyProxyOptions options_;
    std::string dir_;
    uint16_t port_ = 0;
    std::unique_ptr<ExternalProcess> process_;
};

} // namespace zeltest
