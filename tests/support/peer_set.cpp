/*
 * Builds a set of named test peers lazily and keeps each one for later calls. A request for a
 * port, value or log path leads to port(), tls(), recorder() or ca(), which return an existing
 * object or create it together with whatever it depends on. A TLS peer, for example, first gets
 * the certificate folder and its backend recorder. These calls share one recursive mutex, so they
 * can nest while the maps and pointers stay consistent.
 */
#include "peer_set.h"

#include "forward_proxy.h"
#include "loopback_server.h"
#include "test_ca.h"
#include "tiny_proxy.h"
#include "tls_server.h"

#include <stdexcept>

namespace zeltest {

namespace {

std::string soapAnswer(const std::string &data) {
    return httpResponse(200, soap11Envelope("<zel2:zelRequestResponse><responseData>" + data +
                                            "</responseData></zel2:zelRequestResponse>"));
}

// The TLS peers: certificate and the recording server behind it.
struct TlsPeer {
    const char *name;
    // A pointer to a TestCa getter, so the table can name a certificate before any TestCa exists;
    // tls() applies it to ca().
    const CertificateFiles &(TestCa::*files)() const;
    const char *backend;
};

// Seven of these peers share the recorder "origin", so recorded("origin") mixes the requests that
// came through all of them. Each backend must be a name that recorder() knows.
const TlsPeer kTlsPeers[] = {
    {"tls_good", &TestCa::valid, "origin"},
    {"tls_expired", &TestCa::expired, "origin"},
    {"tls_not_yet_valid", &TestCa::notYetValid, "origin"},
    {"tls_wrong_host", &TestCa::wrongHost, "origin"},
    // A server of its own for a test that accepts the wrong host (a client may keep the
    // accepted connection and reuse it later without checking again).
    {"tls_wrong_host_accepted", &TestCa::wrongHost, "origin"},
    {"tls_unknown_ca", &TestCa::unknownCa, "origin"},
    {"tls_self_signed", &TestCa::selfSigned, "origin"},
    {"tls_401", &TestCa::valid, "origin_401"},
    {"tls_407", &TestCa::valid, "origin_407"},
    {"tls_redirect_down", &TestCa::valid, "redirector"},
};

} // namespace

PeerSet::PeerSet(int maxSeconds) : maxSeconds_(maxSeconds) {}

// Defined here because the header only forward-declares the peer types, and unique_ptr needs them
// complete to delete them. Members are destroyed in reverse order of declaration: proxies first,
// then the TLS front ends, then their recorders, and the certificate folder last.
PeerSet::~PeerSet() = default;

const std::vector<std::string> &PeerSet::peerNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n;
        for (const TlsPeer &p : kTlsPeers)
            n.push_back(p.name);
        n.push_back("proxy");
        n.push_back("tinyproxy");
        return n;
    }();
    return names;
}

const std::vector<std::string> &PeerSet::recorderNames() {
    static const std::vector<std::string> names = {"origin", "origin_401", "origin_407",
                                                   "redirector", "plain"};
    return names;
}

const TestCa &PeerSet::ca() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!ca_)
        ca_ = std::make_unique<TestCa>();
    return *ca_;
}

LoopbackServer &PeerSet::recorder(const std::string &name) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // operator[] inserts an empty slot for a new name. References into a std::map survive later
    // insertions, so this one stays valid when the redirector case adds "plain" below.
    auto &server = recorders_[name];
    if (server)
        return *server;
    auto s = std::make_unique<LoopbackServer>(maxSeconds_);
    if (name == "origin" || name == "plain") {
        // The answer carries the server's name, "origin-ok" or "plain-ok", so a test can tell
        // which of the two replied.
        s->setDefault({soapAnswer(name + "-ok")});
    } else if (name == "origin_401") {
        s->setDefault({httpResponse(401, "who are you?", "text/plain",
                                    "WWW-Authenticate: Basic realm=\"origin\"")});
    } else if (name == "origin_407") {
        // An origin that asks for proxy credentials, as no origin should.
        s->setDefault({httpResponse(407, "credentials?", "text/plain",
                                    "Proxy-Authenticate: Basic realm=\"origin\"")});
    } else if (name == "redirector") {
        // The plain server has to run first, since its port is part of the Location header. The
        // nested call takes the mutex again on the same thread.
        const std::string plain = recorder("plain").url("/activation");
        s->setDefault({httpResponse(302, "", "", "Location: " + plain)});
    } else {
        // Drops the slot inserted above, so recorded() finds no entry for an unknown name instead
        // of a null pointer.
        recorders_.erase(name);
        throw std::runtime_error("no recording server named " + name);
    }
    server = std::move(s);
    return *server;
}

TlsServer &PeerSet::tls(const std::string &name) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto &server = tls_[name];
    if (server)
        return *server;
    for (const TlsPeer &p : kTlsPeers) {
        if (name != p.name)
            continue;
        const CertificateFiles &files = (ca().*p.files)();
        TlsServerOptions options;
        options.maxSeconds = maxSeconds_;
        server =
            std::make_unique<TlsServer>(files.cert, files.key, recorder(p.backend).port(), options);
        return *server;
    }
    tls_.erase(name);
    throw std::runtime_error("no TLS peer named " + name);
}

uint16_t PeerSet::port(const std::string &name) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (name == "proxy") {
        if (!squid_) {
            ForwardProxyOptions options;
            options.maxSeconds = maxSeconds_;
            squid_ = std::make_unique<ForwardProxy>(options);
        }
        return squid_->port();
    }
    if (name == "tinyproxy") {
        if (!tinyproxy_) {
            TinyProxyOptions options;
            options.maxSeconds = maxSeconds_;
            tinyproxy_ = std::make_unique<TinyProxy>(options);
        }
        return tinyproxy_->port();
    }
    // Any other name must be in the TLS table. A recorder name such as "origin" throws here; its
    // port comes from recorderPort().
    return tls(name).port();
}

std::string PeerSet::value(const std::string &key) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (key == "ca_file")
        return ca().caFile();
    if (key == "proxy_user" || key == "proxy_password") {
        // Called for its side effect: it starts the proxy, so squid_ is set when the next line
        // reads it.
        port("proxy");
        return key == "proxy_user" ? squid_->user() : squid_->password();
    }
    if (key == "tinyproxy_user" || key == "tinyproxy_password") {
        port("tinyproxy");
        return key == "tinyproxy_user" ? tinyproxy_->user() : tinyproxy_->password();
    }
    throw std::runtime_error("no peer value named " + key);
}

std::vector<std::string> PeerSet::recorded(const std::string &name) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Uses find() rather than recorder(), so asking for requests does not start a server. An
    // unknown name gives an empty list too.
    auto it = recorders_.find(name);
    return it == recorders_.end() ? std::vector<std::string>{} : it->second->requests();
}

uint16_t PeerSet::recorderPort(const std::string &name) {
    return recorder(name).port();
}

std::string PeerSet::proxyLogPath(const std::string &proxy) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    port(proxy);
    return proxy == "proxy" ? squid_->accessLogPath() : tinyproxy_->logPath();
}

} // namespace zeltest
