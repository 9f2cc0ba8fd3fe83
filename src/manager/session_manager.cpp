#include "manager/session_manager.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <exception>
#include <iterator>
#include <thread>
#include <utility>

#include "manager/dest_liveness.h"
#include "manager/flow_limits.h"
#include "packet/packet_codec.h"
#include "packet/record_view.h"
#include "packet/recycling/packet_pool.h"
#include "packet/recycling/packet_returns.h"
#include "packet/recycling/packet_supply.h"
#include "packet/share_packet.h"
#include "platform/event_log.h"
#include "platform/thread.h"
#include "queue/queue_names.h"
#include "session/session.h"

namespace sessionlink {

namespace {

// Takes the whole list under its lock, so that the caller works through it
// with the lock already left; the list's byte count goes with it.
std::list<PacketPtr> TakeAll(CriticalSection& lock, std::list<PacketPtr>& list, size_t& bytes,
                             std::atomic<size_t>& queued) {
    std::list<PacketPtr> taken;
    Locked held(lock);
    taken.swap(list);
    bytes = 0;
    queued.store(0, std::memory_order_relaxed);
    return taken;
}

// What a waiting packet costs in memory, for the list caps: its record (names
// and body) and the object around it.
size_t Footprint(const SharePacket& packet) {
    return RecordLength(packet) + sizeof(SharePacket);
}

// The record a caller's packet makes, as a view of its bytes; the source
// name is the manager's, set by the caller under outgoingLock.
RecordView RecordOf(const tagSharePacketData& data) {
    RecordView record;
    record.destManager = data.destManager;
    record.sessionName = data.sessionName;
    record.msgType = data.msgType;
    if (data.dataLen > 0) {
        record.body = data.data;
        record.bodyLength = static_cast<uint32_t>(data.dataLen);
    }
    return record;
}

// Milliseconds of a clock that only goes forward, for the stall periods.
uint64_t NowMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Empty list nodes a worker or the owner keeps back for the next hold of
// the list's lock, at most; past this they go back at once.
constexpr size_t kNodesHeldBack = 256;

// Whether PostPacket writes a record itself when nothing waits to be sent.
// Not where taking a free queue mutex is a kernel call (Windows): the send
// worker's runs take it once for many packets, a post would take it for
// each, and under Wine each take is a server round trip.
constexpr bool kDeliverAtPost = platform::Mutex::kFreeLockMakesNoCall;

// The largest record any ring holds: a destination of any build makes its
// ring this size.
constexpr uint32_t kLargestRecord = SharePacketQueue::kRegionCapacity - kRingHeaderSize;

// A receive drain stopped at the incoming caps is woken again once they
// leave room for this much.
constexpr size_t kResumeRoomPackets = 64;
constexpr size_t kResumeRoomBytes = size_t{256} * 1024;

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
    sendSignal.Create(nullptr);
}

SessionManager::~SessionManager() {
    // Workers first: once they are joined nothing else reads the window, the
    // lists or the queues, so the rest can go in any order.
    if (Started()) Stop();
    WaitForEnd();
    ClearSessions();
    wake.Close();
    activeMutex.Close();
    sendSignal.Close();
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
    if (recvQueue.Spent()) return {Refusal::kRanOnce};
    managerName = name;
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
        if (ProbeDest(managerName.c_str()) != platform::Liveness::kAlive) {
            aliveSince = 0;
            return true;
        }
        if (aliveSince == 0) aliveSince = now;
        return now - aliveSince < kHeldRingAliveMs;
    };
    const ObjectResult ring = recvQueue.Create(RecvQueueBaseName(managerName).c_str(), keepWaiting);
    if (!ring) return refused(ring.Why());
    if (const ObjectResult active = activeMutex.Create(ActiveMutexName(managerName).c_str());
        !active) {
        // Give the name back at once rather than at destruction.
        recvQueue.Close();
        return refused(active.Why());
    }
    started.store(true, std::memory_order_release);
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
    // `started` under sessionLock then either precedes ClearSessions or is
    // refused, so no session stays registered in a stopped manager.
    started.store(false, std::memory_order_relaxed);
    activeMutex.Close();  // from here on, probes find this manager gone
    recvThread.RequestStop();
    sendThread.RequestStop();
    ClearSessions();
    ClearDestQueues();
    ClearOutgoing();
    {
        Locked lock(peerLock);
        peers.Clear();
    }
    // Wake both workers now rather than at the end of their wait.
    if (sendSignal.Owned()) sendSignal.Signal();
    if (recvQueue.WakeSemaphore().Owned()) recvQueue.WakeSemaphore().Signal();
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
    publication.Close();  // a worker that never ran did not
    // With both workers gone, release what they may have added after Stop
    // emptied the lists: a queue opened by a batch taken before Stop, a post
    // that raced Stop, packets received on the last drain.
    ClearDestQueues();
    ClearOutgoing();
    ClearIncoming();
    // Records left in the ring are discarded with it, as what the drains had
    // read and not yet dispatched was. Under stateLock: OwnRingFill reads the
    // ring's header under it.
    uint32_t unread = 0;
    {
        Locked state(stateLock);
        recvQueue.Close(&unread);
    }
    if (unread != 0) counters.discardedIncoming.AddShared(unread);
    // The last manager to end empties the pool.
    if (poolUser.exchange(false, std::memory_order_relaxed)) PacketPool::RemoveUser();
    return 0;
}

