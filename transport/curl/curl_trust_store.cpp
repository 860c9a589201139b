// The trust store shared by every TLS context of the process. libcurl parses its anchors for
// every multi handle, and each session has its own: with the system's store that is most of an
// HTTPS context's cost. Here the anchors are parsed once per file into a store that no one
// changes afterwards; libcurl is told to load none (no file, no folder) and each new TLS
// context is handed the shared store instead of its empty one, with a reference of its own.
// The store is built as libcurl builds it: the anchors file, libcurl's default folder looked up
// on demand, the same verification flags, so that verification is exactly as strict.
//
// The TLS library's functions come from the table the TLS probe uses too.
#include "transport/curl/curl_trust_store.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "transport/curl/curl_tls_library.h"

namespace zel::transport::curl {

namespace {

using Clock = std::chrono::steady_clock;

// How often a store's files are looked at again, and the longest a store is kept unchanged
// (libcurl keeps its own cached store as long).
constexpr auto kCheckEvery = std::chrono::seconds(2);
constexpr auto kMostAge = std::chrono::hours(24);
// Stores kept at once (a program uses one anchors file; tests make many).
constexpr std::size_t kMostStores = 8;

// libcurl's own defaults, which it would load when told nothing.
struct Defaults {
    std::string file, path;
    bool known = false;
};

const Defaults &curlDefaults() {
    static const Defaults d = [] {
        Defaults r;
        CURL *probe = curl_easy_init();
        if (!probe)
            return r;
        char *file = nullptr, *path = nullptr;
        curl_easy_getinfo(probe, CURLINFO_CAINFO, &file);
        curl_easy_getinfo(probe, CURLINFO_CAPATH, &path);
        r.file = file ? file : "";
        r.path = path ? path : "";
        curl_easy_cleanup(probe);
        r.known = true;
        return r;
    }();
    return d;
}

// What says that a file or folder changed (all zero when it does not exist).
struct Stamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{}, changed{};
    bool operator==(const Stamp &o) const {
        return device == o.device && inode == o.inode && size == o.size &&
               modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
               changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
    }
};

Stamp stampOf(const std::string &path) {
    Stamp s;
    struct stat st;
    if (!path.empty() && stat(path.c_str(), &st) == 0) {
        s.device = st.st_dev;
        s.inode = st.st_ino;
        s.size = st.st_size;
        s.modified = st.st_mtim;
        s.changed = st.st_ctim;
    }
    return s;
}

struct Loaded {
    std::string file;
    Stamp fileStamp, pathStamp;
    TrustStore store;
    Clock::time_point loadedAt, checkedAt;
};

// The anchors file and folder loaded as libcurl loads them; null when either fails to load.
TrustStore load(const TlsLibrary &lib, const std::string &file, const std::string &folder) {
    X509_STORE *store = lib.newStore();
    if (!store)
        return nullptr;
    TrustStore owned(store, lib.freeStore);
    if (!file.empty() && lib.loadFile(store, file.c_str()) != 1)
        return nullptr;
    if (!folder.empty() && lib.loadPath(store, folder.c_str()) != 1)
        return nullptr;
    if (lib.setFlags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN) != 1)
        return nullptr;
    // A certificate caches its decoded extensions at first use, and two handshakes that both
    // find the cache empty write it at once (the TLS library checks it without holding the
    // certificate's lock). Filled here, before any handshake can see the store, the cache is
    // only read afterwards.
    const OPENSSL_STACK *objects = reinterpret_cast<const OPENSSL_STACK *>(lib.storeObjects(store));
    for (int i = 0, n = objects ? lib.stackCount(objects) : 0; i < n; ++i)
        if (X509 *cert =
                lib.objectCertificate(static_cast<const X509_OBJECT *>(lib.stackValue(objects, i))))
            lib.checkPurpose(cert, -1, 0);
    return owned;
}

} // namespace

TrustStore sharedTrustStore(const std::string &anchorsFile) {
    const TlsLibrary &lib = tlsLibrary();
    if (!lib.storeUsable)
        return nullptr;
    const Defaults &defaults = curlDefaults();
    if (!defaults.known)
        return nullptr;
    const std::string &file = anchorsFile.empty() ? defaults.file : anchorsFile;
    // Never destroyed: the TLS library may be gone when static objects are.
    static std::mutex *mutex = new std::mutex;
    static auto *stores = new std::vector<Loaded>;
    std::lock_guard<std::mutex> lock(*mutex);
    const Clock::time_point now = Clock::now();
    auto it = stores->begin();
    while (it != stores->end() && it->file != file)
        ++it;
    if (it != stores->end() && now - it->loadedAt < kMostAge) {
        if (now - it->checkedAt < kCheckEvery)
            return it->store;
        if (stampOf(file) == it->fileStamp && stampOf(defaults.path) == it->pathStamp) {
            it->checkedAt = now;
            return it->store;
        }
    }
    if (it != stores->end())
        stores->erase(it);
    Loaded fresh;
    fresh.file = file;
    fresh.fileStamp = stampOf(file);
    fresh.pathStamp = stampOf(defaults.path);
    fresh.store = load(lib, file, defaults.path);
    if (!fresh.store)
        return nullptr;
    fresh.loadedAt = fresh.checkedAt = now;
    if (stores->size() >= kMostStores)
        stores->erase(stores->begin()); // the oldest
    stores->push_back(fresh);
    return fresh.store;
}

void useTrustStore(void *tlsContext, const TrustStore &store) {
    const TlsLibrary &lib = tlsLibrary();
    if (!store || lib.upRef(store.get()) != 1)
        return;
    lib.setStore(static_cast<SSL_CTX *>(tlsContext), store.get());
}

} // namespace zel::transport::curl
