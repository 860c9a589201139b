#include "soap/memory_account.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "stdsoap2.h"

namespace {

constexpr const char kAccountId[] = "zel-memory-account";
constexpr std::uint64_t kMiB = 1024 * 1024;

// Each block carries its size ahead of it, so that giving it back gives back what it took, and
// whether an account was charged for it (blocks taken before the account existed were not).
union BlockHead {
    struct {
        std::size_t size;
        std::size_t charged;
    } h;
    std::max_align_t align;
};

struct Account {
    std::uint64_t budget = 0;
    bool lifted = false;
    std::uint64_t blocks = 0; // runtime blocks held, heads included
    std::uint64_t values = 0; // value bytes charged since the operation began
    std::uint64_t highWater = 0;
    zel::account::Shortage shortage = zel::account::Shortage::None;
    std::uint64_t held = 0;  // at the shortage
    std::uint64_t asked = 0; // what was refused
    bool hasDeadline = false;
    std::chrono::steady_clock::time_point deadline{};
    std::uint32_t seconds = 0;
    // Open addressing over the runtime's id entries; capacity a power of two, or 0.
    struct soap_ilist **ids = nullptr;
    std::size_t idCapacity = 0;
    std::size_t idCount = 0;

    std::uint64_t used() const { return blocks + values; }
    void mark() {
        if (used() > highWater)
            highWater = used();
    }
};

Account *accountOf(const struct soap *soap) {
    if (soap == nullptr)
        return nullptr;
    for (const struct soap_plugin *p = soap->plugins; p != nullptr; p = p->next)
        if (p->id == kAccountId)
            return static_cast<Account *>(p->data);
    return nullptr;
}

// A refusal when `bytes` more would pass the budget.
bool refuses(Account *account, std::uint64_t bytes) {
    if (account->budget == 0 || account->lifted)
        return false;
    if (bytes <= account->budget && account->used() <= account->budget - bytes)
        return false;
    if (account->shortage == zel::account::Shortage::None) {
        account->shortage = zel::account::Shortage::Budget;
        account->held = account->used();
        account->asked = bytes;
    }
    return true;
}

void dropIndex(struct soap *soap, Account *account) {
    if (account->ids != nullptr)
        SOAP_FREE(soap, account->ids);
    account->ids = nullptr;
    account->idCapacity = 0;
    account->idCount = 0;
}

void deleteAccount(struct soap *soap, struct soap_plugin *plugin) {
    auto *account = static_cast<Account *>(plugin->data);
    if (account != nullptr) {
        // The index's block is given back while the account can still take it back.
        dropIndex(soap, account);
        delete account;
    }
    // The runtime gives back the plug-in record after this, with the record still listed.
    plugin->data = nullptr;
}

int copyAccount(struct soap *soap, struct soap_plugin *dst, struct soap_plugin *src) {
    const auto *from = static_cast<const Account *>(src->data);
    auto *account = new (std::nothrow) Account;
    if (account == nullptr)
        return soap->error = SOAP_EOM;
    if (from != nullptr)
        account->budget = from->budget;
    dst->data = account;
    return SOAP_OK;
}

int initAccount(struct soap *soap, struct soap_plugin *plugin, void *) {
    auto *account = new (std::nothrow) Account;
    if (account == nullptr)
        return SOAP_EOM;
    plugin->id = kAccountId;
    plugin->data = account;
    plugin->fcopy = copyAccount;
    plugin->fdelete = deleteAccount;
    return SOAP_OK;
}

std::string sizeText(std::uint64_t bytes) {
    if (bytes != 0 && bytes % kMiB == 0)
        return std::to_string(bytes / kMiB) + " MiB";
    return std::to_string(bytes) + " bytes";
}

// FNV-1a.
std::size_t idHash(const char *id) {
    std::uint64_t h = 14695981039346656037ULL;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(id); *p != 0; ++p)
        h = (h ^ *p) * 1099511628211ULL;
    return static_cast<std::size_t>(h ^ (h >> 32));
}

