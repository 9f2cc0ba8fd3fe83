#include "manager/outgoing_side.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <iterator>
#include <thread>
#include <utility>
#include <vector>

#include "manager/dest_liveness.h"
#include "manager/flow_limits.h"
#include "manager/incoming_side.h"
#include "manager/manager_thread.h"
#include "manager/packet_lists.h"
#include "packet/packet_codec.h"
#include "packet/packet_pool.h"
#include "packet/packet_returns.h"
#include "platform/event_log.h"
#include "platform/mutex.h"
#include "platform/thread.h"
#include "queue/queue_names.h"
#include "session/session.h"

namespace sessionlink {

using platform::WaitResult;

namespace {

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

// Whether PostPacket writes a record itself when nothing waits to be sent.
// Not where taking a free queue mutex is a kernel call (Windows): the send
// worker's runs take it once for many packets, a post would take it for
// each, and under Wine each take is a server round trip.
constexpr bool kDeliverAtPost = platform::Mutex::kFreeLockMakesNoCall;

// The largest record any ring holds: a destination of any build makes its
// ring this size.
constexpr uint32_t kLargestRecord = SharePacketQueue::kRegionCapacity - kRingHeaderSize;

// The send worker's longest sleep, and how often it gives back what the
// flow kept and did not use.
constexpr uint32_t kSendWaitMs = ManagerThread::kWaitMs;
constexpr uint64_t kTrimPeriodNs = ManagerThread::kTrimPeriodNs;

// Runs one step of the send worker. Out of memory inside it loses what that
// step had taken (released, never leaked) and the worker goes on; false then.
template <typename Step>
bool Completed(Step&& step) {
    try {
        step();
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

OutgoingSide::OutgoingSide(ManagerCore& core, IncomingSide& incoming)
    : core(core), incoming(incoming) {
    sendSignal.Create(nullptr);
}

OutgoingSide::~OutgoingSide() {
    sendSignal.Close();
}

// ---- posts ----

bool OutgoingSide::PostPacket(PacketPtr packet) {
    char name[256];
    size_t waiting = 0;
    {
        Locked lock(outgoingLock);
        // Stop clears `started` before it empties outgoing under this lock: a
        // post that finds it set is emptied by that Stop (or by WaitForEnd),
        // and one that comes later is refused here.
        if (!core.Started()) return false;
        packet->srcManager = core.name;
        const size_t footprint = Footprint(*packet);
        // The send worker is behind (a destination stalls it, or posts
        // outpace it): refuse rather than grow without bound. A packet larger
        // than the cap could never fit a receive ring either.
        if (outgoing.size() < FlowLimits::kOutgoingPackets &&
            footprint <= FlowLimits::kOutgoingBytes - outgoingBytes) {
            outgoingCapped = false;
            if (WrittenAtOnce(RecordView::Of(*packet))) return true;
            core.counters.posted.Add();
            QueueOutgoing(std::move(packet), footprint);
            return true;
        }
        core.counters.postRefused.Add();
        // Reported once per episode, with no lock held.
        if (outgoingCapped) return false;
        outgoingCapped = true;
        (void)std::snprintf(name, sizeof name, "%s", core.name.c_str());
        waiting = outgoing.size();
    }
    platform::Log(platform::kLogWarning, platform::kEventCapReached,
                  "manager '%s': a post was refused at the outgoing cap (%lu packets waiting to "
                  "be sent); posts are refused until the send worker catches up",
                  name, static_cast<unsigned long>(waiting));
    return false;
}

bool OutgoingSide::PostRecordAtOnce(const tagSharePacketData& data) {
    if (!kDeliverAtPost) return false;
    RecordView record = RecordOf(data);
    Locked lock(outgoingLock);
    if (!core.Started()) return false;
    record.srcManager = core.name;
    if (!WrittenAtOnce(record)) return false;
    outgoingCapped = false;
    return true;
}

bool OutgoingSide::WrittenAtOnce(const RecordView& record) {
    // Nothing waits to be sent, and the send worker holds no batch: written
    // here at once when nothing on its way must be waited for, a hand-off
    // less. Else the worker delivers it, in order.
    if (!kDeliverAtPost || !outgoing.empty() || sendBatchHeld.load(std::memory_order_acquire) ||
        !TryDeliverNow(record))
        return false;
    core.counters.posted.Add();
    core.counters.writtenAtPost.Add();
    return true;
}

bool OutgoingSide::TryDeliverNow(const RecordView& record) {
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
    core.AddPeer(deliverDestName, deliverSessionName, PeerList::Source::kDelivery);
    SharePacketQueue& queue = *cached->second;
    MutexLock write(queue.QueueMutex(), 0);
    if (!write.Held() || queue.WriteRecord(record) == 0) return false;
    queue.Announce();
    destStats.Add(record.destManager, DestStatsTable::kWritten, 1, NowMs());
    return true;
}

OutgoingSide::PostTry OutgoingSide::TryPostRecord(const tagSharePacketData& data) {
    RecordView record = RecordOf(data);
    {
        // Posts queued before this one go first: the caller's own earlier
        // posts are among them, and their order is kept.
        Locked lock(outgoingLock);
        if (!core.Started()) return PostTry::kStopped;
        if (!outgoing.empty() || sendBatchHeld.load(std::memory_order_acquire))
            return PostTry::kBehind;
        // The post's session keeps a Stop, and so a new Start, from
        // beginning before this call returns: the name stays as it is.
        record.srcManager = core.name;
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
        core.counters.posted.Add();
        core.counters.writtenAtPost.Add();
    }
    return tried;
}

OutgoingSide::PostTry OutgoingSide::WriteUnderQueueLock(const RecordView& record) {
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
    core.AddPeer(deliverDestName, deliverSessionName, PeerList::Source::kDelivery);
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
void OutgoingSide::QueueOutgoing(PacketPtr packet, size_t footprint) {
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
DestStatsTable::Outcome DestOutcomeOf(OutgoingSide::Delivery outcome);
}  // namespace

void OutgoingSide::SendOutgoing() {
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
        if (!core.Started()) {
            core.counters.discardedOutgoing.AddShared(left);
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
                incoming.QueueUndeliveredNotice(**first, DestOutcomeOf(outcomes[i]));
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

DestStatsTable::Outcome DestOutcomeOf(OutgoingSide::Delivery outcome) {
    using D = OutgoingSide::Delivery;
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

void OutgoingSide::NoteRunOutcomes(const std::string& dest, const Delivery* outcomes,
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

void OutgoingSide::NoteWaitEnded(std::string_view dest, DestStatsTable::Outcome outcome) {
    (outcome == DestStatsTable::kWaitTimedOut ? core.counters.waitsTimedOut
                                              : core.counters.waitsRefused)
        .AddShared();
    destStats.Add(dest, outcome, 1, NowMs());
}

bool OutgoingSide::DestStats(std::string_view dest, DestStatsTable::Counts* counts,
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

void OutgoingSide::SettleDelivery(Delivery outcome, const SharePacket& packet) {
    switch (outcome) {
        case Delivery::kWritten:
            core.counters.written.Add();
            return;
        case Delivery::kRingFull:
            core.counters.droppedRingFull.Add();
            return;
        case Delivery::kTooLarge:
            core.counters.droppedTooLarge.Add();
            return;
        case Delivery::kGone:
            core.counters.droppedDestGone.Add();
            return;
        case Delivery::kGoneDeclared:
            core.counters.droppedDestGone.Add();
            platform::Log(platform::kLogInfo, platform::kEventDestGone,
                          "manager '%s': destination '%s' is gone; its sessions' packets to it "
                          "are dropped with a send-failure notice",
                          packet.srcManager.c_str(), packet.destManager.c_str());
            return;
        case Delivery::kLockWaitTimedOut:
            core.counters.droppedLockTimeout.Add();
            platform::Log(platform::kLogWarning, platform::kEventLockTimedOut,
                          "manager '%s': destination '%s' kept its queue locked past %u ms; its "
                          "packets are dropped unless its lock is free at once for the next "
                          "%u ms",
                          packet.srcManager.c_str(), packet.destManager.c_str(),
                          static_cast<unsigned>(SharePacketQueue::kLockWaitMs),
                          static_cast<unsigned>(FlowLimits::kStallRetryMs));
            return;
        case Delivery::kLockBusy:
            core.counters.droppedLockTimeout.Add();
            return;
        case Delivery::kCannotTell:
            core.counters.droppedCannotTell.Add();
            return;
        case Delivery::kOther:
            core.counters.droppedOther.Add();
            return;
    }
}

OutgoingSide::FlushResult OutgoingSide::Flush(int timeoutMs) {
    const uint64_t target = core.counters.posted.Get();
    const uint64_t deadline = NowMs() + static_cast<uint64_t>(timeoutMs > 0 ? timeoutMs : 0);
    for (uint32_t naps = 0;; ++naps) {
        const uint64_t settled = core.counters.Settled();
        // Looked at after the counts: Stop clears `started` before it counts
        // what it discards, so a sum that holds a discard is never taken for
        // packets the worker settled in order.
        if (!core.Started()) return FlushResult::kStopped;
        if (settled >= target) return FlushResult::kFlushed;
        if (timeoutMs >= 0 && NowMs() >= deadline) return FlushResult::kTimedOut;
        if (naps < 64)
            std::this_thread::yield();
        else
            platform::Thread::Sleep(1);
    }
}

size_t OutgoingSide::DeliverRun(BatchIt first, BatchIt last, Delivery* outcomes) {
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
        core.livenessUnknown.fetch_add(count, std::memory_order_relaxed);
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
                core.RemovePeer(dest, (*it)->sessionName);
                incoming.QueueSendFailNotice((*it)->sessionName, dest);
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
        core.AddPeer(dest, (*it)->sessionName, PeerList::Source::kDelivery);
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

uint32_t OutgoingSide::LockWaitFor(const std::string& queueName) {
    auto stall = stalledDests.find(queueName);
    if (stall == stalledDests.end()) return SharePacketQueue::kLockWaitMs;
    return NowMs() - stall->second < FlowLimits::kStallRetryMs ? 0 : SharePacketQueue::kLockWaitMs;
}

void OutgoingSide::NoteStall(const std::string& queueName) {
    const uint64_t now = NowMs();
    for (auto it = stalledDests.begin(); it != stalledDests.end();) {
        it = now - it->second >= FlowLimits::kStallRetryMs ? stalledDests.erase(it) : ++it;
    }
    stalledDests[queueName] = now;
}

void OutgoingSide::TrimReserves() {
    // What the flow kept for reuse and did not use since the last trim goes
    // back to the system: everything after an idle second, what a past peak
    // left in a flow that goes on.
    {
        Locked lock(outgoingLock);
        outgoingSpare.Trim();
    }
    incoming.TrimSpare();
    PacketPool::Trim();
    sentNodes.clear();
}

void OutgoingSide::SweepPeers() {
    // Managers found gone, once each, reported when no lock is held.
    std::vector<std::string> goneNames;
    {
        // Queues of managers found gone are closed after peerLock is left:
        // Close waits for a queue's named mutex, which is never waited for
        // while peerLock is held.
        std::vector<std::unique_ptr<SharePacketQueue>> gone;
        Locked queues(queueLock);
        {
            Locked lock(core.peerLock);
            // Each pair is probed by itself, so a manager in several pairs
            // raises one notice for each of them. The list holds no pair with
            // an empty manager name.
            for (size_t i = 0; i < core.peers.Size();) {
                const Peer& peer = core.peers.At(i);
                const platform::Liveness liveness = ProbeDest(peer.managerName.c_str());
                // A probe that could not look keeps the pair for the next sweep.
                if (liveness != platform::Liveness::kGone) {
                    if (liveness == platform::Liveness::kCannotTell) {
                        core.livenessUnknown.fetch_add(1, std::memory_order_relaxed);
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
                incoming.QueueSendFailNotice(peer.sessionName, peer.managerName);
                core.peers.EraseAt(i);
            }
        }
        for (auto& queue : gone) queue->Close();
    }
    for (const std::string& name : goneNames)
        platform::Log(platform::kLogInfo, platform::kEventDestGone,
                      "manager '%s': peer '%s' is gone; its sessions here were notified",
                      core.name.c_str(), name.c_str());
}

void OutgoingSide::ClearDestQueues() {
    Locked lock(queueLock);
    for (auto& entry : destQueues) {
        if (entry.second) entry.second->Close();
    }
    destQueues.clear();
    stalledDests.clear();
}

// The packets are released when the list taken goes, outside the lock.
void OutgoingSide::ClearOutgoing() {
    core.counters.discardedOutgoing.AddShared(
        TakeAll(outgoingLock, outgoing, outgoingBytes, outgoingQueued).size());
    Locked lock(outgoingLock);
    outgoingSpare.Clear();
}

OutgoingSide::Turn OutgoingSide::SendTurn(const WorkerThread& worker) {
    const uint64_t start = SpinBudget::NowNs();
    // Posts written at once by PostPacket never wake this worker: a wait
    // that saw one is not idle, and runs no sweep, as if it had been woken.
    const uint64_t writtenAtPost = core.counters.writtenAtPost.Get();
    auto posted = [this, &worker] {
        return outgoingQueued.load(std::memory_order_acquire) != 0 || worker.StopRequested();
    };
    Turn turn{WaitResult::kSignalled, false, false};
    const bool caught = sendSpin.Spin(posted);
    if (!caught) {
        // Sequentially consistent with QueueOutgoing's count and its look at
        // the flag: a post after the look below sees the flag and releases.
        sendSleeping.store(true, std::memory_order_seq_cst);
        if (outgoingQueued.load(std::memory_order_seq_cst) == 0 && !worker.StopRequested()) {
            const uint64_t slept = SpinBudget::NowNs();
            turn.wait = sendSignal.Wait(kSendWaitMs);
            if (turn.wait == WaitResult::kSignalled) {
                SpinBudget::NoteWake(sendPostedNs.exchange(0, std::memory_order_relaxed), slept);
            }
        }
        sendSleeping.store(false, std::memory_order_relaxed);
    }
    if (turn.wait == WaitResult::kSignalled) {
        sendSpin.NoteArrival(start, caught);
    } else {
        sendSpin.NoteIdle();
    }
    // About once a second, busy or idle, what the flow kept and did not use
    // goes back (a flow that never pauses would otherwise keep its peak).
    const uint64_t now = SpinBudget::NowNs();
    if (now - lastTrimNs >= kTrimPeriodNs) {
        lastTrimNs = now;
        (void)Completed([this] { TrimReserves(); });
    }
    if (turn.wait == WaitResult::kSignalled) {
        turn.drained = Completed([this] { SendOutgoing(); });
    } else if (turn.wait == WaitResult::kTimedOut &&
               core.counters.writtenAtPost.Get() == writtenAtPost) {
        turn.swept = Completed([this] { SweepPeers(); });
    }
    return turn;
}

void OutgoingSide::WakeWorker() {
    if (sendSignal.Owned()) sendSignal.Signal();
}

void OutgoingSide::Clear() {
    ClearDestQueues();
    ClearOutgoing();
}

size_t OutgoingSide::DestQueueCount() {
    Locked lock(queueLock);
    return destQueues.size();
}

size_t OutgoingSide::QueuedCount() {
    Locked lock(outgoingLock);
    return outgoing.size();
}

}  // namespace sessionlink