SessionManager::Registration SessionManager::InitSession(Session* session, const char* name) {
    using Refusal = Registration::Refusal;
    if (session == nullptr) return {Refusal::kNoSession};
    if (name == nullptr) return {Refusal::kNoName};
    if (!Started()) return {Refusal::kNotStarted};
    std::string key(name);
    Locked lock(sessionLock);
    if (!Started()) return {Refusal::kNotStarted};
    if (sessions.count(key) != 0 || session->Registered()) return {Refusal::kNameInUse};
    auto inserted = sessions.emplace(key, session).first;
    try {
        session->MarkRegistered(this, key);
    } catch (...) {
        sessions.erase(inserted);
        throw;
    }
    session->AddRef();  // the map's reference, released by ClearSessions
    return {Refusal::kNone};
}

Session* SessionManager::GetSession(const char* name) {
    if (!Started() || name == nullptr) return nullptr;
    Locked lock(sessionLock);
    auto it = sessions.find(name);
    return it == sessions.end() ? nullptr : it->second;
}

// ---- outgoing path ----

bool SessionManager::PostPacket(PacketPtr packet) {
    char name[256];
    size_t waiting = 0;
    {
        Locked lock(outgoingLock);
        // Stop clears `started` before it empties outgoing under this lock: a
        // post that finds it set is emptied by that Stop (or by WaitForEnd),
        // and one that comes later is refused here.
        if (!Started()) return false;
        packet->srcManager = managerName;
        const size_t footprint = Footprint(*packet);
        // The send worker is behind (a destination stalls it, or posts
        // outpace it): refuse rather than grow without bound. A packet larger
        // than the cap could never fit a receive ring either.
        if (outgoing.size() < FlowLimits::kOutgoingPackets &&
            footprint <= FlowLimits::kOutgoingBytes - outgoingBytes) {
            outgoingCapped = false;
            if (WrittenAtOnce(RecordView::Of(*packet))) return true;
            counters.posted.Add();
            QueueOutgoing(std::move(packet), footprint);
            return true;
        }
        counters.postRefused.Add();
        // Reported once per episode, with no lock held.
        if (outgoingCapped) return false;
        outgoingCapped = true;
        (void)std::snprintf(name, sizeof name, "%s", managerName.c_str());
        waiting = outgoing.size();
    }
    platform::Log(platform::kLogWarning, platform::kEventCapReached,
                  "manager '%s': a post was refused at the outgoing cap (%lu packets waiting to "
                  "be sent); posts are refused until the send worker catches up",
                  name, static_cast<unsigned long>(waiting));
    return false;
}

bool SessionManager::PostRecordAtOnce(const tagSharePacketData& data) {
    if (!kDeliverAtPost) return false;
    RecordView record = RecordOf(data);
    Locked lock(outgoingLock);
    if (!Started()) return false;
    record.srcManager = managerName;
    if (!WrittenAtOnce(record)) return false;
    outgoingCapped = false;
    return true;
}

bool SessionManager::WrittenAtOnce(const RecordView& record) {
    // Nothing waits to be sent, and the send worker holds no batch: written
    // here at once when nothing on its way must be waited for, a hand-off
    // less. Else the worker delivers it, in order.
    if (!kDeliverAtPost || !outgoing.empty() || sendBatchHeld.load(std::memory_order_acquire) ||
        !TryDeliverNow(record))
        return false;
    counters.posted.Add();
    counters.writtenAtPost.Add();
    return true;
}

bool SessionManager::TryDeliverNow(const RecordView& record) {
    // Every step only tries: a lock another thread holds, a queue not yet
    // opened (the worker opens it), a destination stalled, gone or unknown,
    // a full ring or a record too large leave the packet to the worker,
    // which decides what becomes of it as it does for every packet.
    if (!queueLock.TryEnter()) return false;
    struct Leave {
        CriticalSection& lock;
        ~Leave() { lock.Leave(); }
    } leave{queueLock};
    const std::string& queueName =
        deliverQueueName.assign(record.destManager).append(kRecvQueueSuffix);
    auto cached = destQueues.find(queueName);
    if (cached == destQueues.end() || (!stalledDests.empty() && stalledDests.count(queueName) != 0))
        return false;
    // The probe's name is the destination's, as the worker's probe builds it.
    deliverDestName.assign(record.destManager);
    if (ProbeDest(deliverDestName, deliverProbeName) != platform::Liveness::kAlive) return false;
    // Whatever may allocate (and so throw) comes before the write: once the
    // record is in the ring, nothing may report the post as failed.
    deliverSessionName.assign(record.sessionName);
    AddPeer(deliverDestName, deliverSessionName, PeerList::Source::kDelivery);
    SharePacketQueue& queue = *cached->second;
    MutexLock write(queue.QueueMutex(), 0);
    if (!write.Held() || queue.WriteRecord(record) == 0) return false;
    queue.Announce();
    destStats.Add(record.destManager, DestStatsTable::kWritten, 1, NowMs());
    return true;
}

SessionManager::PostTry SessionManager::TryPostRecord(const tagSharePacketData& data) {
    RecordView record = RecordOf(data);
    {
        // Posts queued before this one go first: the caller's own earlier
        // posts are among them, and their order is kept.
        Locked lock(outgoingLock);
        if (!Started()) return PostTry::kStopped;
        if (!outgoing.empty() || sendBatchHeld.load(std::memory_order_acquire))
            return PostTry::kBehind;
        // The post's session keeps a Stop, and so a new Start, from
        // beginning before this call returns: the name stays as it is.
        record.srcManager = managerName;
    }
    if (!FitsRecordLimits(record) || RecordLength(record) > kLargestRecord)
        return PostTry::kTooLarge;
    PostTry tried;
    {
        if (!queueLock.TryEnter()) return PostTry::kBehind;
        struct Leave {
            CriticalSection& lock;
            ~Leave() { lock.Leave(); }
        } leave{queueLock};
        tried = WriteUnderQueueLock(record);
    }
    if (tried == PostTry::kWritten) {
        // Counted under the lock that orders these counts' other movers.
        Locked lock(outgoingLock);
        counters.posted.Add();
        counters.writtenAtPost.Add();
    }
    return tried;
}

