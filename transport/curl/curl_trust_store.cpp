// The trust store shared by every TLS context of the process. libcurl parses its anchors for
// every multi handle, and each session has its own: with the system's store that is most of an
// HTTPS context's cost. Here the anchors are parsed once per file into a store that no one
// changes afterwards; libcurl is told to load none (no file, no folder) and each new TLS
// context is handed the shared store instead of its empty one, with a reference of its own.
// The store is built as libcurl builds it: the anchors file, libcurl's default folder looked up
// on demand, the same verification flags, so that verification is exactly as strict.
//
// The TLS library is looked up at run time, as the TLS probe does.
#include "transport/curl/curl_trust_store.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

namespace zel::transport::curl {

namespace {

using Clock = std::chrono::steady_clock;

// How often a store's files are looked at again, and the longest a store is kept unchanged
// (libcurl keeps its own cached store as long).
constexpr auto kCheckEvery = std::chrono::seconds(2);
constexpr auto kMostAge = std::chrono::hours(24);
// Stores kept at once (a program uses one anchors file; tests make many).
constexpr std::size_t kMostStores = 8;

struct TlsLibrary {
    decltype(&X509_STORE_new) newStore = nullptr;
    decltype(&X509_STORE_free) freeStore = nullptr;
    decltype(&X509_STORE_up_ref) upRef = nullptr;
    decltype(&X509_STORE_load_file) loadFile = nullptr;
    decltype(&X509_STORE_load_path) loadPath = nullptr;
    decltype(&X509_STORE_set_flags) setFlags = nullptr;
    decltype(&SSL_CTX_set_cert_store) setStore = nullptr;
    // libcurl's own defaults, which it would load when told nothing.
    std::string defaultFile, defaultPath;
    bool usable = false;
};

template <class F> void find(F &f, const char *name) {
    f = reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
}

const TlsLibrary &tlsLibrary() {
    static const TlsLibrary lib = [] {
        TlsLibrary l;
        const curl_version_info_data *v = curl_version_info(CURLVERSION_NOW);
        if (!v || !v->ssl_version || std::strncmp(v->ssl_version, "OpenSSL/", 8) != 0)
            return l;
        find(l.newStore, "X509_STORE_new");
        find(l.freeStore, "X509_STORE_free");
        find(l.upRef, "X509_STORE_up_ref");
        find(l.loadFile, "X509_STORE_load_file");
        find(l.loadPath, "X509_STORE_load_path");
        find(l.setFlags, "X509_STORE_set_flags");
        find(l.setStore, "SSL_CTX_set_cert_store");
        CURL *probe = curl_easy_init();
        if (!probe)
            return l;
        char *file = nullptr, *path = nullptr;
        curl_easy_getinfo(probe, CURLINFO_CAINFO, &file);
        curl_easy_getinfo(probe, CURLINFO_CAPATH, &path);
        l.defaultFile = file ? file : "";
        l.defaultPath = path ? path : "";
        curl_easy_cleanup(probe);
        l.usable = l.newStore && l.freeStore && l.upRef && l.loadFile && l.loadPath && l.setFlags &&
                   l.setStore;
        return l;
    }();
    return lib;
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
TrustStore load(const TlsLibrary &lib, const std::string &file) {
    X509_STORE *store = lib.newStore();
    if (!store)
        return nullptr;
    TrustStore owned(store, lib.freeStore);
    if (!file.empty() && lib.loadFile(store, file.c_str()) != 1)
        return nullptr;
    if (!lib.defaultPath.empty() && lib.loadPath(store, lib.defaultPath.c_str()) != 1)
        return nullptr;
    if (lib.setFlags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN) != 1)
        return nullptr;
    return owned;
}

} // namespace

TrustStore sharedTrustStore(const std::string &anchorsFile) {
    const TlsLibrary &lib = tlsLibrary();
    if (!lib.usable)
        return nullptr;
    const std::string &file = anchorsFile.empty() ? lib.defaultFile : anchorsFile;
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
        if (stampOf(file) == it->fileStamp && stampOf(lib.defaultPath) == it->pathStamp) {
            it->checkedAt = now;
            return it->store;
        }
    }
    if (it != stores->end())
        stores->erase(it);
    Loaded fresh;
    fresh.file = file;
    fresh.fileStamp = stampOf(file);
    fresh.pathStamp = stampOf(lib.defaultPath);
    fresh.store = load(lib, file);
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
