// Named peers outside the test process, started on demand: stunnel with each certificate of
// the test CA in front of a recording origin, HTTPS origins that answer 401 or 407, an HTTPS
// server that redirects to plain HTTP, squid and tinyproxy with Basic credentials. The
// contract suite starts what a case asks for on Linux; zel-wine-peers starts them all for the
// Windows suite and lists them. Every peer stops with the set, and by itself after its time
// limit.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zeltest {

class ForwardProxy;
class LoopbackServer;
class TestCa;
class TinyProxy;
class TlsServer;

class PeerSet {
public:
    explicit PeerSet(int maxSeconds = 300);
    ~PeerSet();
    PeerSet(const PeerSet &) = delete;
    PeerSet &operator=(const PeerSet &) = delete;

    // Every peer that port() starts, and every server whose requests recorded() gives.
    static const std::vector<std::string> &peerNames();
    static const std::vector<std::string> &recorderNames();
    // The port of the named peer, started (with what it needs) at the first call; throws
    // std::runtime_error for an unknown name or a peer that does not start.
    uint16_t port(const std::string &name);
    // "proxy_user", "proxy_password", "tinyproxy_user", "tinyproxy_password", "ca_file".
    std::string value(const std::string &key);
    // The exact bytes of the requests a recording server received, in order (none before the
    // server was started).
    std::vector<std::string> recorded(const std::string &recorder);
    // The port of a recording server, started at the first call.
    uint16_t recorderPort(const std::string &recorder);
    // The log file of a proxy ("proxy": squid's access log, "tinyproxy": its log).
    std::string proxyLogPath(const std::string &proxy);
    const TestCa &ca();

private:
    LoopbackServer &recorder(const std::string &name);
    TlsServer &tls(const std::string &name);

    int maxSeconds_;
    std::recursive_mutex mutex_;
    std::unique_ptr<TestCa> ca_;
    std::map<std::string, std::unique_ptr<LoopbackServer>> recorders_;
    std::map<std::string, std::unique_ptr<TlsServer>> tls_;
    std::unique_ptr<ForwardProxy> squid_;
    std::unique_ptr<TinyProxy> tinyproxy_;
};

} // namespace zeltest