SessionManager::PostTry SessionManager::WriteUnderQueueLock(const RecordView& record) {
    // The scratch names are queueLock's, as in DeliverRun.
    const std::string& queueName =
        deliverQueueName.assign(record.destManager).append(kRecvQueueSuffix);
    deliverDestName.assign(record.destManager);
    const platform::Liveness liveness = ProbeDest(deliverDestName, deliverProbeName);
    if (liveness == platform::Liveness::kCannotTell) return PostTry::kCannotTell;
    auto cached = destQueues.find(queueName);
    if (liveness == platform::Liveness::kGone) {
        if (cached != destQueues.end()) {
            cached->second->Close();
            destQueues.erase(cached);
        }
        stalledDests.erase(queueName);
        return PostTry::kGone;
    }
    if (cached == destQueues.end()) {
        auto opened = std::make_unique<SharePacketQueue>();
        if (!opened->Open(queueName.c_str(), 0))
            return opened->LockTimedOut() ? PostTry::kLockBusy : PostTry::kGone;
        cached = destQueues.emplace(queueName, std::move(opened)).first;
    }
    SharePacketQueue& queue = *cached->second;
    // Whatever may allocate (and so throw) comes before the write.
    deliverSessionName.assign(record.sessionName);
    AddPeer(deliverDestName, deliverSessionName, PeerList::Source::kDelivery);
    // Let go of after the mutex below, should its owner have given it up.
    std::unique_ptr<SharePacketQueue> closedRing;
    MutexLock write(queue.QueueMutex(), 0);
    if (!write.Held()) return PostTry::kLockBusy;
    if (queue.RingClosed()) {
        // The run this queue was of has ended (since the probe, or before a
        // new run started under the name): the next try opens the name
        // again, and finds the new run or nobody.
        closedRing = std::move(cached->second);
        destQueues.erase(cached);
        return PostTry::kBehind;
    }
    if (RecordLength(record) > queue.DataCapacity()) return PostTry::kTooLarge;
    if (queue.WriteRecord(record) == 0) return PostTry::kRingFull;
    queue.Announce();
    destStats.Add(record.destManager, DestStatsTable::kWritten, 1, NowMs());
    return PostTry::kWritten;
}

// Caller holds outgoingLock.
void SessionManager::QueueOutgoing(PacketPtr packet, size_t footprint) {
    outgoingSpare.Append(outgoing, std::move(packet));
    outgoingBytes += footprint;
    // Sequentially consistent with sendSleeping, both sides: either the send
    // worker, about to sleep, sees this count, or this post sees it asleep
    // and wakes it. A spinning worker needs no release (no system call).
    outgoingQueued.store(outgoing.size(), std::memory_order_seq_cst);
    if (sendSleeping.load(std::memory_order_seq_cst)) {
        sendPostedNs.store(SpinBudget::NowNs(), std::memory_order_relaxed);
        // At the maximum count the release is refused; the pending wake-ups
        // suffice, since each drain takes the whole list.
        sendSignal.Signal();
    }
}

namespace {
DestStatsTable::Outcome DestOutcomeOf(SessionManager::Delivery outcome);
}  // namespace

void SessionManager::SendOutgoing() {
    std::list<PacketPtr> batch;
    {
        // One hold of the lock posters take: the nodes of the last batch go
        // back to the reserve as this one is taken.
        Locked lock(outgoingLock);
        outgoingSpare.Keep(sentNodes);
        batch.swap(outgoing);
        outgoingBytes = 0;
        outgoingQueued.store(0, std::memory_order_relaxed);
        sendBatchHeld.store(!batch.empty(), std::memory_order_relaxed);
    }
    // Cleared once every packet of the batch is settled: a post that sees it
    // clear may write at once behind them.
    struct BatchDone {
        std::atomic<bool>& held;
        ~BatchDone() { held.store(false, std::memory_order_release); }
    } batchDone{sendBatchHeld};
    // Consecutive packets for one destination go as one run: nothing is
    // reordered, since runs keep the batch's order and a run is a stretch
    // of it. Each packet is settled (counted) by itself.
    std::array<Delivery, FlowLimits::kMostPerRun> outcomes;
    // The packets sent go back to the pool a few dozen at a time.
    PacketReturns returns;
    size_t left = batch.size();
    for (BatchIt first = batch.begin(); first != batch.end();) {
        // Once Stop has begun, the rest of the batch goes as what Stop found
        // still queued does: delivering it would keep Stop and WaitForEnd
        // waiting for up to a whole outgoing cap of deliveries (a lock wait
        // each for a hung destination), not just the one in progress.
        if (!Started()) {
            counters.discardedOutgoing.AddShared(left);
            break;
        }
        BatchIt last = std::next(first);
        for (size_t n = 1; last != batch.end() && n < FlowLimits::kMostPerRun &&
                           (*last)->destManager == (*first)->destManager;
             ++n)
            ++last;
        // Out of memory in a run (a queue object, a peer, a stall entry)
        // comes before it writes anything: its first packet is dropped, as a
        // packet delivered alone would be, and the rest tries again as a run
        // of its own.
        outcomes.fill(Delivery::kOther);
        size_t settled = 1;
        try {
            settled = DeliverRun(first, last, outcomes.data());
        } catch (...) {
        }
        NoteRunOutcomes((*first)->destManager, outcomes.data(), settled);
        // What the run left (the ring was full) starts the next run.
        for (size_t i = 0; i < settled; ++first, ++i) {
            SettleDelivery(outcomes[i], **first);
            if (outcomes[i] != Delivery::kWritten && Session::AnyUndeliveredHandler())
                QueueUndeliveredNotice(**first, DestOutcomeOf(outcomes[i]));
            returns.Add(*first);
        }
        left -= settled;
    }
    // The nodes go back to the reserve empty (what a stop left is released),
    // with the next batch's take, or now when there are many.
    for (PacketPtr& packet : batch) returns.Add(packet);
    returns.Flush();
    sentNodes.splice(sentNodes.end(), batch);
    if (sentNodes.size() > kNodesHeldBack) {
        Locked lock(outgoingLock);
        outgoingSpare.Keep(sentNodes);
    }
}

