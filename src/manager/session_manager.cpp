#include "manager/session_manager.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <exception>
#include <iterator>
#include <thread>
#include <utility>

#include "kernel/failure_note.h"
#include "manager/dest_liveness.h"
#include "manager/flow_limits.h"
#include "manager/packet_lists.h"
#include "packet/packet_codec.h"
#include "packet/packet_pool.h"
#include "packet/packet_returns.h"
#include "packet/packet_supply.h"
#include "packet/record_view.h"
#include "packet/share_packet.h"
#include "platform/event_log.h"
#include "platform/thread.h"
#include "queue/queue_names.h"
#include "session/session.h"

namespace sessionlink {

namespace {

// Dispatch waits in slices of at most this, so that a manager stopped by
// another thread ends an unbounded wait.
constexpr int kDispatchSliceMs = 100;

// Runs `undo` when the scope it guards is left by an exception (a handler
// that threw), and not on a normal exit.
template <typename Undo>
class OnThrow {
  public:
    explicit OnThrow(Undo undo) : undo(std::move(undo)) {}
    ~OnThrow() {
        if (std::uncaught_exceptions() > entered) undo();
    }
    OnThrow(const OnThrow&) = delete;
    OnThrow& operator=(const OnThrow&) = delete;

  private:
    Undo undo;
    int entered = std::uncaught_exceptions();
};

}  // namespace

SessionManager::SessionManager() : ownerThreadId(platform::Thread::CurrentId()) {
    platform::OwnerWake::Create(wake, this, {&DrainFromLoop, &DestroyFromLoop});
}

SessionManager::~SessionManager() {
    // Workers first: once they are joined nothing else reads the window, the
    // lists or the queues, so the rest can go in any order.
    if (Started()) Stop();
    WaitForEnd();
    ClearSessions();
    wake.Close();
    activeMutex.Close();
}

void SessionManager::Destroy() {
    // The caller gives the manager up here; `self` holds it until it passes
    // to whichever step frees it.
    std::unique_ptr<SessionManager> self(this);
    if (platform::Thread::CurrentId() == ownerThreadId) {
        if (dispatchDepth > 0) {
            // The outermost dispatch drain frees it once it unwinds. A second
            // Destroy meanwhile finds it held there already.
            if (!pendingSelf) pendingSelf = std::move(self);
            (void)self.release();
        }
        return;  // freed here otherwise
    }
    // Another thread: stopped and joined here at once, so that its name and
    // workers go now; freed by the owner thread where the owner may be
    // dispatching outside any call of the library (its message loop): the
    // posted message carries it there, to Destroy on that thread. Else here.
    Stop();
    WaitForEnd();
    if (wake.PostDestroy()) (void)self.release();
}

void SessionManager::RequestDestroy() {
    destroyRequested.store(true, std::memory_order_release);
    // From another thread: the owner's dispatch wait ends, and no handler
    // runs once this returns.
    if (platform::Thread::CurrentId() != ownerThreadId) Stop();
}

bool SessionManager::Start(const char* name) {
    Locked state(stateLock);
    if (Started() || name == nullptr || !Constructed()) return false;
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
    if (!incoming.Ring().Create(RecvQueueBaseName(core.name).c_str(), keepWaiting)) return false;
    if (!Noted(activeMutex.Create(ActiveMutexName(core.name).c_str()))) {
        // Give the name back at once rather than at destruction.
        incoming.Ring().Close();
        return false;
    }
    core.started.store(true, std::memory_order_release);
    PacketPool::AddUser();
    poolUser.store(true, std::memory_order_relaxed);
    if (!recvThread.Start() || !sendThread.Start()) {
        // A manager with a missing worker would never send or receive:
        // undo everything and report the failure.
        Stop();
        WaitForEnd();
        return false;
    }
    return true;
}

bool SessionManager::StopUnderLock() {
    if (!Started()) return false;
    Locked state(stateLock);
    if (!Started()) return false;  // another thread stopped it meanwhile
    // Cleared before the sessions are: a registration that re-checks
    // `started` under sessionLock then either precedes ClearSessions or is
    // refused, so no session stays registered in a stopped manager.
    core.started.store(false, std::memory_order_relaxed);
    activeMutex.Close();  // from here on, probes find this manager gone
    recvThread.RequestStop();
    sendThread.RequestStop();
    ClearSessions();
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
    // No handler starts once ClearSessions has run (the dispatch drain finds
    // no session), but one that began before may still run on the owner
    // thread. Waited for with no lock held, so that the handler may call
    // anything, this manager's Start and Stop included; on the owner thread
    // itself (a handler stopping its own manager) there is nothing to wait
    // for.
    if (platform::Thread::CurrentId() != ownerThreadId) {
        for (uint32_t spins = 0; handlersRunning.load(std::memory_order_acquire) != 0; ++spins) {
            if (spins < 64)
                std::this_thread::yield();
            else
                platform::Thread::Sleep(1);
        }
    }
    return true;
}

int SessionManager::WaitForEnd() {
    recvThread.Join();
    sendThread.Join();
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

bool SessionManager::InitSession(Session* session, const char* name) {
    if (!Started() || session == nullptr || name == nullptr) return false;
    std::string key(name);
    Locked lock(sessionLock);
    if (!Started()) return false;
    if (sessions.count(key) != 0 || session->Registered()) return false;
    auto inserted = sessions.emplace(key, session).first;
    try {
        session->MarkRegistered(this, key);
    } catch (...) {
        sessions.erase(inserted);
        throw;
    }
    session->AddRef();  // the map's reference, released by ClearSessions
    return true;
}

Session* SessionManager::GetSession(const char* name) {
    if (!Started() || name == nullptr) return nullptr;
    Locked lock(sessionLock);
    auto it = sessions.find(name);
    return it == sessions.end() ? nullptr : it->second;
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
    return platform::Thread::CurrentId() == ownerThreadId;
}

int SessionManager::Dispatch(int timeoutMs) {
    if (platform::Thread::CurrentId() != ownerThreadId || !Started()) return -1;
    // A handler that throws ends the call, and the exception goes on to the
    // caller with the manager as it was before the call: watching ends (with
    // the wake-up that work queued meanwhile did not get), and a manager that
    // a handler destroyed is freed, the last thing done with it.
    const OnThrow unwound([this] {
        LeaveDispatch(0);
        FreeIfDestroyed();
    });
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // From here until it sleeps or returns, this call looks at the
        // incoming list again before either, so the receive worker posts no
        // wake-up (two system calls: its post, the read below). Set before
        // the wake-ups are taken: a worker that queues after the drain's
        // look either saw the flag (the look after it is cleared finds its
        // packet) or posts.
        ownerWatching.store(true, std::memory_order_seq_cst);
        wake.Consume();
        int handed = 0;
        // After kDestroyed the manager is gone: nothing of it is touched.
        const DispatchResult drained = DispatchIncoming(&handed);
        if (drained == kDestroyed) return handed;
        if (handed > 0 || timeoutMs == 0 || DestroyRequested()) return LeaveDispatch(handed);
        // Spin first (see SpinBudget), still watching, and no longer than
        // the time-out leaves.
        uint64_t spinMostNs = UINT64_MAX;
        if (timeoutMs > 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
            spinMostNs = left.count() > 0 ? static_cast<uint64_t>(left.count()) : 0;
        }
        const uint64_t spinStart = SpinBudget::NowNs();
        const bool caught = ownerSpin.Spin(
            [this] { return incoming.Queued(std::memory_order_acquire) != 0 || !Started(); },
            spinMostNs);
        // Cleared before the last look, both sequentially consistent with the
        // worker's count and its look at the flag, so a packet queued
        // meanwhile is seen here or wakes us.
        ownerWatching.store(false, std::memory_order_seq_cst);
        if (incoming.Queued(std::memory_order_seq_cst) != 0) {
            ownerSpin.NoteArrival(spinStart, caught);
            continue;
        }
        if (!Started() || DestroyRequested()) return 0;
        int slice = kDispatchSliceMs;
        if (timeoutMs > 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return 0;
            slice = static_cast<int>(std::min<int64_t>(left.count(), kDispatchSliceMs));
        }
        const uint64_t slept = SpinBudget::NowNs();
        if (wake.Wait(slice)) {
            SpinBudget::NoteWake(ownerPostedNs.exchange(0, std::memory_order_relaxed), slept);
            ownerSpin.NoteArrival(spinStart, false);
        } else {
            ownerSpin.NoteIdle();
        }
        if (!Started() || DestroyRequested()) return 0;
    }
}

int SessionManager::LeaveDispatch(int handed) {
    ownerWatching.store(false, std::memory_order_seq_cst);
    // What was queued while this call watched got no wake-up: post one now,
    // so that a poll of the descriptor (or a message loop) sees it pending.
    if (incoming.Queued(std::memory_order_seq_cst) != 0) wake.Post();
    return handed;
}

SessionManager::DispatchResult SessionManager::DispatchIncoming(int* handed) {
    if (!Started()) return kKept;
    incoming.TakeForDispatch(dispatchBatch, dispatchedNodes);
    // The nodes of the packets handed over, given back to incomingSpare by
    // the next drain (or at the end, when there are many). Should a handler
    // throw, the packet it was given is released with them.
    std::list<PacketPtr> done;
    // The packets handed over go back to the pool a few dozen at a time.
    PacketReturns returns;
    ++dispatchDepth;
    // A handler that throws leaves every drain it unwinds: each lowers the
    // depth again, and the outermost leaves what it had not handed over
    // pending, in order, with a wake-up for it (a poll or message loop would
    // otherwise sleep with packets waiting). Unless the manager goes: a
    // handler destroyed it, and the deletion releases the rest.
    const OnThrow unwound([this] {
        if (--dispatchDepth == 0 && !pendingSelf && !DestroyRequested() && !dispatchBatch.empty())
            wake.Post();
    });
    // After a handler asked to destroy the manager the rest is only released,
    // by the deletion; after a stop (by a handler or by another thread) it is
    // released here, handed to nobody.
    while (!pendingSelf && !DestroyRequested() && !dispatchBatch.empty()) {
        if (!Started()) {
            core.counters.discardedIncoming.AddShared(dispatchBatch.size());
            dispatchBatch.clear();
            incoming.ForgetTaken();
            break;
        }
        // Off dispatchBatch before the handler runs: a nested drain goes on
        // with the next one.
        done.splice(done.end(), dispatchBatch, dispatchBatch.begin());
        incoming.HandingOver(*done.back());
        if (handed != nullptr) ++*handed;
        DispatchPacket(*done.back());
        returns.Add(done.back());
    }
    --dispatchDepth;
    if (pendingSelf && dispatchDepth == 0) {
        // Freed as this returns.
        const std::unique_ptr<SessionManager> last = std::move(pendingSelf);
        return kDestroyed;
    }
    dispatchedNodes.splice(dispatchedNodes.end(), done);
    if (dispatchedNodes.size() > kNodesHeldBack) incoming.KeepNodes(dispatchedNodes);
    return kDispatched;
}

namespace {

// Undoes what DispatchPacket took for one handler call, also should the
// handler throw.
class HandlerCall {
  public:
    HandlerCall(Session* session, std::atomic<int>& running) : session(session), running(running) {}
    ~HandlerCall() {
        session->Release();
        running.fetch_sub(1, std::memory_order_release);
    }
    HandlerCall(const HandlerCall&) = delete;
    HandlerCall& operator=(const HandlerCall&) = delete;

