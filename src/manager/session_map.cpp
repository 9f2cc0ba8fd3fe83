/*
 * Maps names to session pointers under sessionLock, with one reference held per entry from
 * Register to Clear. Lookups return the bare pointer and add no reference.
 */
#include "manager/session_map.h"

#include <algorithm>
#include <thread>

#include "platform/thread.h"
#include "session/session.h"

namespace sessionlink {

SessionMap::Registered SessionMap::Register(Session* session, const std::string& name,
                                            SessionManager* manager,
                                            const std::atomic<bool>& started) {
    Locked lock(sessionLock);
    if (!started.load(std::memory_order_acquire)) return Registered::kNotStarted;
    if (sessions.count(name) != 0 || session->Registered()) return Registered::kNameInUse;
    auto inserted = sessions.emplace(name, session).first;
    try {
        // The entry goes in first: if emplace throws, the session is still unmarked; if this
        // throws, erasing the entry is enough, as no reference is taken yet.
        session->MarkRegistered(manager, name);
    } catch (...) {
        sessions.erase(inserted);
        throw;
    }
    session->AddRef();  // the map's reference, released by Clear
    return Registered::kYes;
}

// Once the lock is dropped, a Clear on another thread may release the map's reference to the
// session returned.
Session* SessionMap::Find(const char* name) {
    Locked lock(sessionLock);
    auto it = sessions.find(name);
    return it == sessions.end() ? nullptr : it->second;
}

Session* SessionMap::FindLocked(const std::string& name) const {
    auto it = sessions.find(name);
    return it == sessions.end() ? nullptr : it->second;
}

void SessionMap::Clear() {
    Locked lock(sessionLock);
    for (auto& entry : sessions) {
        Session* session = entry.second;
        if (session == nullptr) continue;
        // Must come before Release, which may drop the last reference.
        if (session->Registered()) session->MarkUnregistered();
        session->Release();
    }
    sessions.clear();
}

uint32_t SessionMap::Names(size_t most, std::vector<std::string>& out) {
    Locked lock(sessionLock);
    // With 5 sessions and most 2, out[0] and out[1] are written and 5 is returned.
    const size_t listed = std::min(sessions.size(), most);
    if (out.size() < listed) out.resize(listed);
    size_t i = 0;
    for (const auto& entry : sessions) {
        if (i == listed) break;
        out[i++].assign(entry.first);
    }
    return static_cast<uint32_t>(sessions.size());
}

void SessionMap::WaitForHandlers() const {
    // Acquire pairs with the release in HandlerEnds, so a finished handler's writes are visible
    // once zero is read.
    for (uint32_t spins = 0; handlersRunning.load(std::memory_order_acquire) != 0; ++spins) {
        if (spins < 64)
            std::this_thread::yield();
        else
            platform::Thread::Sleep(1);
    }
}

}  // namespace sessionlink