namespace {

DestStatsTable::Outcome DestOutcomeOf(SessionManager::Delivery outcome) {
    using D = SessionManager::Delivery;
    switch (outcome) {
        case D::kWritten:
            return DestStatsTable::kWritten;
        case D::kRingFull:
            return DestStatsTable::kRingFull;
        case D::kTooLarge:
            return DestStatsTable::kTooLarge;
        case D::kGone:
        case D::kGoneDeclared:
            return DestStatsTable::kGone;
        case D::kLockWaitTimedOut:
        case D::kLockBusy:
            return DestStatsTable::kLockTimedOut;
        case D::kCannotTell:
            return DestStatsTable::kCannotTell;
        case D::kOther:
            break;
    }
    return DestStatsTable::kOther;
}

}  // namespace

void SessionManager::NoteRunOutcomes(const std::string& dest, const Delivery* outcomes,
                                     size_t count) {
    // One addition for each stretch of like outcomes: mostly the whole run.
    const uint64_t now = NowMs();
    for (size_t i = 0; i < count;) {
        size_t n = 1;
        while (i + n < count && outcomes[i + n] == outcomes[i]) ++n;
        destStats.Add(dest, DestOutcomeOf(outcomes[i]), n, now);
        i += n;
    }
}

void SessionManager::NoteWaitEnded(std::string_view dest, DestStatsTable::Outcome outcome) {
    (outcome == DestStatsTable::kWaitTimedOut ? counters.waitsTimedOut : counters.waitsRefused)
        .AddShared();
    destStats.Add(dest, outcome, 1, NowMs());
}

bool SessionManager::DestStats(std::string_view dest, DestStatsTable::Counts* counts,
                               SharePacketQueue::Fill* fill) {
    if (!destStats.Get(dest, counts)) return false;
    counts->lastMs = NowMs() - std::min(NowMs(), counts->lastMs);
    *fill = {};
    // The fill of its ring when this manager has its queue open: read
    // without the ring's mutex; not at all while the send worker holds
    // the queues (a delivery may wait there up to the lock wait).
    if (!queueLock.TryEnter()) return true;
    struct Leave {
        CriticalSection& lock;
        ~Leave() { lock.Leave(); }
    } leave{queueLock};
    auto cached = destQueues.find(std::string(dest).append(kRecvQueueSuffix));
    if (cached != destQueues.end()) *fill = cached->second->Snapshot();
    return true;
}

SharePacketQueue::Fill SessionManager::OwnRingFill() {
    // Start and WaitForEnd make and close the ring under stateLock; while
    // another thread holds it, no snapshot.
    if (!stateLock.TryEnter()) return {};
    const SharePacketQueue::Fill fill = recvQueue.Snapshot();
    stateLock.Leave();
    return fill;
}

void SessionManager::SettleDelivery(Delivery outcome, const SharePacket& packet) {
    switch (outcome) {
        case Delivery::kWritten:
            counters.written.Add();
            return;
        case Delivery::kRingFull:
            counters.droppedRingFull.Add();
            return;
        case Delivery::kTooLarge:
            counters.droppedTooLarge.Add();
            return;
        case Delivery::kGone:
            counters.droppedDestGone.Add();
            return;
        case Delivery::kGoneDeclared:
            counters.droppedDestGone.Add();
            platform::Log(platform::kLogInfo, platform::kEventDestGone,
                          "manager '%s': destination '%s' is gone; its sessions' packets to it "
                          "are dropped with a send-failure notice",
                          packet.srcManager.c_str(), packet.destManager.c_str());
            return;
        case Delivery::kLockWaitTimedOut:
            counters.droppedLockTimeout.Add();
            platform::Log(platform::kLogWarning, platform::kEventLockTimedOut,
                          "manager '%s': destination '%s' kept its queue locked past %u ms; its "
                          "packets are dropped unless its lock is free at once for the next "
                          "%u ms",
                          packet.srcManager.c_str(), packet.destManager.c_str(),
                          static_cast<unsigned>(SharePacketQueue::kLockWaitMs),
                          static_cast<unsigned>(FlowLimits::kStallRetryMs));
            return;
        case Delivery::kLockBusy:
            counters.droppedLockTimeout.Add();
            return;
        case Delivery::kCannotTell:
            counters.droppedCannotTell.Add();
            return;
        case Delivery::kOther:
            counters.droppedOther.Add();
            return;
    }
}

