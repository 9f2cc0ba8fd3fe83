#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "manager/dest_queues.h"
#include "manager/dest_stats_table.h"
#include "manager/locked.h"
#include "manager/manager_core.h"
#include "manager/spin_budget.h"
#include "object_holders/named_semaphore.h"
#include "object_holders/worker_thread.h"
#include "packet/record_view.h"
#include "packet/recycling/spare_nodes.h"
#include "packet/share_packet.h"
#include "platform/status.h"
#include "platform/thread_annotations.h"
#include "queue/share_packet_queue.h"

namespace sessionlink {

class IncomingSide;
class PacketReturns;

// A manager's outgoing side: the list of packets posted and not yet sent,
// the send worker that drains it into the destinations' rings (in runs, one
// per destination, through DestQueues), and the settling of each packet's
// outcome. Posts come from any thread; the send worker runs SendTurn, whose
// sleep on sendSignal pairs with QueueOutgoing's look at sendSleeping.
//
// Its lock, outgoingLock, comes before DestQueues' queueLock (a post written
// at once takes both, only trying the second); no lock is held while an
// outcome is logged.
class OutgoingSide {
  public:
    OutgoingSide(ManagerCore& core, IncomingSide& incoming);
    ~OutgoingSide();
    OutgoingSide(const OutgoingSide&) = delete;
    OutgoingSide& operator=(const OutgoingSide&) = delete;

    // Whether sendSignal could be made; the manager cannot work without it.
    bool Constructed() const { return sendSignal.Owned(); }

    // See SessionManager: PostPacket, PostRecordAtOnce, TryPostRecord,
    // NoteWaitEnded, DestStats, Flush.
    bool PostPacket(PacketPtr packet) SL_EXCLUDES(outgoingLock);
    bool PostRecordAtOnce(const tagSharePacketData& data) SL_EXCLUDES(outgoingLock);
    using PostTry = DestQueues::PostTry;
    PostTry TryPostRecord(const tagSharePacketData& data) SL_EXCLUDES(outgoingLock);
    void NoteWaitEnded(std::string_view dest, DestStatsTable::Outcome outcome);
    bool DestStats(std::string_view dest, DestStatsTable::Counts* counts,
                   SharePacketQueue::Fill* fill);
    enum class FlushResult { kFlushed, kTimedOut, kStopped };
    FlushResult Flush(int timeoutMs);

    // What one turn of the send worker did.
    struct Turn {
        platform::WaitResult wait;
        bool drained;  // a drain of the list ran to its end
        bool swept;    // a sweep of the peers ran to its end
    };
    // The send worker's loop body: spins, then sleeps on sendSignal until a
    // post wakes it (or a second passes); then drains the list, or after an
    // idle second sweeps the peers; about once a second it also gives back
    // what the lists and the pool kept and did not use.
    Turn SendTurn(const WorkerThread& worker) SL_EXCLUDES(outgoingLock);

    // Stop's part: wakes the send worker now rather than at the end of its
    // wait. Any thread.
    void WakeWorker();
    // Closes every destination queue and forgets the stalls, then discards
    // (counting) what waits to be sent. Stop and WaitForEnd.
    void Clear() SL_EXCLUDES(outgoingLock);

    // What became of the posts to each destination (its own lock).
    const DestStatsTable& DestOutcomes() const { return destStats; }

    // For the white-box tests' door.
    const NamedSemaphore& SendSignal() const { return sendSignal; }
    bool SendWorkerSleeps() const { return sendSleeping.load(std::memory_order_seq_cst); }
    ManagerLock& QueueLock() { return queues.QueueLock(); }
    size_t DestQueueCount();
    size_t QueuedCount() SL_EXCLUDES(outgoingLock);

    using Delivery = DestQueues::Delivery;

  private:
    using BatchIt = std::list<PacketPtr>::iterator;

    // PostPacket's accepted path: appends and wakes the send worker. Caller
    // holds outgoingLock.
    void QueueOutgoing(PacketPtr packet, size_t footprint) SL_REQUIRES(outgoingLock);
    // The shortcut of a post while nothing waits to be sent: writes the
    // record to its destination's ring at once if no step needs a wait (the
    // queue open already, the destination alive and not stalled, its mutex
    // free, room in the ring), and counts it posted and written; false
    // leaves it to the send worker. Caller holds outgoingLock.
    bool WrittenAtOnce(const RecordView& record) SL_REQUIRES(outgoingLock);
    // The send worker's drain of the list: takes it whole, and sends it a
    // run at a time (SendRun: outcomes has room for a run's), each run's
    // packets settled from first on, which SendRun leaves at the first
    // packet it did not settle.
    void SendOutgoing() SL_EXCLUDES(outgoingLock);
    size_t SendRun(BatchIt& first, BatchIt end, Delivery* outcomes, PacketReturns& returns);
    // Counts the outcome, and reports the rare ones to the log (no lock held).
    void SettleDelivery(Delivery outcome, const SharePacket& packet);
    // Adds a run's outcomes to its destination's counts.
    void NoteRunOutcomes(const std::string& dest, const Delivery* outcomes, size_t count);
    // Gives back what the lists reserve and the PacketPool kept and did not
    // use since the last call; the send worker calls it about once a second,
    // busy or idle.
    void TrimReserves() SL_EXCLUDES(outgoingLock);
    void ClearOutgoing() SL_EXCLUDES(outgoingLock);

    ManagerCore& core;
    IncomingSide& incoming;
    NamedSemaphore sendSignal;
    ManagerLock outgoingLock;
    std::list<PacketPtr> outgoing SL_GUARDED_BY(outgoingLock);
    size_t outgoingBytes SL_GUARDED_BY(outgoingLock) = 0;
    SpareNodes outgoingSpare SL_GUARDED_BY(outgoingLock);
    // The send worker's: the nodes of the batch it last sent, given back
    // to outgoingSpare when it takes the next.
    std::list<PacketPtr> sentNodes;
    // The list's length, written under outgoingLock and read without it by
    // the spinning send worker.
    std::atomic<size_t> outgoingQueued{0};
    // Set while the send worker sleeps (or is about to) on sendSignal: only
    // then does a post release it. sendPostedNs: when the last such post
    // was made, for the wake cost.
    std::atomic<bool> sendSleeping{false};
    // Set (under outgoingLock) while the send worker holds a batch it took
    // and has not settled: posts then queue behind it.
    std::atomic<bool> sendBatchHeld{false};
    std::atomic<uint64_t> sendPostedNs{0};
    // The send worker's spin budget, and its last TrimReserves.
    SpinBudget sendSpin;
    uint64_t lastTrimNs = 0;
    // A cap episode under way, reported once when it began: the outgoing cap
    // refused a post (under outgoingLock; the next accepted post ends it).
    bool outgoingCapped SL_GUARDED_BY(outgoingLock) = false;
    // What became of the posts to each destination.
    DestStatsTable destStats;
    // The destinations' queues, opened on first use.
    DestQueues queues{core, incoming, destStats};
};

}  // namespace sessionlink
