// The SessionManager family. SessionManagerDestroy is the shared destroy
// entry point (see share_memory_exports.cpp), aliased in the export table.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "api/export_guard.h"
#include "api/exported_handles.h"
#include "api/last_error.h"
#include "manager/dest_liveness.h"
#include "sessionlink/sessionlink.h"

using sessionlink::ExportedSession;
using sessionlink::ExportedSessionManager;
using sessionlink::Fail;
using sessionlink::GuardExport;
using sessionlink::Pinned;
using sessionlink::RefusedHandle;
using sessionlink::Succeed;

namespace {

using Manager = Pinned<ExportedSessionManager>;

// The code for a Start that refused, from the step that refused it: a live
// manager's ring makes its name in use (kAlreadyExists), so no look at
// liveness afterwards is needed, which another process could change.
int StartFailure(const sessionlink::SessionManager::StartResult& result) {
    using Refusal = sessionlink::SessionManager::StartResult::Refusal;
    switch (result.refusal) {
        case Refusal::kAlreadyStarted:
            return SESSIONLINK_E_ALREADY_STARTED;
        case Refusal::kRanOnce:
            return SESSIONLINK_E_SYSTEM;
        case Refusal::kNone:
        case Refusal::kRefused:
            break;
    }
    return sessionlink::CodeForStatus(result.why, SESSIONLINK_E_SYSTEM);
}

// Copies the whole 8-byte fields of a size-first struct (a 4-byte size and
// a reserved word, then the fields from offset 8) that fit within the size
// the caller set, and says in its size how many bytes that was: a caller
// built against an older, shorter struct gets the fields it knows, and no
// byte beyond is touched.
template <typename Stats>
void CopySizeFirst(Stats& all, Stats* out) {
    constexpr size_t kFirstField = 8;
    const size_t fields = (std::min<size_t>(out->size, sizeof all) - kFirstField) / 8;
    const size_t filled = kFirstField + fields * 8;
    all.size = static_cast<unsigned int>(filled);
    all.reserved = 0;
    std::memcpy(out, &all, filled);
}

}  // namespace