SessionManager::FlushResult SessionManager::Flush(int timeoutMs) {
    const uint64_t target = counters.posted.Get();
    const uint64_t deadline = NowMs() + static_cast<uint64_t>(timeoutMs > 0 ? timeoutMs : 0);
    for (uint32_t naps = 0;; ++naps) {
        const uint64_t settled = counters.Settled();
        // Looked at after the counts: Stop clears `started` before it counts
        // what it discards, so a sum that holds a discard is never taken for
        // packets the worker settled in order.
        if (!Started()) return FlushResult::kStopped;
        if (settled >= target) return FlushResult::kFlushed;
        if (timeoutMs >= 0 && NowMs() >= deadline) return FlushResult::kTimedOut;
        if (naps < 64)
            std::this_thread::yield();
        else
            platform::Thread::Sleep(1);
    }
}

size_t SessionManager::DeliverRun(BatchIt first, BatchIt last, Delivery* outcomes) {
    const std::string& dest = (*first)->destManager;
    const size_t count = static_cast<size_t>(std::distance(first, last));
    auto settleAll = [&](Delivery outcome) {
        for (size_t i = 0; i < count; ++i) outcomes[i] = outcome;
    };
    // Held for the whole delivery, so the lookup, the probe and the write are
    // one step with respect to SweepPeers and ClearDestQueues. It also guards
    // the two name buffers, which keep their capacity from one packet to the
    // next: the delivery of a packet builds no string.
    Locked lock(queueLock);
    const std::string& queueName = deliverQueueName.assign(dest).append(kRecvQueueSuffix);
    auto cached = destQueues.find(queueName);
    const platform::Liveness liveness = ProbeDest(dest, deliverProbeName);
    if (liveness == platform::Liveness::kCannotTell) {
        // The probe could not look (no descriptor, no memory): the
        // destination may well be alive, so it is not declared gone. The
        // packets are dropped, as for a lock time-out; the next ones ask again.
        livenessUnknown.fetch_add(count, std::memory_order_relaxed);
        settleAll(Delivery::kCannotTell);
        return count;
    }
    // A notice for each packet, as when each was delivered alone; the first
    // declares the destination gone when its queue was open.
    auto settleGone = [&](bool known) {
        stalledDests.erase(queueName);
        size_t i = 0;
        for (BatchIt it = first; it != last; ++it, ++i) {
            outcomes[i] = i == 0 && known ? Delivery::kGoneDeclared : Delivery::kGone;
            try {
                RemovePeer(dest, (*it)->sessionName);
                QueueSendFailNotice((*it)->sessionName, dest);
            } catch (...) {
                // Out of memory: that packet's notice only is lost.
            }
        }
        return count;
    };
    if (liveness == platform::Liveness::kGone) {
        const bool known = cached != destQueues.end();
        if (known) {
            cached->second->Close();
            destQueues.erase(cached);
        }
        return settleGone(known);
    }
    const std::string* added = nullptr;
    for (BatchIt it = first; it != last; ++it) {
        // A run mostly repeats one session: its pair is looked up once.
        if (added != nullptr && *added == (*it)->sessionName) continue;
        AddPeer(dest, (*it)->sessionName, PeerList::Source::kDelivery);
        added = &(*it)->sessionName;
    }
    // A destination that keeps its queue mutex (hung, frozen, hostile) may be
    // alive, so it is not declared gone: its packets are dropped as for a full
    // ring, and it is not waited for again until the retry period has passed.
    // Of a run that waited in vain, the first packet counts the time-out and
    // the others the busy lock, as when each tried after the first.
    const uint32_t wait = LockWaitFor(queueName);
    auto lockFailed = [&] {
        if (wait == 0) {
            settleAll(Delivery::kLockBusy);
            return;
        }
        NoteStall(queueName);
        settleAll(Delivery::kLockBusy);
        outcomes[0] = Delivery::kLockWaitTimedOut;
    };
    SharePacketQueue* queue = nullptr;
    if (cached != destQueues.end()) {
        queue = cached->second.get();
    } else {
        auto opened = std::make_unique<SharePacketQueue>();
        if (!opened->Open(queueName.c_str(), wait)) {  // dropped; retried next packet
            if (opened->LockTimedOut())
                lockFailed();
            else
                settleAll(Delivery::kOther);
            return count;
        }
        queue = opened.get();
        destQueues.emplace(queueName, std::move(opened));
    }
    // Outlives the lock below: a ring its owner closed is let go once the
    // mutex is (the handle stays until then).
    std::unique_ptr<SharePacketQueue> closedRing;
    // A holder that dies abandons the mutex, which counts as taken. Without
    // the lock (a time-out, or a wait that failed outright) nothing is
    // written.
    MutexLock write(queue->QueueMutex(), wait);
    if (!write.Held()) {
        lockFailed();
        return count;
    }
    if (queue->RingClosed()) {
        // Its owner ended between the probe and the lock, and gave the ring
        // up: the destination is gone, and holding its ring would keep the
        // name from the manager that starts next under it.
        auto held = destQueues.find(queueName);
        closedRing = std::move(held->second);
        destQueues.erase(held);
        return settleGone(true);
    }
    stalledDests.erase(queueName);
    // The run ends at the first record the ring has no room for: the mutex
    // is let go, so that the receiver may drain before the next record tries,
    // as it could between records delivered alone. That record is dropped
    // when it was the run's first (it had its own try), else it starts the
    // next run. Nothing here throws, so the release below follows every
    // record written.
    bool wrote = false;
    size_t settled = count;
    size_t i = 0;
    for (BatchIt it = first; it != last; ++it, ++i) {
        const SharePacket& packet = **it;
        if (queue->WriteRecord(packet) != 0) {
            outcomes[i] = Delivery::kWritten;
            wrote = true;
        } else if (!FitsRecordLimits(packet) || RecordLength(packet) > queue->DataCapacity()) {
            // No ring of this size holds it even empty (or a field its reader
            // refuses): too large.
            outcomes[i] = queue->DataCapacity() == 0 ? Delivery::kOther : Delivery::kTooLarge;
        } else {
            if (i == 0) outcomes[i] = Delivery::kRingFull;
            settled = i == 0 ? 1 : i;
            break;
        }
    }
    if (wrote) queue->Announce();
    return settled;
}

