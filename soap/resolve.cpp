// The runtime's id table lookups and its resolution of references after the last element of an
// answer, in time linear in the answer (the runtime's own functions of these names are renamed by
// patch-runtime.cmake). Every copy that resolution makes is charged to the memory account before
// it is made, and the operation's deadline is checked while it runs.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "soap/memory_account.h"
#include "soapH.h"

// The runtime's bucket lists (SOAP_IDHASH buckets), kept for walking all entries.
extern "C" {
struct soap_ilist *soap_lookup_buckets(struct soap *soap, const char *id);
struct soap_ilist *soap_enter_buckets(struct soap *soap, const char *id, int t, size_t n);
}

namespace {

// The bytes beyond its own size that a copy of a value of the binding takes: the text of a
// string, or of the string a request or response structure holds.
std::uint64_t heldBytes(int type, const void *value) {
    switch (type) {
    case SOAP_TYPE_std__string:
        return static_cast<const std::string *>(value)->size();
    case SOAP_TYPE_zel2__zelRequestResponse:
        return static_cast<const zel2__zelRequestResponse *>(value)->responseData.size();
    case SOAP_TYPE_zel2__zelActivateRequestResponse:
        return static_cast<const zel2__zelActivateRequestResponse *>(value)->responseData.size();
    case SOAP_TYPE_zel2__zelReturnRequestResponse:
        return static_cast<const zel2__zelReturnRequestResponse *>(value)->responseData.size();
    case SOAP_TYPE_zel2__zelRepairRequestResponse:
        return static_cast<const zel2__zelRepairRequestResponse *>(value)->responseData.size();
    case SOAP_TYPE_zel2__zelReceiveDataRequestResponse:
        return static_cast<const zel2__zelReceiveDataRequestResponse *>(value)->responseData.size();
    case SOAP_TYPE_zel2__zelRequest:
        return static_cast<const zel2__zelRequest *>(value)->requestData.size();
    case SOAP_TYPE_zel2__zelActivateRequest:
        return static_cast<const zel2__zelActivateRequest *>(value)->requestData.size();
    case SOAP_TYPE_zel2__zelReturnRequest:
        return static_cast<const zel2__zelReturnRequest *>(value)->requestData.size();
    case SOAP_TYPE_zel2__zelRepairRequest:
        return static_cast<const zel2__zelRepairRequest *>(value)->requestData.size();
    default:
        return 0;
    }
}

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

std::uint64_t saturatingMultiply(std::uint64_t a, std::uint64_t b) {
    return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

// Working arrays of the resolution, taken from the runtime's account.
template <typename T> struct AccountAllocator {
    using value_type = T;
    struct soap *soap;
    explicit AccountAllocator(struct soap *s) : soap(s) {}
    template <typename U> AccountAllocator(const AccountAllocator<U> &o) : soap(o.soap) {}
    T *allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T))
            throw std::bad_alloc();
        void *p = SOAP_MALLOC(soap, n * sizeof(T));
        if (p == nullptr)
            throw std::bad_alloc();
        return static_cast<T *>(p);
    }
    void deallocate(T *p, std::size_t) { SOAP_FREE(soap, p); }
    template <typename U> bool operator==(const AccountAllocator<U> &o) const {
        return soap == o.soap;
    }
    template <typename U> bool operator!=(const AccountAllocator<U> &o) const {
        return soap != o.soap;
    }
};

template <typename T> using Array = std::vector<T, AccountAllocator<T>>;

// A place that a pending copy of an id's value will write to.
struct Target {
    const char *at;
    std::size_t owner; // index into the entries that have pending copies
};

enum : unsigned char { kWaiting, kOnPath, kResolved, kBlocked };

// How many entries are resolved between two looks at the clock.
constexpr std::size_t kDeadlineStride = 1024;

