#include "session/session_creator_registry.h"

#include "platform/fork_guard.h"
#include "platform/thread_mutex_lock.h"

namespace sessionlink {

SessionCreatorRegistry& SessionCreatorRegistry::Instance() {
    // A function-local static is built on first use, built again on the next
    // call if its construction threw, and destroyed at unload.
    static SessionCreatorRegistry registry;
    return registry;
}

namespace {

// The instance LockForFork holds, for the handlers after the fork; set and
// cleared by the holder of its lock only.
SessionCreatorRegistry* gHeldForFork = nullptr;

}  // namespace

void SessionCreatorRegistry::LockForFork() {
    // Through Instance(): a fork while another thread makes the instance
    // waits until it is made, so that the child never meets it half-made.
    try {
        SessionCreatorRegistry& registry = Instance();
        registry.lock.Lock();
        gHeldForFork = &registry;
    } catch (...) {
        // Out of memory making it: nothing to hold, and the child makes it.
    }
}

void SessionCreatorRegistry::UnlockAfterFork() {
    // Cleared before the unlock: the next holder may set it at once.
    SessionCreatorRegistry* held = gHeldForFork;
    gHeldForFork = nullptr;
    if (held != nullptr) held->lock.Unlock();
}

namespace {

[[maybe_unused]] const bool forkHandlersSet = platform::AtFork(
    platform::ForkOrder::kCreatorRegistry, &SessionCreatorRegistry::LockForFork,
    &SessionCreatorRegistry::UnlockAfterFork, &SessionCreatorRegistry::UnlockAfterFork);

}  // namespace

bool SessionCreatorRegistry::RegisterCreator(const char* name,
                                             const tagSessionCreatorNode& creator) {
    if (name == nullptr) return false;
    platform::ThreadMutexLock guard(lock);
    return creators.emplace(name, creator).second;
}

bool SessionCreatorRegistry::Find(const std::string& name, tagSessionCreatorNode* creator) const {
    platform::ThreadMutexLock guard(lock);
    auto it = creators.find(name);
    if (it == creators.end()) return false;
    *creator = it->second;
    return true;
}

}  // namespace sessionlink