uint32_t SessionManager::LockWaitFor(const std::string& queueName) {
    auto stall = stalledDests.find(queueName);
    if (stall == stalledDests.end()) return SharePacketQueue::kLockWaitMs;
    return NowMs() - stall->second < FlowLimits::kStallRetryMs ? 0 : SharePacketQueue::kLockWaitMs;
}

void SessionManager::NoteStall(const std::string& queueName) {
    const uint64_t now = NowMs();
    for (auto it = stalledDests.begin(); it != stalledDests.end();) {
        it = now - it->second >= FlowLimits::kStallRetryMs ? stalledDests.erase(it) : ++it;
    }
    stalledDests[queueName] = now;
}

// ---- incoming path ----

size_t SessionManager::IncomingRoomPackets() const {
    const size_t waiting = incoming.size() + dispatchPendingPackets.load(std::memory_order_relaxed);
    return waiting >= FlowLimits::kIncomingPackets ? 0 : FlowLimits::kIncomingPackets - waiting;
}

size_t SessionManager::IncomingRoomBytes() const {
    const size_t waiting = incomingBytes + dispatchPendingBytes.load(std::memory_order_relaxed);
    return waiting >= FlowLimits::kIncomingBytes ? 0 : FlowLimits::kIncomingBytes - waiting;
}

bool SessionManager::IncomingFull() const {
    return IncomingRoomPackets() == 0 || IncomingRoomBytes() == 0;
}

void SessionManager::HandingOver(const SharePacket& packet) {
    // The owner thread is the one writer of both counts.
    const size_t footprint = Footprint(packet);
    dispatchPendingPackets.store(dispatchPendingPackets.load(std::memory_order_relaxed) - 1,
                                 std::memory_order_relaxed);
    const size_t bytes = dispatchPendingBytes.load(std::memory_order_relaxed);
    dispatchPendingBytes.store(bytes - std::min(bytes, footprint), std::memory_order_relaxed);
    if (receiveThrottledSeen.load(std::memory_order_relaxed)) ResumeReceiveIfRoom();
}

void SessionManager::ResumeReceiveIfRoom() {
    {
        Locked lock(incomingLock);
        // A chunk's worth of records, or half a ring's bytes: the drain then
        // moves on by more than a record at each wake.
        if (!receiveThrottled || IncomingRoomPackets() < kResumeRoomPackets ||
            IncomingRoomBytes() < kResumeRoomBytes)
            return;
        receiveThrottled = false;
        receiveThrottledSeen.store(false, std::memory_order_relaxed);
    }
    // At the semaphore's maximum a wake-up is pending anyway.
    recvQueue.WakeSemaphore().Signal();
}

bool SessionManager::HandOverReceived(ReceivedChunk& chunk, bool recordsLeft) {
    Locked lock(incomingLock);
    // Should a node allocation fail, what is left of the chunk is released
    // with it: the drain's loss on out of memory.
    for (size_t i = 0; i < chunk.size; ++i)
        incomingSpare.Append(incoming, std::move(chunk.packets[i]));
    incomingBytes += chunk.bytes;
    chunk.size = 0;
    chunk.bytes = 0;
    incomingQueued.store(incoming.size(), std::memory_order_seq_cst);
    receiveRoomPackets = IncomingRoomPackets();
    receiveRoomBytes = IncomingRoomBytes();
    // The stop at the caps is decided here, under incomingLock, where the
    // dispatch drain that empties the list also reads the flag: a stop is
    // never missed by the dispatch that would resume it.
    if (!recordsLeft || !IncomingFull()) return false;
    receiveThrottled = true;
    receiveThrottledSeen.store(true, std::memory_order_relaxed);
    drainThrottled = true;
    return true;
}

