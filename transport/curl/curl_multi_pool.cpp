// The process's idle multi handles, behind a lock: a session takes one when it opens and gives
// it back when it closes, so that a program that opens a context per call makes no socket pair
// per context. No more are kept than sessions were open at once, up to a few.
#include "transport/curl/curl_multi_pool.h"

#include <mutex>
#include <vector>

namespace zel::transport::curl {

namespace {

constexpr std::size_t kMostKept = 16;

struct Pool {
    std::mutex mutex;
    std::vector<CURLM *> idle;
};

// Never destroyed: a session closed during the process's exit still gives its handle back.
Pool &pool() {
    static Pool *p = new Pool;
    return *p;
}

} // namespace

CURLM *takeMultiHandle() {
    Pool &p = pool();
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        if (!p.idle.empty()) {
            CURLM *multi = p.idle.back();
            p.idle.pop_back();
            return multi;
        }
    }
    return curl_multi_init();
}

void giveBackMultiHandle(CURLM *multi) {
    if (!multi)
        return;
    Pool &p = pool();
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        if (p.idle.size() < kMostKept) {
            try {
                p.idle.push_back(multi);
                return;
            } catch (const std::bad_alloc &) {
            }
        }
    }
    curl_multi_cleanup(multi);
}

} // namespace zel::transport::curl
