#include "platform/liveness_probe.h"

#include <atomic>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/fork_guard.h"
#include "platform/posix/holder_keeper.h"
#include "platform/posix/namespace_dir.h"
#include "platform/posix/object_file.h"
#include "platform/posix/unload_hook.h"
#include "platform/thread_annotations.h"
#include "platform/thread_mutex.h"
#include "platform/thread_mutex_lock.h"

namespace sessionlink::platform {

using posix::ObjectFile;

namespace {

// The probe keeps, per name it found alive, a look at the object (its file
// open, its header page mapped; neither holds it). The common case, the
// object still alive, is then read from that page alone: the header is not
// retired and some slot carries the mark of a live process.
//
// Why that is the truth: a mark is set after its holder's lock is taken and
// cleared before it is let go, and the kernel clears it when the marking
// process dies, so a set mark means a live holder; and a file with a holder
// is never unlinked, so it is still the name's. Without a set mark (holders
// that got no slot, or a dead last holder) the probe asks the kernel: one
// lock test on the kept file, and when nobody holds it, a fresh look by name
// that also reclaims a dead object.
struct Entry {
    std::shared_ptr<ObjectFile> file;
    ObjectKind kind;
};

struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

constexpr size_t kMaxEntries = 64;

struct Cache {
    std::string dir;  // the namespace the entries belong to
    std::unordered_map<std::string, Entry, StringHash, std::equal_to<>> entries;
};

// Guards gCache. Never destroyed: threads that still run at exit may probe
// after ReleaseProbeCache.
ThreadMutex gCacheLock;
Cache* gCache SL_GUARDED_BY(gCacheLock)
    SL_PT_GUARDED_BY(gCacheLock) = nullptr;  // made on first use

// Held across fork(), so that the child's copy of the cache is whole. The
// looks in it stay valid there: they hold no object, and a look closed by
// the child leaves the parent's description alone (ObjectFile's creator).
void LockCacheForFork() SL_ACQUIRE(gCacheLock) {
    gCacheLock.Lock();
}
void UnlockCacheAfterFork() SL_RELEASE(gCacheLock) {
    gCacheLock.Unlock();
}
[[maybe_unused]] const bool forkHandlersSet =
    AtFork(ForkOrder::kProbeCache, &LockCacheForFork, &UnlockCacheAfterFork, &UnlockCacheAfterFork);

Cache& TheCache() SL_REQUIRES(gCacheLock) {
    if (gCache == nullptr) gCache = new Cache();
    return *gCache;
}

bool MarkedAlive(const ObjectFile& file) {
    const posix::ObjectHeader& h = file.Header();
    if (std::atomic_ref<uint32_t>(const_cast<uint32_t&>(h.state)).load(std::memory_order_acquire) !=
        posix::kStateLive) {
        return false;
    }
    for (const posix::HolderSlot& slot : h.slots) {
        if (posix::HolderKeeper::MarkedByLiveProcess(slot)) return true;
    }
    return false;
}

}  // namespace

Liveness ProbeLiveness(ObjectKind kind, const char* name) {
    if (name == nullptr || name[0] == '\0' || std::strlen(name) > kMaxNameLength) {
        return Liveness::kGone;
    }
    auto answer = [kind](ObjectKind found) {
        return found == kind ? Liveness::kAlive : Liveness::kGone;
    };
    std::string_view key(name);
    {
        ThreadMutexLock lock(gCacheLock);
        Cache& cache = TheCache();
        // getenv, not a system call: a test that points the process at another
        // namespace gets a fresh cache.
        const char* dir = std::getenv(posix::NamespaceDir::kPathVariable);
        std::string_view current = dir != nullptr ? dir : "";
        if (current != cache.dir) {
            cache.entries.clear();
            cache.dir = std::string(current);
        }
        auto it = cache.entries.find(key);
        if (it != cache.entries.end()) {
            const Entry& e = it->second;
            if (MarkedAlive(*e.file)) return answer(e.kind);
            // Holders without marks still hold the lock.
            uint32_t state =
                std::atomic_ref<uint32_t>(e.file->Header().state).load(std::memory_order_acquire);
            if (state == posix::kStateLive && e.file->HolderLockHeld()) return answer(e.kind);
            cache.entries.erase(it);
        }
    }
    // Kept whatever its kind, so that a clash is answered from the cache too.
    std::shared_ptr<ObjectFile> look;
    switch (ObjectFile::Peek(name, look)) {
        case Status::kOk:
            break;
        // No descriptor, no memory for the look, or a name that kept
        // changing under it: it could not look, which says nothing.
        case Status::kNoResources:
        case Status::kTimedOut:
            return Liveness::kCannotTell;
        default:
            return Liveness::kGone;  // nothing there, or nothing of ours
    }
    if (!look) return Liveness::kGone;
    ObjectKind found = look->Kind();
    ThreadMutexLock lock(gCacheLock);
    Cache& cache = TheCache();
    if (cache.entries.size() >= kMaxEntries) cache.entries.clear();
    cache.entries[std::string(key)] = Entry{std::move(look), found};
    return answer(found);
}

namespace posix {

void ReleaseProbeCache() {
    Cache* cache = nullptr;
    {
        ThreadMutexLock lock(gCacheLock);
        std::swap(cache, gCache);
    }
    delete cache;  // closes and unmaps every look; none of them holds its object
}

}  // namespace posix

}  // namespace sessionlink::platform