// The first pass: pointers (links and pointer-level insertions) of every defined id are set.
int resolveLinks(struct soap *soap) {
    for (int i = 0; i < SOAP_IDHASH; i++) {
        for (struct soap_ilist *ip = soap->iht[i]; ip != nullptr; ip = ip->next) {
            if (ip->ptr != nullptr) {
                struct soap_flist *fp, **fpp = &ip->flist;
                if (ip->spine != nullptr)
                    ip->spine[0] = ip->ptr;
                void **q = static_cast<void **>(ip->link);
                ip->link = nullptr;
                while (q != nullptr) {
                    void *p = *q;
                    *q = ip->ptr;
                    q = static_cast<void **>(p);
                }
                while ((fp = *fpp) != nullptr) {
                    if (fp->level > 0 && fp->finsert != nullptr) {
                        if (ip->spine != nullptr && fp->level <= SOAP_MAXPTRS) {
                            fp->finsert(soap, ip->type, fp->type, fp->ptr, fp->index,
                                        &ip->spine[fp->level - 1], &ip->smart);
                        } else if (fp->level == 1) {
                            fp->finsert(soap, ip->type, fp->type, fp->ptr, fp->index, &ip->ptr,
                                        &ip->smart);
                        } else if (fp->level <= SOAP_MAXPTRS) {
                            ip->spine = static_cast<void **>(
                                soap_malloc(soap, SOAP_MAXPTRS * sizeof(void *)));
                            if (ip->spine == nullptr)
                                return soap->error = SOAP_EOM;
                            ip->spine[0] = ip->ptr;
                            for (int k = 1; k < SOAP_MAXPTRS; k++)
                                ip->spine[k] = &ip->spine[k - 1];
                            fp->finsert(soap, ip->type, fp->type, fp->ptr, fp->index,
                                        &ip->spine[fp->level - 1], &ip->smart);
                        }
                        *fpp = fp->next;
                        SOAP_FREE(soap, fp);
                    } else {
                        fpp = &fp->next;
                    }
                }
            } else if (*ip->id == '#') {
                std::strncpy(soap->id, ip->id + 1, sizeof(soap->id) - 1);
                soap->id[sizeof(soap->id) - 1] = '\0';
                return soap->error = SOAP_MISSING_ID;
            }
        }
    }
    return SOAP_OK;
}

// Copies one id's value to every place that refers to it, once its own value is complete; the
// copies are charged first, all together.
int copyValue(struct soap *soap, struct soap_ilist *ip) {
    std::uint64_t copies = 0;
    for (void **q = static_cast<void **>(ip->copy); q != nullptr; q = static_cast<void **>(*q))
        ++copies;
    for (const struct soap_flist *fp = ip->flist; fp != nullptr; fp = fp->next)
        if (fp->level == 0)
            ++copies;
    const std::uint64_t each = saturatingAdd(ip->size, heldBytes(ip->type, ip->ptr));
    if (!zel::account::charge(soap, saturatingMultiply(copies, each)))
        return soap->error = SOAP_EOM;
    if (ip->copy != nullptr) {
        void **q = static_cast<void **>(ip->copy);
        ip->copy = nullptr;
        do {
            void *p = *q;
            (void)soap_memcpy(static_cast<void *>(q), ip->size, ip->ptr, ip->size);
            q = static_cast<void **>(p);
        } while (q != nullptr);
    }
    struct soap_flist *fp;
    while ((fp = ip->flist) != nullptr) {
        if (fp->level == 0) {
            if (fp->finsert != nullptr) {
                fp->finsert(soap, ip->type, fp->type, fp->ptr, fp->index, ip->ptr, &ip->smart);
                if (soap->error != SOAP_OK)
                    return soap->error;
            } else {
                (void)soap_memcpy(fp->ptr, ip->size, ip->ptr, ip->size);
            }
        }
        ip->flist = fp->next;
        SOAP_FREE(soap, fp);
    }
    return SOAP_OK;
}