extern "C" {

void* SESSIONLINK_CALL SessionManagerCreate(void) {
    return GuardExport<void*>(nullptr, []() -> void* {
        auto* manager = new ExportedSessionManager;
        if (!manager->Constructed()) {
            delete manager;
            return Fail<void*>(SESSIONLINK_E_RESOURCES, nullptr);
        }
        return Succeed(manager->ToHandle());
    });
}

bool SESSIONLINK_CALL SessionManagerStart(void* handle, const char* name) {
    Manager manager(handle);
    if (!manager) return Fail(RefusedHandle(handle), false);
    return GuardExport(false, [&] {
        const sessionlink::SessionManager::StartResult started = manager->Start(name);
        if (started) return Succeed(true);
        return Fail(StartFailure(started), false);
    });
}

bool SESSIONLINK_CALL SessionManagerStop(void* handle) {
    Manager manager(handle);
    if (!manager) return Fail(RefusedHandle(handle), false);
    return GuardExport(false, [&] {
        return manager->Stop() ? Succeed(true) : Fail(SESSIONLINK_E_NOT_STARTED, false);
    });
}

int SESSIONLINK_CALL SessionManagerWaitForEnd(void* handle) {
    Manager manager(handle);
    if (!manager) return Fail(RefusedHandle(handle), 0);
    return GuardExport(0, [&] { return Succeed(manager->WaitForEnd()); });
}

bool SESSIONLINK_CALL SessionManagerInitSession(void* handle, void* session, const char* name) {
    Manager manager(handle);
    if (!manager) return Fail(RefusedHandle(handle), false);
    // A null or foreign session handle: the manager refuses a null session.
    Pinned<ExportedSession> registered(session);
    return GuardExport(false, [&] {
        using Refusal = sessionlink::SessionManager::Registration::Refusal;
        switch (manager->InitSession(registered.Get(), name).refusal) {
            case Refusal::kNone:
                return Succeed(true);
            case Refusal::kNoSession:
                return Fail(RefusedHandle(session), false);
            case Refusal::kNoName:
                return Fail(SESSIONLINK_E_INVALID_ARGUMENT, false);
            case Refusal::kNotStarted:
                return Fail(SESSIONLINK_E_NOT_STARTED, false);
            case Refusal::kNameInUse:
                break;
        }
        return Fail(SESSIONLINK_E_NAME_IN_USE, false);
    });
}

void* SESSIONLINK_CALL SessionManagerGetSession(void* handle, const char* name) {
    Manager manager(handle);
    if (!manager) return Fail<void*>(RefusedHandle(handle), nullptr);
    if (name == nullptr) return Fail<void*>(SESSIONLINK_E_INVALID_ARGUMENT, nullptr);
    return GuardExport<void*>(nullptr, [&] {
        void* found = ExportedSession::HandleOf(
            static_cast<sessionlink::HandledSession*>(manager->GetSession(name)));
        if (found != nullptr) return Succeed(found);
        return Fail<void*>(
            manager->Started() ? SESSIONLINK_E_NO_SUCH_OBJECT : SESSIONLINK_E_NOT_STARTED, nullptr);
    });
}

bool SESSIONLINK_CALL SessionManagerCheckDestActive(void* handle, const char* name) {
    if (!Manager(handle)) return Fail(RefusedHandle(handle), false);
    if (name == nullptr) return Fail(SESSIONLINK_E_INVALID_ARGUMENT, false);
    return GuardExport(false, [&] {
        switch (sessionlink::ProbeDest(name)) {
            case sessionlink::platform::Liveness::kAlive:
                return Succeed(true);
            // The probe could not look: no answer either way.
            case sessionlink::platform::Liveness::kCannotTell:
                return Fail(SESSIONLINK_E_RESOURCES, false);
            case sessionlink::platform::Liveness::kGone:
                break;
        }
        return Fail(SESSIONLINK_E_NO_SUCH_OBJECT, false);
    });
}

int SESSIONLINK_CALL SessionManagerDispatch(void* handle, int timeoutMs) {
    Manager manager(handle);
    if (!manager) return Fail(RefusedHandle(handle), -1);
    if (!manager->OnOwnerThread()) return Fail(SESSIONLINK_E_WRONG_THREAD, -1);
    if (!manager->Started()) return Fail(SESSIONLINK_E_NOT_STARTED, -1);
    // Nothing escapes into a C caller: an allocation failure while the drain
    // runs ends the call as a refusal. The handlers' own calls leave their
    // codes; the drain's result replaces them. After a handler destroyed the
    // manager nothing of it is read here.
    return GuardExport(-1, [&] {
        const int handed = manager->Dispatch(timeoutMs);
        return handed < 0 ? Fail(SESSIONLINK_E_NOT_STARTED, handed) : Succeed(handed);
    });
}

int SESSIONLINK_CALL SessionManagerGetDispatchFd(void* handle) {
    Manager manager(handle);
    if (!manager) return Fail(RefusedHandle(handle), -1);
    const int fd = manager->DispatchFd();
    return fd < 0 ? Fail(SESSIONLINK_E_NOT_SUPPORTED, fd) : Succeed(fd);
}

bool SESSIONLINK_CALL SessionManagerFlush(void* handle, int timeoutMs) {
    Manager manager(handle);
    if (!manager) return Fail(RefusedHandle(handle), false);
    using Result = sessionlink::SessionManager::FlushResult;
    switch (manager->Flush(timeoutMs)) {
        case Result::kFlushed:
            return Succeed(true);
        case Result::kTimedOut:
            return Fail(SESSIONLINK_E_TIMED_OUT, false);
        case Result::kStopped:
            break;
    }
    return Fail(SESSIONLINK_E_NOT_STARTED, false);
}

bool SESSIONLINK_CALL SessionManagerGetStats(void* handle, SessionManagerStats* stats) {
    Manager manager(handle);
    if (!manager) return Fail(RefusedHandle(handle), false);
    constexpr size_t kFirstCounter = offsetof(SessionManagerStats, posted);
    if (stats == nullptr || stats->size < kFirstCounter + sizeof(stats->posted))
        return Fail(SESSIONLINK_E_INVALID_ARGUMENT, false);
    const sessionlink::ManagerCounters& c = manager->Counters();
    // Filled in full here, then copied as far as the caller's struct goes:
    // no byte beyond its size is touched.
    SessionManagerStats all{};
    all.posted = c.posted.Get();
    all.postRefused = c.postRefused.Get();
    all.written = c.written.Get() + c.writtenAtPost.Get();
    all.droppedRingFull = c.droppedRingFull.Get();
    all.droppedDestGone = c.droppedDestGone.Get();
    all.droppedLockTimeout = c.droppedLockTimeout.Get();
    all.droppedTooLarge = c.droppedTooLarge.Get();
    all.droppedCannotTell = c.droppedCannotTell.Get();
    all.droppedOther = c.droppedOther.Get();
    all.discardedOutgoing = c.discardedOutgoing.Get();
    all.noticesRaised = c.noticesRaised.Get();
    all.recordsRead = c.recordsRead.Get();
    all.handed = c.handed.Get();
    all.droppedNoHandler = c.droppedNoHandler.Get();
    all.droppedAtIncomingCap = c.droppedAtIncomingCap.Get();
    all.discardedIncoming = c.discardedIncoming.Get();
    all.corruptRecords = c.corruptRecords.Get();
    all.waitsTimedOut = c.waitsTimedOut.Get();
    all.waitsRefused = c.waitsRefused.Get();
    const sessionlink::SharePacketQueue::Fill ring = manager->OwnRingFill();
    all.ringRecords = ring.records;
    all.ringBytesUsed = ring.bytesUsed;
    all.ringCapacity = ring.capacity;
    all.waitingForOwner = manager->WaitingForOwner();
    CopySizeFirst(all, stats);
    return Succeed(true);
}

bool SESSIONLINK_CALL SessionManagerGetDestStats(void* handle, const char* destName,
                                                 SessionManagerDestStats* stats) {
    Manager manager(handle);
    if (!manager) return Fail(RefusedHandle(handle), false);
    if (destName == nullptr || stats == nullptr || stats->size < 16)
        return Fail(SESSIONLINK_E_INVALID_ARGUMENT, false);
    sessionlink::DestStatsTable::Counts counts;
    sessionlink::SharePacketQueue::Fill ring;
    if (!manager->DestStats(destName, &counts, &ring))
        return Fail(SESSIONLINK_E_NO_SUCH_OBJECT, false);
    using T = sessionlink::DestStatsTable;
    SessionManagerDestStats all{};
    all.written = counts.of[T::kWritten];
    all.droppedRingFull = counts.of[T::kRingFull];
    all.gone = counts.of[T::kGone];
    all.lockTimedOut = counts.of[T::kLockTimedOut];
    all.tooLarge = counts.of[T::kTooLarge];
    all.cannotTell = counts.of[T::kCannotTell];
    all.other = counts.of[T::kOther];
    all.waitsTimedOut = counts.of[T::kWaitTimedOut];
    all.lastOutcome = counts.last;
    all.lastOutcomeAgeMs = counts.lastMs;
    all.ringCapacity = ring.capacity;
    all.ringRecords = ring.records;
    all.ringBytesUsed = ring.bytesUsed;
    CopySizeFirst(all, stats);
    return Succeed(true);
}

}  // extern "C"
