// The memory account of a runtime context: what the SOAP runtime holds for one operation (every
// block it takes, and the values it copies while resolving an answer's references), refused past
// a budget; and the id index and the deadline that the reading of an answer uses.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

struct soap;
struct soap_ilist;

namespace zel::account {

// Why the reading of an answer was stopped.
enum class Shortage {
    None,
    Budget, // the budget refused a block or a copy
    System, // the system had no memory for it
    Time,   // the operation's deadline passed while the answer's references were resolved
};

struct Figures {
    std::uint64_t budget = 0;    // 0: none
    std::uint64_t used = 0;      // held now: runtime blocks plus the value bytes charged
    std::uint64_t values = 0;    // of which value bytes charged since the operation began
    std::uint64_t highWater = 0; // the most held since the operation began
    // When the system had no memory: what was held then and what was asked for (0: not known);
    // else what is held now and 0.
    std::uint64_t heldAtShortage = 0;
    std::uint64_t askedAtShortage = 0;
};

// Registers the account on a runtime context (a plug-in). Returns 0, or 20 (SOAP_EOM).
int attach(struct soap *soap);

// The most the runtime may hold for one operation (0: no budget).
void setBudget(struct soap *soap, std::uint64_t bytes);

// Starts an operation: the value bytes charged by the previous one are given back (its values
// must have been released), the shortage is cleared and the high-water mark restarts.
void beginOperation(struct soap *soap);

// The budget no longer refuses until the next operation begins: what records a failure is small.
void lift(struct soap *soap);

// Charges value bytes that the runtime makes outside its own blocks (the text of a read string,
// a copy made for a reference). False, with the shortage recorded, when the budget refuses.
bool charge(struct soap *soap, std::uint64_t bytes);

// The operation's deadline, checked while an answer's references are resolved.
void setDeadline(struct soap *soap, std::chrono::steady_clock::time_point deadline,
                 std::uint32_t seconds);
void clearDeadline(struct soap *soap);
// True, with the shortage recorded, when the deadline has passed.
bool pastDeadline(struct soap *soap);

// Records that the system had no memory for `bytes` (a failed allocation outside the account).
void noteSystemShortage(struct soap *soap, std::uint64_t bytes);

Shortage shortage(const struct soap *soap);
// The fault detail for a refusal by the budget or the deadline (empty for the others: a shortage
// of the system's memory is named by the transport, with where the exchange was).
std::string shortageText(const struct soap *soap);
Figures figures(const struct soap *soap);

// The id index: a hash table over the runtime's id entries that grows with them, so that
// looking up an id costs the same however many the answer holds. Null: the context has none.
struct soap_ilist *findId(struct soap *soap, const char *id, bool &indexed);
// Adds an entry just made; false when the index could not grow (the entry is then unknown to it).
bool indexId(struct soap *soap, struct soap_ilist *entry);

} // namespace zel::account
