// A real forward proxy for tests: squid on 127.0.0.1 with its own
// configuration in a temporary folder, proxy authentication with Debian's
// helpers (Basic against an htpasswd-style file with basic_ncsa_auth, Digest
// against a password file with digest_file_auth, NTLM with ntlm_fake_auth),
// plain HTTP forwarding and CONNECT tunnels, no caching. It stops in the
// destructor and by itself after a time limit.
#pragma once

#include "external_process.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zeltest {

enum class ProxyAuthScheme { Basic, Digest, Ntlm };

struct ForwardProxyOptions {
    std::string user = "zeluser";
    std::string password = "zel-secret";
    bool requireAuth = true;
    // The schemes the proxy offers, in this order in its 407. NTLM's helper takes every
    // password; the proxy then admits only `user`.
    std::vector<ProxyAuthScheme> schemes = {ProxyAuthScheme::Basic};
    int maxSeconds = 300;
    // The loopback address the proxy listens on ("127.0.0.1" or "::1").
    std::string address = "127.0.0.1";
};

// The scheme's name as a 407 offers it ("Basic", "Digest", "NTLM").
const char *proxyAuthSchemeName(ProxyAuthScheme scheme);
// Whether Debian's helper of the scheme is installed.
bool proxyAuthHelperInstalled(ProxyAuthScheme scheme);

class ForwardProxy {
public:
    explicit ForwardProxy(ForwardProxyOptions options = {}); // throws when squid does not start
    ~ForwardProxy();
    ForwardProxy(const ForwardProxy &) = delete;
    ForwardProxy &operator=(const ForwardProxy &) = delete;

    uint16_t port() const { return port_; }
    const std::string &user() const { return options_.user; }
    const std::string &password() const { return options_.password; }
    // "http://127.0.0.1:<port>" ("http://[::1]:<port>")
    std::string url() const;
    // The lines of squid's access log so far, one per request it handled
    // (connections that sent no request left out).
    std::vector<std::string> accessLog() const;
    // The file accessLog() reads (for a program that reads it itself).
    std::string accessLogPath() const { return dir_ + "/access.log"; }
    std::string log() const;

private:
    ForwardProxyOptions options_;
    std::string dir_;
    uint16_t port_ = 0;
    std::unique_ptr<ExternalProcess> process_;
};

} // namespace zeltest