void place(struct soap_ilist **table, std::size_t capacity, struct soap_ilist *entry) {
    std::size_t i = idHash(entry->id) & (capacity - 1);
    while (table[i] != nullptr)
        i = (i + 1) & (capacity - 1);
    table[i] = entry;
}

// The index of a small answer is cleared in place; a larger one is given back with the message.
constexpr std::size_t kKeptIdCapacity = 64;

} // namespace

void *zel_soap_malloc(struct soap *soap, size_t size) {
    if (size > static_cast<std::size_t>(-1) - sizeof(BlockHead))
        return nullptr;
    Account *account = accountOf(soap);
    const std::size_t total = size + sizeof(BlockHead);
    if (account != nullptr && refuses(account, total))
        return nullptr;
    auto *head = static_cast<BlockHead *>(std::malloc(total));
    if (head == nullptr) {
        if (account != nullptr && account->shortage == zel::account::Shortage::None) {
            account->shortage = zel::account::Shortage::System;
            account->held = account->used();
            account->asked = total;
        }
        return nullptr;
    }
    head->h.size = total;
    head->h.charged = account != nullptr ? 1 : 0;
    if (account != nullptr) {
        account->blocks += total;
        account->mark();
    }
    return head + 1;
}

void *zel_soap_realloc(struct soap *soap, void *block, size_t size) {
    if (block == nullptr)
        return zel_soap_malloc(soap, size);
    if (size > static_cast<std::size_t>(-1) - sizeof(BlockHead))
        return nullptr;
    BlockHead *head = static_cast<BlockHead *>(block) - 1;
    const std::size_t total = size + sizeof(BlockHead);
    const std::size_t before = head->h.size;
    Account *account = head->h.charged != 0 ? accountOf(soap) : nullptr;
    if (account != nullptr && total > before && refuses(account, total - before))
        return nullptr;
    auto *moved = static_cast<BlockHead *>(std::realloc(head, total));
    if (moved == nullptr) {
        if (account != nullptr && account->shortage == zel::account::Shortage::None) {
            account->shortage = zel::account::Shortage::System;
            account->held = account->used();
            account->asked = total > before ? total - before : 0;
        }
        return nullptr;
    }
    moved->h.size = total;
    if (account != nullptr) {
        account->blocks -= before <= account->blocks ? before : account->blocks;
        account->blocks += total;
        account->mark();
    }
    return moved + 1;
}

void zel_soap_free(struct soap *soap, void *block) {
    if (block == nullptr)
        return;
    BlockHead *head = static_cast<BlockHead *>(block) - 1;
    if (head->h.charged != 0) {
        if (Account *account = accountOf(soap))
            account->blocks -= head->h.size <= account->blocks ? head->h.size : account->blocks;
    }
    std::free(head);
}

void zel_soap_forget_ids(struct soap *soap) {
    Account *account = accountOf(soap);
    if (account == nullptr || account->idCount == 0)
        return;
    if (account->idCapacity > kKeptIdCapacity) {
        dropIndex(soap, account);
        return;
    }
    std::memset(account->ids, 0, account->idCapacity * sizeof(*account->ids));
    account->idCount = 0;
}

