#pragma once

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "manager/locked.h"
#include "platform/thread_annotations.h"

namespace sessionlink {

class Session;
class SessionManager;

// The sessions registered with one manager, by name, each holding a
// reference the map releases at Clear; and the count of handler calls in
// progress, which a Stop on another thread waits to see at zero.
//
// sessionLock is the outermost lock but the manager's stateLock: the
// dispatch chooses a handler under it and calls the handler without it.
class SessionMap {
  public:
    SessionMap() = default;
    SessionMap(const SessionMap&) = delete;
    SessionMap& operator=(const SessionMap&) = delete;

    // Registers session under name for manager, unless started is false
    // (looked at under the lock: a Stop clears it before it clears the map)
    // or either is taken already (the session may be registered elsewhere).
    enum class Registered { kYes, kNotStarted, kNameInUse };
    Registered Register(Session* session, const std::string& name, SessionManager* manager,
                        const std::atomic<bool>& started) SL_EXCLUDES(sessionLock);
    Session* Find(const char* name) SL_EXCLUDES(sessionLock);
    // Unregisters every session and releases the map's references.
    void Clear() SL_EXCLUDES(sessionLock);

    // The names of at most `most` sessions, in the map's order, into the
    // first places of out (grown as need be, never shrunk, its strings
    // reused); returns how many sessions there are.
    uint32_t Names(size_t most, std::vector<std::string>& out) SL_EXCLUDES(sessionLock);

    // The dispatch's hold while it chooses a handler, and its look-up.
    ManagerLock& Lock() SL_RETURN_CAPABILITY(sessionLock) { return sessionLock; }
    Session* FindLocked(const std::string& name) const SL_REQUIRES(sessionLock);

    // A handler call begins (under Lock(), so that a Stop whose Clear comes
    // after it waits for the call) and ends.
    void HandlerBegins() SL_REQUIRES(sessionLock) {
        handlersRunning.fetch_add(1, std::memory_order_relaxed);
    }
    void HandlerEnds() { handlersRunning.fetch_sub(1, std::memory_order_release); }
    // Returns once no handler call is in progress. Not on the owner thread
    // (a handler's own call would wait for itself).
    void WaitForHandlers() const;

  private:
    ManagerLock sessionLock;
    std::map<std::string, Session*> sessions SL_GUARDED_BY(sessionLock);
    // Handler calls in progress on the owner thread.
    std::atomic<int> handlersRunning{0};
};

}  // namespace sessionlink
