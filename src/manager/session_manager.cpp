#include "manager/session_manager.h"

#include <memory>
#include <utility>

#include "manager/dest_liveness.h"
#include "manager/packet_lists.h"
#include "packet/recycling/packet_pool.h"
#include "queue/queue_names.h"

namespace sessionlink {

SessionManager::SessionManager() {
    dispatch.CreateWake(this, {&DrainFromLoop, &DestroyFromLoop});
}

SessionManager::~SessionManager() {
    // Workers first: once they are joined nothing else reads the window, the
    // lists or the queues, so the rest can go in any order.
    if (Started()) Stop();
    WaitForEnd();
    sessions.Clear();
    dispatch.Wakeup().Close();
    activeMutex.Close();
}

void SessionManager::Destroy() {
    // The caller gives the manager up here; `self` holds it until it passes
    // to whichever step frees it.
    std::unique_ptr<SessionManager> self(this);
    if (OnOwnerThread()) {
        // The outermost dispatch drain frees it once it unwinds, if one runs.
        (void)dispatch.HoldWhileDraining(self);
        return;  // freed here otherwise
    }
    // Another thread: stopped and joined here at once, so that its name and
    // workers go now; freed by the owner thread where the owner may be
    // dispatching outside any call of the library (its message loop): the
    // posted message carries it there, to Destroy on that thread. Else here.
    Stop();
    WaitForEnd();
    if (dispatch.Wakeup().PostDestroy()) (void)self.release();
}

void SessionManager::RequestDestroy() {
    dispatch.RequestDestroy();
    // From another thread: the owner's dispatch wait ends, and no handler
    // runs once this returns.
    if (!OnOwnerThread()) Stop();
}

SessionManager::StartResult SessionManager::Start(const char* name) {
    using Refusal = StartResult::Refusal;
    const auto refused = [](platform::Status why) { return StartResult{Refusal::kRefused, why}; };
    if (name == nullptr) return refused(platform::Status::kInvalidArgument);
    // Every object the name makes has a suffix, so the system would take an
    // empty one; but no other process could name this manager.
    if (name[0] == '\0') return refused(platform::Status::kInvalidName);
    Locked state(stateLock);
    if (Started()) return {Refusal::kAlreadyStarted};
    if (!Constructed()) return refused(platform::Status::kNoResources);
    if (incoming.Ring().Spent()) return {Refusal::kRanOnce};
    core.name = name;
    // A held ring with no manager alive under the name belongs to a run that
    // ended: its holders let go once they find it gone (a sender at its next
    // delivery or idle sweep), and each try lets go of the ring's mutex, which
    // a sender takes to close. A live manager's ring is not waited for; but
    // "alive" counts only once it has lasted kHeldRingAliveMs: on Windows a
    // probe opens the mutex it looks at, so a sender probing the ended run's
    // name (the step before it lets go) keeps that mutex in existence for as
    // long as its probe takes, which a busy machine stretches.
    const uint64_t deadline = NowMs() + kHeldRingWaitMs;
    uint64_t aliveSince = 0;
    const auto keepWaiting = [&] {
        const uint64_t now = NowMs();
        if (now >= deadline) return false;
        if (ProbeDest(core.name.c_str()) != platform::Liveness::kAlive) {
            aliveSince = 0;
            return true;
        }
        if (aliveSince == 0) aliveSince = now;
        return now - aliveSince < kHeldRingAliveMs;
    };
    const ObjectResult ring =
        incoming.Ring().Create(RecvQueueBaseName(core.name).c_str(), keepWaiting);
    if (!ring) return refused(ring.Why());
    if (const ObjectResult active = activeMutex.Create(ActiveMutexName(core.name).c_str());
        !active) {
        // Give the name back at once rather than at destruction.
        incoming.Ring().Close();
        return refused(active.Why());
    }
    core.started.store(true, std::memory_order_release);
    // Made here rather than by a worker, so that it exists once Start returns.
    publication.PublishIfDue(*this, NowMs());
    PacketPool::AddUser();
    poolUser.store(true, std::memory_order_relaxed);
    if (!recvThread.Start() || !sendThread.Start()) {
        // A manager with a missing worker would never send or receive:
        // undo everything and report the failure.
        Stop();
        WaitForEnd();
        return refused(platform::Status::kFailed);
    }
    return {Refusal::kNone};
}

bool SessionManager::StopUnderLock() {
    if (!Started()) return false;
    Locked state(stateLock);
    if (!Started()) return false;  // another thread stopped it meanwhile
    // Cleared before the sessions are: a registration that re-checks
    // `started` under sessionLock then either precedes the map's Clear or is
    // refused, so no session stays registered in a stopped manager.
    core.started.store(false, std::memory_order_relaxed);
    activeMutex.Close();  // from here on, probes find this manager gone
    recvThread.RequestStop();
    sendThread.RequestStop();
    sessions.Clear();
    outgoing.Clear();
    {
        Locked lock(core.peerLock);
        core.peers.Clear();
    }
    // Wake both workers now rather than at the end of their wait.
    outgoing.WakeWorker();
    if (incoming.Ring().WakeSemaphore().Owned()) incoming.Ring().WakeSemaphore().Signal();
    return true;
}

bool SessionManager::Stop() {
    if (!StopUnderLock()) return false;
    // No handler starts once the map's Clear has run (the dispatch drain finds
    // no session), but one that began before may still run on the owner
    // thread. Waited for with no lock held, so that the handler may call
    // anything, this manager's Start and Stop included; on the owner thread
    // itself (a handler stopping its own manager) there is nothing to wait
    // for.
    if (!OnOwnerThread()) sessions.WaitForHandlers();
    return true;
}

int SessionManager::WaitForEnd() {
    recvThread.Join();
    sendThread.Join();
    publication.Close();  // a worker that never ran did not
    // With both workers gone, release what they may have added after Stop
    // emptied the lists: a queue opened by a batch taken before Stop, a post
    // that raced Stop, packets received on the last drain.
    outgoing.Clear();
    incoming.Clear();
    // Records left in the ring are discarded with it, as what the drains had
    // read and not yet dispatched was. Under stateLock: OwnRingFill reads the
    // ring's header under it.
    uint32_t unread = 0;
    {
        Locked state(stateLock);
        incoming.Ring().Close(&unread);
    }
    if (unread != 0) core.counters.discardedIncoming.AddShared(unread);
    // The last manager to end empties the pool.
    if (poolUser.exchange(false, std::memory_order_relaxed)) PacketPool::RemoveUser();
    return 0;
}

SessionManager::Registration SessionManager::InitSession(Session* session, const char* name) {
    using Refusal = Registration::Refusal;
    if (session == nullptr) return {Refusal::kNoSession};
    if (name == nullptr) return {Refusal::kNoName};
    if (!Started()) return {Refusal::kNotStarted};
    switch (sessions.Register(session, name, this, core.started)) {
        case SessionMap::Registered::kYes:
            return {Refusal::kNone};
        case SessionMap::Registered::kNotStarted:
            return {Refusal::kNotStarted};
        case SessionMap::Registered::kNameInUse:
            break;
    }
    return {Refusal::kNameInUse};
}

Session* SessionManager::GetSession(const char* name) {
    if (!Started() || name == nullptr) return nullptr;
    return sessions.Find(name);
}

// ---- outgoing path: the outgoing side's ----

bool SessionManager::PostPacket(PacketPtr packet) {
    return outgoing.PostPacket(std::move(packet));
}

bool SessionManager::PostRecordAtOnce(const tagSharePacketData& data) {
    return outgoing.PostRecordAtOnce(data);
}

SessionManager::PostTry SessionManager::TryPostRecord(const tagSharePacketData& data) {
    return outgoing.TryPostRecord(data);
}

void SessionManager::NoteWaitEnded(std::string_view dest, DestStatsTable::Outcome outcome) {
    outgoing.NoteWaitEnded(dest, outcome);
}

bool SessionManager::DestStats(std::string_view dest, DestStatsTable::Counts* counts,
                               SharePacketQueue::Fill* fill) {
    return outgoing.DestStats(dest, counts, fill);
}

SessionManager::FlushResult SessionManager::Flush(int timeoutMs) {
    return outgoing.Flush(timeoutMs);
}

SharePacketQueue::Fill SessionManager::OwnRingFill() {
    // Start and WaitForEnd make and close the ring under stateLock; while
    // another thread holds it, no snapshot.
    if (!stateLock.TryEnter()) return {};
    const SharePacketQueue::Fill fill = incoming.Ring().Snapshot();
    stateLock.Leave();
    return fill;
}

bool SessionManager::OnOwnerThread() const {
    return dispatch.OnOwnerThread();
}

int SessionManager::Dispatch(int timeoutMs) {
    return dispatch.Dispatch(timeoutMs);
}

bool SessionManager::DrainFromLoop(void* manager) {
    return static_cast<SessionManager*>(manager)->dispatch.DrainFromLoop();
}

void SessionManager::DestroyFromLoop(void* manager) {
    // Deleted here, or once the drain this message loop runs inside (a
    // handler's) has unwound.
    static_cast<SessionManager*>(manager)->Destroy();
}

}  // namespace sessionlink
