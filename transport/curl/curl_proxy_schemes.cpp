// The process's memory of proxy authentication schemes: a small table behind a lock, shared by
// every client and thread. It holds no credential, only which scheme a proxy asked for.
#include "transport/curl/curl_proxy_schemes.h"

#include <curl/curl.h>

#include <cctype>
#include <map>
#include <mutex>

#include "transport/client.h"
#include "transport/curl/curl_objects.h"
#include "transport/url.h"

namespace zel::transport::curl {

namespace {

// Proxies remembered at once; a program talks to one or a few.
constexpr std::size_t kMostProxies = 64;

struct Memory {
    std::mutex mutex;
    std::map<std::string, unsigned long> schemes;
};

// Never destroyed, so that a client closed during the process's exit still finds it.
Memory &memory() {
    static Memory *m = new Memory;
    return *m;
}

} // namespace

std::string proxyKey(const Session &s) {
    if (s.accessType != inet::kOpenTypeProxy)
        return {};
    ProxyAuthority proxy = proxyAuthority(s.proxy);
    for (char &c : proxy.host)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // curl's proxy port when none is named.
    if (proxy.port == 0)
        proxy.port = 1080;
    return proxy.text();
}

unsigned long knownProxyScheme(const std::string &key) {
    if (key.empty())
        return 0;
    Memory &m = memory();
    std::lock_guard<std::mutex> lock(m.mutex);
    const auto it = m.schemes.find(key);
    return it == m.schemes.end() ? 0 : it->second;
}

void rememberProxyScheme(const std::string &key, unsigned long scheme) {
    if (key.empty() || scheme == 0)
        return;
    Memory &m = memory();
    std::lock_guard<std::mutex> lock(m.mutex);
    if (!(scheme & (CURLAUTH_DIGEST | CURLAUTH_NTLM))) {
        m.schemes.erase(key);
        return;
    }
    if (m.schemes.size() >= kMostProxies && m.schemes.count(key) == 0)
        m.schemes.erase(m.schemes.begin());
    m.schemes[key] = scheme;
}

} // namespace zel::transport::curl