// The second pass: the values are copied in an order in which each id's value is complete before
// it is copied (no pending copy writes into it), found by one walk over the dependencies instead
// of passes over the whole table until nothing changes. An id whose value depends on itself, or
// on an id that is never defined, stays unresolved, as before.
int resolveCopies(struct soap *soap) {
    AccountAllocator<char> alloc(soap);
    Array<struct soap_ilist *> pending(alloc);
    Array<Target> targets(alloc);
    for (int i = 0; i < SOAP_IDHASH; i++) {
        for (struct soap_ilist *ip = soap->iht[i]; ip != nullptr; ip = ip->next) {
            if (ip->copy == nullptr && ip->flist == nullptr)
                continue;
            const std::size_t owner = pending.size();
            pending.push_back(ip);
            for (void **q = static_cast<void **>(ip->copy); q != nullptr;
                 q = static_cast<void **>(*q))
                targets.push_back({reinterpret_cast<const char *>(q), owner});
            for (const struct soap_flist *fp = ip->flist; fp != nullptr; fp = fp->next)
                if (fp->type == ip->type)
                    targets.push_back({static_cast<const char *>(fp->ptr), owner});
        }
    }
    if (pending.empty())
        return SOAP_OK;
    std::sort(targets.begin(), targets.end(), [](const Target &a, const Target &b) {
        return std::less<const char *>()(a.at, b.at);
    });
    const auto firstAt = [&targets](const char *at) {
        return static_cast<std::size_t>(std::lower_bound(targets.begin(), targets.end(), at,
                                                         [](const Target &t, const char *a) {
                                                             return std::less<const char *>()(t.at,
                                                                                              a);
                                                         }) -
                                        targets.begin());
    };

    Array<unsigned char> state(pending.size(), kWaiting, AccountAllocator<unsigned char>(soap));
    Array<std::size_t> cursor(pending.size(), 0, AccountAllocator<std::size_t>(soap));
    Array<std::size_t> end(pending.size(), 0, AccountAllocator<std::size_t>(soap));
    Array<std::size_t> path(alloc);
    std::size_t done = 0;
    for (std::size_t root = 0; root < pending.size(); ++root) {
        if (state[root] != kWaiting)
            continue;
        path.push_back(root);
        while (!path.empty()) {
            const std::size_t n = path.back();
            struct soap_ilist *ip = pending[n];
            if (state[n] == kWaiting) {
                if (ip->ptr == nullptr) {
                    state[n] = kBlocked;
                    path.pop_back();
                    continue;
                }
                state[n] = kOnPath;
                const char *from = static_cast<const char *>(ip->ptr);
                cursor[n] = firstAt(from);
                end[n] = firstAt(from + ip->size);
            }
            // The next id that still has to write into this one's value.
            bool descended = false;
            while (cursor[n] < end[n]) {
                const std::size_t owner = targets[cursor[n]].owner;
                if (state[owner] == kResolved) {
                    ++cursor[n];
                    continue;
                }
                if (state[owner] == kWaiting) {
                    path.push_back(owner);
                    descended = true;
                    break;
                }
                // On the path (a cycle, itself included) or blocked: this one cannot complete.
                state[n] = kBlocked;
                cursor[n] = end[n];
            }
            if (descended)
                continue;
            path.pop_back();
            if (state[n] == kBlocked)
                continue;
            if (copyValue(soap, ip) != SOAP_OK)
                return soap->error;
            state[n] = kResolved;
            if (++done % kDeadlineStride == 0 && zel::account::pastDeadline(soap))
                return soap->error = SOAP_EOF;
        }
    }
    for (std::size_t n = 0; n < pending.size(); ++n)
        if (state[n] == kBlocked && *pending[n]->id == '#')
            return soap_id_nullify(soap, pending[n]->id);
    return SOAP_OK;
}

} // namespace

SOAP_FMAC1 struct soap_ilist *SOAP_FMAC2 soap_lookup(struct soap *soap, const char *id) {
    bool indexed = false;
    struct soap_ilist *entry = zel::account::findId(soap, id, indexed);
    return indexed ? entry : soap_lookup_buckets(soap, id);
}

SOAP_FMAC1 struct soap_ilist *SOAP_FMAC2 soap_enter(struct soap *soap, const char *id, int t,
                                                    size_t n) {
    struct soap_ilist *entry = soap_enter_buckets(soap, id, t, n);
    if (entry != nullptr && !zel::account::indexId(soap, entry)) {
        // Listed in its bucket (given back with the table) but not findable: the message fails.
        soap->error = SOAP_EOM;
        return nullptr;
    }
    return entry;
}

SOAP_FMAC1 int SOAP_FMAC2 soap_resolve(struct soap *soap) {
    if (resolveLinks(soap) != SOAP_OK)
        return soap->error;
    try {
        return resolveCopies(soap);
    } catch (const std::bad_alloc &) {
        if (zel::account::shortage(soap) == zel::account::Shortage::None)
            zel::account::noteSystemShortage(soap, 0);
        return soap->error = SOAP_EOM;
    }
}

int zel_soap_charge(struct soap *soap, size_t bytes) {
    return zel::account::charge(soap, bytes) ? 1 : 0;
}

void zel_soap_no_memory(struct soap *soap, size_t bytes) {
    zel::account::noteSystemShortage(soap, bytes);
}