void SessionManager::ReceiveIncoming() {
    // Read under the ring's mutex into a chunk and handed to the owner
    // thread a chunk at a time, under one hold of incomingLock: the owner,
    // which takes that lock to dispatch, is not met once per record.
    ReceivedChunk chunk;
    // Declared after the chunk, so that its unused packets go back first.
    PacketSupply supply;
    // Rare events met under the queue mutex, reported once it is let go.
    bool reset = false, capReached = false;
    try {
        // Another process may keep our own queue mutex (or the wait fails
        // outright): unlocked, the ring is not ours to read, and the worker
        // tries again on its next turn.
        MutexLock read(recvQueue.QueueMutex(), SharePacketQueue::kLockWaitMs);
        const bool retrying = receiveRetry;
        receiveRetry = !read.Held();
        if (receiveRetry) {
            if (!retrying)
                platform::Log(platform::kLogWarning, platform::kEventLockTimedOut,
                              "manager '%s': another process kept this manager's own queue "
                              "locked past %u ms; its records are read once it lets go",
                              managerName.c_str(),
                              static_cast<unsigned>(SharePacketQueue::kLockWaitMs));
            return;
        }
        drainThrottled = false;
        // A pair handed to AddPeer in this drain; records of one sender and
        // session mostly come in runs, and each pair is recorded once a drain.
        bool peerNoted = false;
        // No well-behaved writer can add records while we hold the mutex, so
        // the ring holds at most this many; the bound keeps a process that
        // ignores the mutex from holding this drain forever.
        uint32_t most = recvQueue.DataCapacity() / kRecordFixedSize;
        for (; most > 0 && recvQueue.Count() != 0; --most) {
            // The room last seen is used up (it only grows meanwhile, as the
            // owner dispatches; send-failure notices aside, which may pass the
            // caps by those raised during one chunk), or the chunk is full:
            // the chunk is handed over and the caps are looked at again.
            if (receiveRoomPackets == 0 || receiveRoomBytes == 0 ||
                chunk.size == chunk.packets.size()) {
                if (HandOverReceived(chunk, true)) {
                    capReached = !incomingCapped;
                    incomingCapped = true;
                    break;
                }
            }
            PacketPtr packet = supply.Next(recvQueue.Count());
            if (!recvQueue.ReadPacket(*packet)) {
                // The count said a record was there: what lay there did not
                // decode, and the queue was reset.
                counters.corruptRecords.Add();
                reset = true;
                break;
            }
            counters.recordsRead.Add();
            // Notices are made only by this manager itself; one that arrives
            // through the queue is another process's forgery.
            if (packet->kind == SharePacket::kKindSendFailNotice ||
                packet->kind == SharePacket::kKindUndeliveredNotice) {
                counters.corruptRecords.Add();
                continue;
            }
            // Before the packet is handed over: the owner thread may dispatch
            // and release it as soon as incomingLock is left. (Not after, from
            // a copy of the names: two strings built per packet.)
            if (!peerNoted || packet->srcManager != notedPeerManager ||
                packet->sessionName != notedPeerSession) {
                AddPeer(packet->srcManager, packet->sessionName, PeerList::Source::kReceived);
                notedPeerManager = packet->srcManager;
                notedPeerSession = packet->sessionName;
                peerNoted = true;
            }
            const size_t footprint = Footprint(*packet);
            --receiveRoomPackets;
            receiveRoomBytes -= std::min(receiveRoomBytes, footprint);
            chunk.bytes += footprint;
            chunk.packets[chunk.size++] = std::move(packet);
        }
        if (chunk.size != 0) HandOverReceived(chunk, false);
        // The ring was emptied: an incoming-cap episode is over.
        if (!drainThrottled) incomingCapped = false;
    } catch (...) {
        // Out of memory part-way: what was read is still handed over when it
        // can be, and the owner gets its wake-up.
        try {
            if (chunk.size != 0) HandOverReceived(chunk, false);
        } catch (...) {
        }
        WakeOwner();
        throw;
    }
    WakeOwner();
    if (reset)
        platform::Log(platform::kLogError, platform::kEventQueueReset,
                      "manager '%s': a record in this manager's queue did not decode (another "
                      "process wrote it); the queue was reset and what it held is lost",
                      managerName.c_str());
    if (capReached)
        platform::Log(platform::kLogWarning, platform::kEventCapReached,
                      "manager '%s': %lu packets wait for the owner thread (the incoming cap); "
                      "records stay in the queue, whose senders drop when it is full, until "
                      "the owner thread dispatches",
                      managerName.c_str(),
                      static_cast<unsigned long>(incomingQueued.load(std::memory_order_relaxed)));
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
            [this] { return incomingQueued.load(std::memory_order_acquire) != 0 || !Started(); },
            spinMostNs);
        // Cleared before the last look, both sequentially consistent with the
        // worker's count and its look at the flag, so a packet queued
        // meanwhile is seen here or wakes us.
        ownerWatching.store(false, std::memory_order_seq_cst);
        if (incomingQueued.load(std::memory_order_seq_cst) != 0) {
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
    if (incomingQueued.load(std::memory_order_seq_cst) != 0) wake.Post();
    return handed;
}

