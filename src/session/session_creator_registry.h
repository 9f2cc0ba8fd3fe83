#pragma once

#include <map>
#include <string>

#include "platform/thread_annotations.h"
#include "platform/thread_mutex.h"
#include "sessionlink/sessionlink.h"

namespace sessionlink {

// The process-wide record of session creators by name. One creator per name,
// kept until the library unloads; the library never looks inside a creator.
class SessionCreatorRegistry {
  public:
    virtual ~SessionCreatorRegistry() = default;

    // The process-wide instance, made on first use and destroyed when the
    // library unloads. Throws if it cannot be made; the next call tries again.
    static SessionCreatorRegistry& Instance();

    // False when name is null or already has a creator (which it keeps).
    bool RegisterCreator(const char* name, const tagSessionCreatorNode& creator);
    // The creator under name, for tests; false when there is none.
    bool Find(const std::string& name, tagSessionCreatorNode* creator) const;

    // The process-wide instance's lock, taken before fork() and let go after
    // it in parent and child (see platform/fork_guard.h). Outside the
    // thread-safety analysis: the lock is held from one to the other, and
    // only when the instance could be made.
    static void LockForFork() SL_NO_THREAD_SAFETY_ANALYSIS;
    static void UnlockAfterFork() SL_NO_THREAD_SAFETY_ANALYSIS;

  private:
    // Callers are expected to register from one thread at a time; the lock
    // makes an accidental overlap harmless instead of undefined.
    mutable platform::ThreadMutex lock;
    std::map<std::string, tagSessionCreatorNode> creators SL_GUARDED_BY(lock);
};

}  // namespace sessionlink