namespace zel::account {

int attach(struct soap *soap) {
    if (accountOf(soap) != nullptr)
        return SOAP_OK;
    return soap_register_plugin_arg(soap, initAccount, nullptr);
}

void setBudget(struct soap *soap, std::uint64_t bytes) {
    if (Account *account = accountOf(soap))
        account->budget = bytes;
}

void lift(struct soap *soap) {
    if (Account *account = accountOf(soap))
        account->lifted = true;
}

void beginOperation(struct soap *soap) {
    if (Account *account = accountOf(soap)) {
        account->values = 0;
        account->lifted = false;
        account->shortage = Shortage::None;
        account->held = 0;
        account->asked = 0;
        account->hasDeadline = false;
        account->highWater = account->used();
    }
}

bool charge(struct soap *soap, std::uint64_t bytes) {
    Account *account = accountOf(soap);
    if (account == nullptr)
        return true;
    if (refuses(account, bytes))
        return false;
    account->values += bytes;
    account->mark();
    return true;
}

void setDeadline(struct soap *soap, std::chrono::steady_clock::time_point deadline,
                 std::uint32_t seconds) {
    if (Account *account = accountOf(soap)) {
        account->hasDeadline = true;
        account->deadline = deadline;
        account->seconds = seconds;
    }
}

void clearDeadline(struct soap *soap) {
    if (Account *account = accountOf(soap))
        account->hasDeadline = false;
}

bool pastDeadline(struct soap *soap) {
    Account *account = accountOf(soap);
    if (account == nullptr || !account->hasDeadline ||
        std::chrono::steady_clock::now() < account->deadline)
        return false;
    account->shortage = Shortage::Time;
    account->lifted = true;
    return true;
}

void noteSystemShortage(struct soap *soap, std::uint64_t bytes) {
    Account *account = accountOf(soap);
    if (account != nullptr && account->shortage == Shortage::None) {
        account->shortage = Shortage::System;
        account->held = account->used();
        account->asked = bytes;
    }
}

Shortage shortage(const struct soap *soap) {
    const Account *account = accountOf(soap);
    return account != nullptr ? account->shortage : Shortage::None;
}

std::string shortageText(const struct soap *soap) {
    const Account *account = accountOf(soap);
    if (account == nullptr)
        return {};
    switch (account->shortage) {
    case Shortage::None:
        return {};
    case Shortage::Budget:
        return "Reading the answer needed more than the budget of " + sizeText(account->budget) +
               " on the memory of one operation (twice MaxAnswerSize plus 16 MiB): " +
               std::to_string(account->held) + " bytes were held and " +
               std::to_string(account->asked) + " more were asked for";
    case Shortage::System:
        return {};
    case Shortage::Time:
        return "Resolving the answer's references went past the bound of " +
               std::to_string(account->seconds) + " s on one operation (OperationTimeout)";
    }
    return {};
}

Figures figures(const struct soap *soap) {
    Figures out;
    if (const Account *account = accountOf(soap)) {
        out.budget = account->budget;
        out.used = account->used();
        out.values = account->values;
        out.highWater = account->highWater;
        const bool system = account->shortage == Shortage::System;
        out.heldAtShortage = system ? account->held : account->used();
        out.askedAtShortage = system ? account->asked : 0;
    }
    return out;
}

struct soap_ilist *findId(struct soap *soap, const char *id, bool &indexed) {
    Account *account = accountOf(soap);
    indexed = account != nullptr;
    if (account == nullptr || account->idCount == 0)
        return nullptr;
    std::size_t i = idHash(id) & (account->idCapacity - 1);
    for (struct soap_ilist *entry; (entry = account->ids[i]) != nullptr;
         i = (i + 1) & (account->idCapacity - 1))
        if (std::strcmp(entry->id, id) == 0)
            return entry;
    return nullptr;
}

bool indexId(struct soap *soap, struct soap_ilist *entry) {
    Account *account = accountOf(soap);
    if (account == nullptr)
        return true;
    // Grown at half full, to twice the size.
    if (2 * (account->idCount + 1) > account->idCapacity) {
        const std::size_t capacity = account->idCapacity == 0 ? 16 : 2 * account->idCapacity;
        if (capacity > static_cast<std::size_t>(-1) / 2 / sizeof(struct soap_ilist *))
            return false;
        auto **table = static_cast<struct soap_ilist **>(
            SOAP_MALLOC(soap, capacity * sizeof(struct soap_ilist *)));
        if (table == nullptr)
            return false;
        std::memset(table, 0, capacity * sizeof(*table));
        for (std::size_t i = 0; i < account->idCapacity; ++i)
            if (account->ids[i] != nullptr)
                place(table, capacity, account->ids[i]);
        if (account->ids != nullptr)
            SOAP_FREE(soap, account->ids);
        account->ids = table;
        account->idCapacity = capacity;
    }
    place(account->ids, account->idCapacity, entry);
    ++account->idCount;
    return true;
}

} // namespace zel::account
