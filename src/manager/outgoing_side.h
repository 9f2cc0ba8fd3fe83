#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "kernel/named_semaphore.h"
#include "kernel/worker_thread.h"
#include "manager/critical_section.h"
#include "manager/dest_stats_table.h"
#include "manager/manager_core.h"
#include "manager/spare_nodes.h"
#include "manager/spin_budget.h"
#include "packet/record_view.h"
#include "packet/share_packet.h"
#include "platform/status.h"
#include "queue/share_packet_queue.h"

namespace sessionlink {

class IncomingSide;

// A manager's outgoing side: the list of packets posted and not yet sent,
// the send worker that drains it into the destinations' rings (in runs, one
// per destination), the destinations' queues it keeps open and the stalls it
// remembers, and the settling of each packet's outcome. Posts come from any
// thread; the send worker runs SendTurn.
//
// Its locks, outer first: outgoingLock, queueLock, then (inside queueLock)
// the destinations' named queue mutexes and the core's peerLock. Neither is
// held while a notice is queued for the owner thread except queueLock (the
// incoming side's lock comes after it).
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
    bool PostPacket(PacketPtr packet);
    bool PostRecordAtOnce(const tagSharePacketData& data);
    enum class PostTry {
        kWritten,
        kRingFull,    // no room in the destination's ring now
        kLockBusy,    // the destination's queue mutex not free at once
        kBehind,      // packets queued earlier are still on their way, the
                      // send worker holds the destination's queues, or the
                      // queue open here was of a run that has ended
        kGone,        // no manager runs under the destination's name
        kTooLarge,    // no ring of the destination's size holds the record
        kCannotTell,  // the liveness probe could not look
        kStopped,     // the manager is not started
    };
    PostTry TryPostRecord(const tagSharePacketData& data);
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
    Turn SendTurn(const WorkerThread& worker);

    // Stop's part: wakes the send worker now rather than at the end of its
    // wait. Any thread.
    void WakeWorker();
    // Closes every destination queue and forgets the stalls, then discards
    // (counting) what waits to be sent. Stop and WaitForEnd.
    void Clear();

    // For the white-box tests' door.
    const NamedSemaphore& SendSignal() const { return sendSignal; }
    bool SendWorkerSleeps() const { return sendSleeping.load(std::memory_order_seq_cst); }
    CriticalSection& QueueLock() { return queueLock; }
    size_t DestQueueCount();
    size_t QueuedCount();

    // What became of one delivery; each outcome moves its own counter.
    enum class Delivery {
        kWritten,
        kRingFull,
        kTooLarge,
        kGone,          // no manager runs under the name
        kGoneDeclared,  // the same, of a destination whose queue was open
        kLockWaitTimedOut,
        kLockBusy,  // a stalled destination's mutex not free at once
        kCannotTell,
        kOther,
    };

  private:
    using BatchIt = std::list<PacketPtr>::iterator;

    // PostPacket's accepted path: appends and wakes the send worker. Caller
    // holds outgoingLock.
    void QueueOutgoing(PacketPtr packet, size_t footprint);
    // The shortcut of a post while nothing waits to be sent: writes the
    // record to its destination's ring at once if no step needs a wait (the
    // queue open already, the destination alive and not stalled, its mutex
    // free, room in the ring), and counts it posted and written; false
    // leaves it to the send worker. Caller holds outgoingLock.
    bool WrittenAtOnce(const RecordView& record);
    bool TryDeliverNow(const RecordView& record);
    // TryPostRecord's step under queueLock (which the caller holds): the
    // probe, the queue opened if need be, and the write.
    PostTry WriteUnderQueueLock(const RecordView& record);
    // The send worker's drain of the list.
    void SendOutgoing();
    // The packets [first, last) of a send batch, all for one destination,
    // delivered as one step: one probe, one hold of the destination's queue
    // mutex for all their records, one release of its semaphore. Each
    // packet's outcome goes to outcomes[its place in the run]. Returns how
    // many of them, from first, it settled: fewer than all when the ring
    // filled, and the rest then makes a run of its own.
    size_t DeliverRun(BatchIt first, BatchIt last, Delivery* outcomes);
    // Counts the outcome, and reports the rare ones to the log (no lock held).
    void SettleDelivery(Delivery outcome, const SharePacket& packet);
    // Adds a run's outcomes to its destination's counts.
    void NoteRunOutcomes(const std::string& dest, const Delivery* outcomes, size_t count);
    // How long a delivery may wait for the queue mutex of that destination;
    // caller holds queueLock.
    uint32_t LockWaitFor(const std::string& queueName);
    void NoteStall(const std::string& queueName);
    void SweepPeers();
    // Gives back what the lists reserve and the PacketPool kept and did not
    // use since the last call; the send worker calls it about once a second,
    // busy or idle.
    void TrimReserves();
    void ClearDestQueues();
    void ClearOutgoing();

    ManagerCore& core;
    IncomingSide& incoming;
    NamedSemaphore sendSignal;
    CriticalSection outgoingLock;
    CriticalSection queueLock;
    std::list<PacketPtr> outgoing;  // under outgoingLock
    size_t outgoingBytes = 0;       // under outgoingLock
    SpareNodes outgoingSpare;       // under outgoingLock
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
    bool outgoingCapped = false;
    // Destinations whose queue mutex wait timed out, and when (under
    // queueLock). Entries older than the retry period are pruned on every
    // insert, so a time-out per entry bounds the map's size.
    std::map<std::string, uint64_t> stalledDests;
    std::map<std::string, std::unique_ptr<SharePacketQueue>> destQueues;  // under queueLock
    // What became of the posts to each destination.
    DestStatsTable destStats;
    // DeliverRun's scratch names (under queueLock): the destination's
    // queue base name and its liveness mutex name.
    std::string deliverQueueName;
    std::string deliverProbeName;
    // The same for a record written at once (TryDeliverNow): its
    // destination's and session's names.
    std::string deliverDestName;
    std::string deliverSessionName;
};

}  // namespace sessionlink
