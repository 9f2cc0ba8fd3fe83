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
#include "packet/recycling/packet_pool.h"
#include "packet/recycling/packet_returns.h"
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
        !queues.WriteAtOnce(record))
        return false;
    core.counters.posted.Add();
    core.counters.writtenAtPost.Add();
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
    const PostTry tried = queues.TryWrite(record);
    if (tried == PostTry::kWritten) {
        // Counted under the lock that orders these counts' other movers.
        Locked lock(outgoingLock);
        core.counters.posted.Add();
        core.counters.writtenAtPost.Add();
    }
    return tried;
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
        left -= SendRun(first, batch.end(), outcomes.data(), returns);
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

size_t OutgoingSide::SendRun(BatchIt& first, BatchIt end, Delivery* outcomes,
                             PacketReturns& returns) {
    // Consecutive packets for one destination go as one run: nothing is
    // reordered, since runs keep the batch's order and a run is a stretch
    // of it. Each packet is settled (counted) by itself.
    BatchIt last = std::next(first);
    for (size_t n = 1; last != end && n < FlowLimits::kMostPerRun &&
                       (*last)->destManager == (*first)->destManager;
         ++n)
        ++last;
    // Out of memory in a run (a queue object, a peer, a stall entry)
    // comes before it writes anything: its first packet is dropped, as a
    // packet delivered alone would be, and the rest tries again as a run
    // of its own.
    std::fill_n(outcomes, FlowLimits::kMostPerRun, Delivery::kOther);
    size_t settled = 1;
    try {
        settled = queues.DeliverRun(first, last, outcomes);
    } catch (...) {
    }
    NoteRunOutcomes((*first)->destManager, outcomes, settled);
    // What the run left (the ring was full) starts the next run.
    for (size_t i = 0; i < settled; ++first, ++i) {
        SettleDelivery(outcomes[i], **first);
        if (outcomes[i] != Delivery::kWritten && Session::AnyUndeliveredHandler())
            incoming.QueueUndeliveredNotice(**first, DestOutcomeOf(outcomes[i]));
        returns.Add(*first);
    }
    return settled;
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
    (void)queues.Fill(dest, fill);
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

void OutgoingSide::ClearOutgoing() {
    {
        // The packets are released when the list taken goes, outside the
        // lock.
        std::list<PacketPtr> taken;
        {
            Locked lock(outgoingLock);
            taken.swap(outgoing);
            outgoingBytes = 0;
            outgoingQueued.store(0, std::memory_order_relaxed);
        }
        core.counters.discardedOutgoing.AddShared(taken.size());
    }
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
        turn.swept = Completed([this] { queues.SweepPeers(); });
    }
    return turn;
}

void OutgoingSide::WakeWorker() {
    if (sendSignal.Owned()) sendSignal.Signal();
}

void OutgoingSide::Clear() {
    queues.Clear();
    ClearOutgoing();
}

size_t OutgoingSide::DestQueueCount() {
    return queues.Count();
}

size_t OutgoingSide::QueuedCount() {
    Locked lock(outgoingLock);
    return outgoing.size();
}

}  // namespace sessionlink