SessionManager::DispatchResult SessionManager::DispatchIncoming(int* handed) {
    if (!Started()) return kKept;
    {
        Locked lock(incomingLock);
        // The nodes of the packets the last drains handed over go back to
        // the reserve in the same hold.
        incomingSpare.Keep(dispatchedNodes);
        // Behind what an outer drain (this drain's caller, through a handler)
        // has still to hand over: one list, taken from the front by whichever
        // drain runs, keeps the order in which the packets arrived.
        // They still wait for the owner thread, and still count against the
        // caps until each is handed over.
        dispatchPendingPackets.store(
            dispatchPendingPackets.load(std::memory_order_relaxed) + incoming.size(),
            std::memory_order_relaxed);
        dispatchPendingBytes.store(
            dispatchPendingBytes.load(std::memory_order_relaxed) + incomingBytes,
            std::memory_order_relaxed);
        dispatchBatch.splice(dispatchBatch.end(), incoming);
        incomingBytes = 0;
        incomingQueued.store(0, std::memory_order_relaxed);
    }
    // The receive drain left records in the ring at the caps: woken as soon
    // as the handing over below (or an earlier one) made room.
    if (receiveThrottledSeen.load(std::memory_order_relaxed)) ResumeReceiveIfRoom();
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
            counters.discardedIncoming.AddShared(dispatchBatch.size());
            dispatchBatch.clear();
            dispatchPendingPackets.store(0, std::memory_order_relaxed);
            dispatchPendingBytes.store(0, std::memory_order_relaxed);
            break;
        }
        // Off dispatchBatch before the handler runs: a nested drain goes on
        // with the next one.
        done.splice(done.end(), dispatchBatch, dispatchBatch.begin());
        HandingOver(*done.back());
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
    if (dispatchedNodes.size() > kNodesHeldBack) {
        Locked lock(incomingLock);
        incomingSpare.Keep(dispatchedNodes);
    }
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
            counters.droppedNoHandler.Add();
            // A registered session set up without user data or a handler
            // gets no call at all: said once, below, with no lock held.
            tell = session != nullptr && session->FirstDropForNoHandler();
        } else {
            if (recv != nullptr) counters.handed.Add();
            session->AddRef();
            handlersRunning.fetch_add(1, std::memory_order_relaxed);
        }
    }
    if (sendFail == nullptr && recv == nullptr && untold == nullptr) {
        if (tell)
            platform::Log(platform::kLogWarning, platform::kEventNoHandler,
                          "manager '%s': session '%s' has no %s, so its %s are dropped",
                          managerName.c_str(), packet.sessionName.c_str(),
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

// ---- peers and notices ----

void SessionManager::AddPeer(const std::string& peerManager, const std::string& sessionName,
                             PeerList::Source source) {
    Locked lock(peerLock);
    peers.Add(peerManager, sessionName, source);
}

void SessionManager::RemovePeer(const std::string& peerManager, const std::string& sessionName) {
    Locked lock(peerLock);
    peers.Remove(peerManager, sessionName);
}

void SessionManager::QueueSendFailNotice(const std::string& sessionName,
                                         const std::string& goneManager) {
    PacketPtr notice = SharePacket::Make();
    notice->kind = SharePacket::kKindSendFailNotice;
    notice->destManager = goneManager;
    notice->sessionName = sessionName;
    QueueNotice(std::move(notice));
}

void SessionManager::QueueNotice(PacketPtr notice) {
    {
        Locked lock(incomingLock);
        // Notices wait for the owner thread like received packets and share
        // their cap; past it one is dropped (released) rather than the
        // process exhausted.
        if (IncomingFull()) {
            counters.droppedAtIncomingCap.Add();
            return;
        }
        counters.noticesRaised.Add();
        const size_t footprint = Footprint(*notice);
        incomingSpare.Append(incoming, std::move(notice));
        incomingBytes += footprint;
        incomingQueued.store(incoming.size(), std::memory_order_seq_cst);
    }
    WakeOwner();
}

void SessionManager::QueueUndeliveredNotice(const SharePacket& packet,
                                            DestStatsTable::Outcome reason) {
    try {
        PacketPtr notice = SharePacket::Make();
        notice->kind = SharePacket::kKindUndeliveredNotice;
        notice->destManager = packet.destManager;
        notice->sessionName = packet.sessionName;
        notice->msgType = packet.msgType;
        notice->undeliveredReason = static_cast<int32_t>(reason);
        QueueNotice(std::move(notice));
    } catch (const std::bad_alloc&) {
        // Told to nobody, as a notice past the cap.
        Locked lock(incomingLock);
        counters.droppedAtIncomingCap.Add();
    }
}

void SessionManager::TrimReserves() {
    // What the flow kept for reuse and did not use since the last trim goes
    // back to the system: everything after an idle second, what a past peak
    // left in a flow that goes on.
    {
        Locked lock(outgoingLock);
        outgoingSpare.Trim();
    }
    {
        Locked lock(incomingLock);
        incomingSpare.Trim();
    }
    PacketPool::Trim();
    sentNodes.clear();
}

void SessionManager::SweepPeers() {
    // Managers found gone, once each, reported when no lock is held.
    std::vector<std::string> goneNames;
    {
        // Queues of managers found gone are closed after peerLock is left:
        // Close waits for a queue's named mutex, which is never waited for
        // while peerLock is held.
        std::vector<std::unique_ptr<SharePacketQueue>> gone;
        Locked queues(queueLock);
        {
            Locked lock(peerLock);
            // Each pair is probed by itself, so a manager in several pairs
            // raises one notice for each of them. The list holds no pair with
            // an empty manager name.
            for (size_t i = 0; i < peers.Size();) {
                const Peer& peer = peers.At(i);
                const platform::Liveness liveness = ProbeDest(peer.managerName.c_str());
                // A probe that could not look keeps the pair for the next sweep.
                if (liveness != platform::Liveness::kGone) {
                    if (liveness == platform::Liveness::kCannotTell) {
                        livenessUnknown.fetch_add(1, std::memory_order_relaxed);
                    }
                    ++i;
                    continue;
                }
                auto cached = destQueues.find(RecvQueueBaseName(peer.managerName));
                if (cached != destQueues.end()) {
                    gone.push_back(std::move(cached->second));
                    destQueues.erase(cached);
                }
                if (std::find(goneNames.begin(), goneNames.end(), peer.managerName) ==
                    goneNames.end())
                    goneNames.push_back(peer.managerName);
                QueueSendFailNotice(peer.sessionName, peer.managerName);
                peers.EraseAt(i);
            }
        }
        for (auto& queue : gone) queue->Close();
    }
    for (const std::string& name : goneNames)
        platform::Log(platform::kLogInfo, platform::kEventDestGone,
                      "manager '%s': peer '%s' is gone; its sessions here were notified",
                      managerName.c_str(), name.c_str());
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

void SessionManager::ClearDestQueues() {
    Locked lock(queueLock);
    for (auto& entry : destQueues) {
        if (entry.second) entry.second->Close();
    }
    destQueues.clear();
    stalledDests.clear();
}

// The packets are released when the list taken goes, outside the lock.
void SessionManager::ClearOutgoing() {
    counters.discardedOutgoing.AddShared(
        TakeAll(outgoingLock, outgoing, outgoingBytes, outgoingQueued).size());
    Locked lock(outgoingLock);
    outgoingSpare.Clear();
}

void SessionManager::ClearIncoming() {
    counters.discardedIncoming.AddShared(
        TakeAll(incomingLock, incoming, incomingBytes, incomingQueued).size());
    Locked lock(incomingLock);
    incomingSpare.Clear();
}

}  // namespace sessionlink
