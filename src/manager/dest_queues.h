#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "manager/dest_stats_table.h"
#include "manager/locked.h"
#include "manager/manager_core.h"
#include "packet/record_view.h"
#include "packet/share_packet.h"
#include "platform/liveness_probe.h"
#include "platform/thread_annotations.h"
#include "queue/share_packet_queue.h"

namespace sessionlink {

class IncomingSide;

// The outgoing side's hold on its destinations: the queues of the managers
// it writes to, opened on first use and kept open until the destination is
// found gone, the stalls it remembers (destinations that kept their queue
// mutex past the lock wait), and the writes themselves: a run of the send
// worker, a post written at once, a try of a post that waits for room. The
// peers' sweep is here too: it closes the queues of the managers it finds
// gone.
//
// queueLock is held through each of them, so that the lookup, the probe and
// the write are one step with respect to the sweep and Clear; inside it
// come the destinations' named queue mutexes, the core's peerLock and the
// incoming side's lock (the notices).
class DestQueues {
  public:
    DestQueues(ManagerCore& core, IncomingSide& incoming, DestStatsTable& destStats)
        : core(core), incoming(incoming), destStats(destStats) {}
    DestQueues(const DestQueues&) = delete;
    DestQueues& operator=(const DestQueues&) = delete;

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
    // What one try of a post that waits for room came to (see
    // SessionManager::TryPostRecord).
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

    using BatchIt = std::list<PacketPtr>::iterator;
    // The packets [first, last) of a send batch, all for one destination,
    // delivered as one step: one probe, one hold of the destination's queue
    // mutex for all their records, one release of its semaphore. Each
    // packet's outcome goes to outcomes[its place in the run]. Returns how
    // many of them, from first, it settled: fewer than all when the ring
    // filled, and the rest then makes a run of its own.
    size_t DeliverRun(BatchIt first, BatchIt last, Delivery* outcomes) SL_EXCLUDES(queueLock);
    // Writes the record to its destination's ring at once if no step needs a
    // wait (queueLock free, the queue open already, the destination alive
    // and not stalled, its mutex free, room in the ring); false leaves it to
    // the send worker.
    bool WriteAtOnce(const RecordView& record) SL_EXCLUDES(queueLock);
    // A post that waits for room, one try: the probe, the queue opened if
    // need be, and the write, each only tried (kBehind while another thread
    // holds queueLock).
    PostTry TryWrite(const RecordView& record) SL_EXCLUDES(queueLock);
    // The fill of dest's ring when its queue is open here (read without the
    // ring's mutex); false when not open, or another thread holds queueLock.
    bool Fill(std::string_view dest, SharePacketQueue::Fill* fill) SL_EXCLUDES(queueLock);

    // Send worker, after an idle second: probes every peer; of each manager
    // found gone, closes its queue, drops the pair and tells the session.
    void SweepPeers() SL_EXCLUDES(queueLock);
    // Closes every queue and forgets the stalls (Stop, WaitForEnd).
    void Clear() SL_EXCLUDES(queueLock);

    // For the white-box tests' door.
    ManagerLock& QueueLock() SL_RETURN_CAPABILITY(queueLock) { return queueLock; }
    size_t Count() SL_EXCLUDES(queueLock);

  private:
    // DeliverRun's steps, under queueLock: records the run's pairs; settles
    // a run whose destination is gone (a notice for each packet, as when each
    // was delivered alone; the first declares the destination gone when its
    // queue was open); opens the destination's queue, or settles the run
    // when that fails (nullptr); settles a run whose wait for the queue mutex
    // failed; writes the run into the held ring.
    void NotePeers(const std::string& dest, BatchIt first, BatchIt last) SL_REQUIRES(queueLock);
    size_t SettleGone(const std::string& queueName, BatchIt first, BatchIt last, bool known,
                      Delivery* outcomes) SL_REQUIRES(queueLock);
    SharePacketQueue* OpenForRun(const std::string& queueName, uint32_t wait, size_t count,
                                 Delivery* outcomes) SL_REQUIRES(queueLock);
    void LockFailed(const std::string& queueName, uint32_t wait, size_t count, Delivery* outcomes)
        SL_REQUIRES(queueLock);
    size_t WriteRun(SharePacketQueue& queue, BatchIt first, BatchIt last, Delivery* outcomes)
        SL_REQUIRES(queueLock, queue.QueueMutex());
    using QueueMap = std::map<std::string, std::unique_ptr<SharePacketQueue>>;
    // TryWrite's step under queueLock, and its lookup of the destination's
    // queue (opened if need be; nullptr with the reason in *refused).
    PostTry WriteUnderQueueLock(const RecordView& record) SL_REQUIRES(queueLock);
    SharePacketQueue* QueueForWaitingPost(std::string_view dest, PostTry* refused)
        SL_REQUIRES(queueLock);
    // dest's queue base name, built in deliverQueueName.
    const std::string& QueueNameOf(std::string_view dest) SL_REQUIRES(queueLock);
    // Closes and drops the queue of that name, if open.
    void CloseQueue(const std::string& queueName) SL_REQUIRES(queueLock);
    // Drops an entry of destQueues, and hands back its queue (to be let go
    // of when the caller chooses); every erase goes through it, so that
    // waitQueue never outlives its entry.
    std::unique_ptr<SharePacketQueue> Forget(QueueMap::iterator entry) SL_REQUIRES(queueLock);
    // How long a delivery may wait for the queue mutex of that destination;
    // caller holds queueLock.
    uint32_t LockWaitFor(const std::string& queueName) SL_REQUIRES(queueLock);
    void NoteStall(const std::string& queueName) SL_REQUIRES(queueLock);

    ManagerCore& core;
    IncomingSide& incoming;
    // What became of the posts to each destination (its own lock).
    DestStatsTable& destStats;
    ManagerLock queueLock;
    QueueMap destQueues SL_GUARDED_BY(queueLock);
    // The destination of the last waiting post, its queue (an entry of
    // destQueues, or nullptr) and the probe's kept look at its liveness
    // mutex: a waiting post still probes at every try, as the straight write
    // at post does, but answered from the look while it shows the
    // destination alive.
    std::string waitDest SL_GUARDED_BY(queueLock);
    SharePacketQueue* waitQueue SL_GUARDED_BY(queueLock) = nullptr;
    platform::LivenessLook waitLook SL_GUARDED_BY(queueLock);
    // Destinations whose queue mutex wait timed out, and when (under
    // queueLock). Entries older than the retry period are pruned on every
    // insert, so a time-out per entry bounds the map's size.
    std::map<std::string, uint64_t> stalledDests SL_GUARDED_BY(queueLock);
    // Scratch names under queueLock, which keep their capacity from one
    // packet to the next, so that a delivery builds no string: the
    // destination's queue base name and its liveness mutex name, and for a
    // record written at once its destination's and session's names.
    std::string deliverQueueName SL_GUARDED_BY(queueLock);
    std::string deliverProbeName SL_GUARDED_BY(queueLock);
    std::string deliverDestName SL_GUARDED_BY(queueLock);
    std::string deliverSessionName SL_GUARDED_BY(queueLock);
};

}  // namespace sessionlink