  private:
    Session* session;
    std::atomic<int>& running;
};

}  // namespace

void SessionManager::DispatchPacket(SharePacket& packet) {
    const bool failNotice = packet.kind == SharePacket::kKindSendFailNotice;
    const bool undelivered = packet.kind == SharePacket::kKindUndeliveredNotice;
    Session* session = nullptr;
    void* userData = nullptr;
    SendFailHandler sendFail = nullptr;
    UndeliveredHandler untold = nullptr;
    RecvPacketHandler recv = nullptr;
    bool tell = false;
    {
        // The handler is chosen under sessionLock and called without it (or
        // any other lock of the manager), so that it may stop the manager
        // while another thread stops it too. The reference taken keeps the
        // session alive through the call, whatever the handler does to it or
        // to the manager; running is counted before the lock is left, so a
        // Stop whose ClearSessions comes after this waits for the call.
        Locked lock(sessionLock);
        auto it = sessions.find(packet.sessionName);
        if (it != sessions.end()) session = it->second;
        if (session != nullptr) userData = session->UserData();
        if (userData != nullptr) {
            if (failNotice)
                sendFail = session->SendFailHandler();
            else if (undelivered)
                untold = session->UndeliveredHandler();
            else
                recv = session->RecvHandler();
        }
        if (sendFail == nullptr && recv == nullptr && untold == nullptr) {
            // An undelivered-packet notice is raised for every session once
            // any asks for them: one that did not is not told, nor counted.
            if (undelivered) return;
            core.counters.droppedNoHandler.Add();
            // A registered session set up without user data or a handler
            // gets no call at all: said once, below, with no lock held.
            tell = session != nullptr && session->FirstDropForNoHandler();
        } else {
            if (recv != nullptr) core.counters.handed.Add();
            session->AddRef();
            handlersRunning.fetch_add(1, std::memory_order_relaxed);
        }
    }
    if (sendFail == nullptr && recv == nullptr && untold == nullptr) {
        if (tell)
            platform::Log(platform::kLogWarning, platform::kEventNoHandler,
                          "manager '%s': session '%s' has no %s, so its %s are dropped",
                          core.name.c_str(), packet.sessionName.c_str(),
                          userData == nullptr ? "user data" : "handler for them",
                          failNotice ? "send-failure notices" : "packets");
        return;
    }
    HandlerCall call(session, handlersRunning);
    if (sendFail != nullptr) {
        sendFail(userData, packet.destManager.c_str());
    } else if (untold != nullptr) {
        untold(userData, packet.destManager.c_str(), packet.sessionName.c_str(), packet.msgType,
               packet.undeliveredReason);
    } else {
        tagSharePacketData record = packet.ToData();
        recv(userData, &record);
    }
}

void SessionManager::FreeIfDestroyed() {
    if (!pendingSelf || dispatchDepth != 0) return;
    const std::unique_ptr<SessionManager> last = std::move(pendingSelf);
}

bool SessionManager::DrainFromLoop(void* manager) {
    auto* self = static_cast<SessionManager*>(manager);
    // A handler that throws: the drain has put the manager back as it was,
    // and one that a handler destroyed is freed here. The exception goes on
    // to the window procedure, which lets none pass into the system's
    // message dispatch; the wake-up the drain posted for what it had not
    // handed over brings the rest at the loop's next turn.
    const OnThrow unwound([self] { self->FreeIfDestroyed(); });
    return self->DispatchIncoming() == kDestroyed;
}

void SessionManager::DestroyFromLoop(void* manager) {
    // Deleted here, or once the drain this message loop runs inside (a
    // handler's) has unwound.
    static_cast<SessionManager*>(manager)->Destroy();
}

void SessionManager::WakeOwner() {
    // The owner is in Dispatch and looks at incomingQueued again before it
    // sleeps or returns: no wake-up.
    if (ownerWatching.load(std::memory_order_seq_cst)) return;
    ownerPostedNs.store(SpinBudget::NowNs(), std::memory_order_relaxed);
    wake.Post();
}

// ---- emptying ----

void SessionManager::ClearSessions() {
    Locked lock(sessionLock);
    for (auto& entry : sessions) {
        Session* session = entry.second;
        if (session == nullptr) continue;
        if (session->Registered()) session->MarkUnregistered();
        session->Release();
    }
    sessions.clear();
}

}  // namespace sessionlink
