/*
 * Keeps the live objects in a set under one mutex and their tree in parent and child links. A
 * handle is looked up by its address alone, so a stale one is never dereferenced.
 */
#include "transport/handle_table.h"

#include <algorithm>

namespace zel::transport {

void HandleTable::add(ClientObject *o) {
    std::lock_guard<std::mutex> lock(mutex_);
    live_.insert(o);
    if (o->parent != nullptr)
        o->parent->children.push_back(o);
}

ClientObject *HandleTable::find(Handle handle) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = live_.find(static_cast<const ClientObject *>(handle));
    return it == live_.end() ? nullptr : const_cast<ClientObject *>(*it);
}

void HandleTable::close(ClientObject *o, const std::function<void(ClientObject *)> &release) {
    // Each nested call takes its object out of o->children, which is what ends this loop.
    while (!o->children.empty())
        close(o->children.back(), release);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        live_.erase(o);
        if (o->parent != nullptr) {
            auto &siblings = o->parent->children;
            siblings.erase(std::remove(siblings.begin(), siblings.end(), o), siblings.end());
        }
    }
    // Runs after the lock is given up, so release may call back into the table without a deadlock.
    release(o);
}

std::vector<ClientObject *> HandleTable::sessions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<ClientObject *> out;
    for (const ClientObject *o : live_)
        if (o->kind == Kind::Session)
            out.push_back(const_cast<ClientObject *>(o));
    return out;
}

} // namespace zel::transport
