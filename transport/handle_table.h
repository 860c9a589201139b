// The objects that a client hands out as handles (sessions, their connections, and the requests
// of those), and the table of the live ones: which handles are live and of which kind, what lies
// under each, and closing an object with everything under it. Every client keeps its objects in
// one of these; what a client does to free the platform's resources of one object is its own.
#pragma once

#include <functional>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "transport/client.h"

namespace zel::transport {

enum class Kind { Session, Connection, Request };

struct ClientObject {
    // parent: the session of a connection, the connection of a request; null for a session.
    ClientObject(Kind k, ClientObject *above) : kind(k), parent(above) {}
    virtual ~ClientObject() = default;
    ClientObject(const ClientObject &) = delete;
    ClientObject &operator=(const ClientObject &) = delete;

    const Kind kind;
    ClientObject *const parent;
    std::vector<ClientObject *> children; // in the order they were made
};

class HandleTable {
public:
    // Files o as live, under its parent.
    void add(ClientObject *o);
    // The live object of the handle, or null.
    ClientObject *find(Handle handle) const;
    template <class T> T *find(Handle handle, Kind kind) const {
        ClientObject *o = find(handle);
        return o != nullptr && o->kind == kind ? static_cast<T *>(o) : nullptr;
    }
    // Closes o and what lies under it, the last made first: release(x) frees the client's
    // resources of one object x and deletes it, after x's own children are gone and x has left
    // the table and its parent. Nothing is released twice.
    void close(ClientObject *o, const std::function<void(ClientObject *)> &release);
    // The live sessions, for a client that closes what the transport left open.
    std::vector<ClientObject *> sessions() const;
    // Runs f(o) under the table's lock when o is live; false when it is not. For a notice that
    // may come for an object that another thread is closing.
    template <class F> bool whileLive(const void *o, F &&f) const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = live_.find(static_cast<const ClientObject *>(o));
        if (it == live_.end())
            return false;
        f(const_cast<ClientObject *>(*it));
        return true;
    }

private:
    mutable std::mutex mutex_;
    std::unordered_set<const ClientObject *> live_;
};

} // namespace zel::transport
