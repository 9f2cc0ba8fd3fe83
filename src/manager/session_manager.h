#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "manager/dest_stats_table.h"
#include "manager/flow_limits.h"
#include "manager/locked.h"
#include "manager/manager_counters.h"
#include "manager/manager_thread.h"
#include "manager/peer_list.h"
#include "manager/spin_budget.h"
#include "manager/stats_publisher.h"
#include "object_holders/named_mutex.h"
#include "object_holders/named_semaphore.h"
#include "packet/record_view.h"
#include "packet/recycling/spare_nodes.h"
#include "packet/share_packet.h"
#include "platform/owner_wake.h"
#include "queue/share_packet_queue.h"

namespace sessionlink {

class Session;
namespace testing {
class ManagerInternals;
}

// One process's endpoint under one machine-wide name: it owns its receive
// queue, the "_ACTIVE_MUTEX" that tells others it is alive, two worker
// threads, the wake-up of its owner thread (the thread that constructed it:
// a message-only window on Windows, an event elsewhere, see
// platform/owner_wake.h), and
// the lists between them.
//
// Lock order, outer first, on every path:
//   stateLock, sessionLock, outgoingLock, queueLock, the queues' named
//   mutexes, peerLock, incomingLock.
// Handlers run on the owner thread with no lock of the manager held, so a
// handler may call anything of its manager, stopping it included, while
// other threads call it too. A dispatch holds a reference on the session for
// the handler's call; a Stop on another thread returns only once a handler
// that began before it has returned, so nothing is handed to a handler after
// Stop returns.
class SessionManager {
  public:
    SessionManager();
    virtual ~SessionManager();

    // Ends the caller's ownership of a manager made with new: deletes it, or,
    // when called from a handler it is dispatching, hands it to the dispatch
    // drain, which deletes it once it has unwound. On another thread than
    // the owner it stops the manager first, and on Windows hands the
    // deletion to the owner thread (its message loop), which may be in a
    // drain at that moment.
    void Destroy();
    // Its handle's destroy began (any thread): dispatch hands nothing more
    // over and returns; on another thread than the owner, also Stop.
    void RequestDestroy();
    bool DestroyRequested() const { return destroyRequested.load(std::memory_order_acquire); }

    // Whether the owner wake-up and sendSignal could be made; a manager
    // without them could never work, so creation reports failure instead.
    bool Constructed() const { return wake.Valid() && sendSignal.Owned(); }

    // While no manager runs under the name but the receive ring of one that
    // ran is still held (by that manager before its WaitForEnd, or by a
    // sender, in any process, that has not yet found it gone), Start tries
    // again for up to this long before it refuses.
    static constexpr uint32_t kHeldRingWaitMs = 1000;
    // A manager found alive under the name all this long ends that wait.
    static constexpr uint32_t kHeldRingAliveMs = 100;
    // What Start did, told by the step that refused; tests as a bool.
    struct StartResult {
        enum class Refusal : uint8_t {
            kNone,            // running
            kAlreadyStarted,  // running already
            kRanOnce,         // it ran, or an earlier Start got as far as
                              // the receive ring's mutex: a manager runs once
            kRefused,         // `why` says why
        };
        Refusal refusal = Refusal::kNone;
        // kRefused: kInvalidArgument (null name), kInvalidName (empty, or
        // too long for an object's name), kNoResources (not Constructed()),
        // kFailed (a worker did not start), or what the platform layer said
        // of the named object that refused.
        platform::Status why = platform::Status::kOk;
        explicit operator bool() const { return refusal == Refusal::kNone; }
    };
    StartResult Start(const char* name);
    // Any thread, a handler of this manager's included. On another thread
    // than the owner, returns only once no handler runs (see above).
    bool Stop();
    int WaitForEnd();

    // What InitSession did, told under the lock that decided it; tests as a
    // bool.
    struct Registration {
        enum class Refusal : uint8_t {
            kNone,        // registered
            kNoSession,   // a null session
            kNoName,      // a null name
            kNotStarted,  // not started, or Stop began
            kNameInUse,   // the name has a session, or the session is
                          // registered (here or elsewhere)
        };
        Refusal refusal = Refusal::kNone;
        explicit operator bool() const { return refusal == Refusal::kNone; }
    };
    Registration InitSession(Session* session, const char* name);
    Session* GetSession(const char* name);

    // Takes the packet over and queues it for the send thread. False, with
    // the packet released, when the manager is not started (Stop began) or
    // the outgoing list is at its cap; should it throw, the packet is
    // released too.
    bool PostPacket(PacketPtr packet);
    // A post straight from the caller's record, without a packet: true once
    // written to the destination's ring (see WrittenAtOnce); false when that
    // cannot be done at once (not started, packets waiting to be sent, a
    // step that would wait), and the caller then posts a packet made from
    // it with PostPacket. The record is one SessionPostPacket accepted.
    bool PostRecordAtOnce(const tagSharePacketData& data);

    // One try of a post that waits for room (see waiting_post.h): writes the
    // record into its destination's ring now, opening the destination's
    // queue first if need be, or says why it could not. Any thread; every
    // lock it takes it only tries, and it holds none of the outgoing list's
    // while it opens or writes, so it holds up no other poster. A record
    // written is counted posted and written; nothing else is counted.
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
    // Counts a post that waited for room and ended without writing, for the
    // manager and for its destination: at its deadline (kWaitTimedOut), or
    // refused (the destination gone, the record too large, liveness not
    // known).
    void NoteWaitEnded(std::string_view dest, DestStatsTable::Outcome outcome);

    // What became of the posts to dest (any thread): false when this manager
    // remembers none. counts->lastMs is then how long ago the last outcome
    // was; *fill the destination's ring as last seen, zeros when its queue is
    // not open here (or the send worker holds the queues at that moment).
    bool DestStats(std::string_view dest, DestStatsTable::Counts* counts,
                   SharePacketQueue::Fill* fill);
    // The manager's own ring, read without its mutex (any thread); zeros when
    // not started, or while another thread starts or ends the manager.
    SharePacketQueue::Fill OwnRingFill();
    // Packets received and not yet handed to a handler (any thread, no lock).
    size_t WaitingForOwner() const {
        return incomingQueued.load(std::memory_order_relaxed) +
               dispatchPendingPackets.load(std::memory_order_relaxed);
    }

    // The owner thread's dispatch without a message loop: runs the handlers
    // of every packet and notice pending; when none is, waits up to
    // timeoutMs (0: no wait; negative: no limit) for one and runs it.
    // Returns how many were handed to the dispatch (0 or more), 0 when the
    // wait ended or the manager was stopped meanwhile; -1 on another thread
    // than the owner or when not started. A handler may destroy the manager:
    // nothing of it is touched after that. Called from a handler (nested),
    // it goes on with the outer call's packets first, in order.
    int Dispatch(int timeoutMs);
    // A descriptor readable while dispatch is pending; -1 on Windows.
    int DispatchFd() const { return wake.Fd(); }
    // Whether the calling thread is the owner thread (Dispatch's condition).
    bool OnOwnerThread() const;

    // Waits until every packet posted before the call is settled (written to
    // its destination's ring or dropped, and counted), up to timeoutMs (0: a
    // look only; negative: no limit). Any thread; it takes no lock, so a
    // handler may call it too. kStopped when the manager is not started, or
    // was stopped meanwhile (Stop discards what waits to be sent).
    enum class FlushResult { kFlushed, kTimedOut, kStopped };
    FlushResult Flush(int timeoutMs);
    // The counts of what became of the packets; any thread, no lock.
    const ManagerCounters& Counters() const { return counters; }

    // Acquire pairs with Start's release: whoever sees the manager started also
    // sees its name.
    bool Started() const { return started.load(std::memory_order_acquire); }
    const std::string& ManagerName() const { return managerName; }

  private:
    // The worker loops run the drains below, and the owner's message loop
    // (through the wake-up's hooks, below) or Dispatch runs DispatchIncoming
    // on the owner thread; nothing else outside the class calls them.
    // Friends and plain hooks rather than an interface the manager
    // implements: the workers still call in while ~SessionManager joins
    // them, and a virtual call through a base of an object being destroyed
    // would race with the destructor's update of its vtable pointer. Tests
    // reach the internals through their one door.
    friend class ManagerThread;
    friend class testing::ManagerInternals;
    friend class StatsPublisher;

    enum DispatchResult { kKept, kDispatched, kDestroyed };

    // Stop's work under stateLock; false when not started.
    bool StopUnderLock();

    // Worker drains: the send thread's SendOutgoing and SweepPeers, the
    // receive thread's ReceiveIncoming (tried again on the next turn, without
    // a wake-up, while receiveRetry is set).
    void SendOutgoing();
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
    void SweepPeers();
    // Gives back what the list reserves and the PacketPool kept and did not
    // use since the last call; the send worker calls it about once a second,
    // busy or idle.
    void TrimReserves();
    void ReceiveIncoming();
    // Records the receive drain read and has not yet handed to the owner
    // thread: a fixed array, so that reading allocates no list node.
    struct ReceivedChunk {
        std::array<PacketPtr, 64> packets;
        size_t size = 0;
        size_t bytes = 0;  // their footprints
    };
    // Appends the chunk to incoming (emptying it) and measures the room the
    // caps leave; with recordsLeft, stops the drain when a cap is reached
    // (true: the receive worker is throttled until the owner dispatches).
    bool HandOverReceived(ReceivedChunk& chunk, bool recordsLeft);
    // The owner thread's dispatch drain; adds to *handed (when given) the
    // packets and notices it handed to DispatchPacket.
    DispatchResult DispatchIncoming(int* handed = nullptr);
    // Dispatch's return with `handed` once it drained: stops watching, and
    // posts the wake-up a packet queued meanwhile did not get.
    int LeaveDispatch(int handed);
    // Deletes the manager if a handler destroyed it and no drain runs any
    // more; for the paths an exception from a handler takes out of the
    // drain. Nothing of the manager may be touched after it.
    void FreeIfDestroyed();
    // The wake-up's hooks (context: the manager), run from the owner
    // thread's message loop: its drain, true once it deleted the manager,
    // and a deletion another thread handed over.
    static bool DrainFromLoop(void* manager);
    static void DestroyFromLoop(void* manager);

  public:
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
    // The packets [first, last) of a send batch, all for one destination,
    // delivered as one step: one probe, one hold of the destination's queue
    // mutex for all their records, one release of its semaphore. Each
    // packet's outcome goes to outcomes[its place in the run]. Returns how
    // many of them, from first, it settled: fewer than all when the ring
    // filled, and the rest then makes a run of its own.
  private:
    using BatchIt = std::list<PacketPtr>::iterator;
    size_t DeliverRun(BatchIt first, BatchIt last, Delivery* outcomes);
    // Counts the outcome, and reports the rare ones to the log (no lock held).
    void SettleDelivery(Delivery outcome, const SharePacket& packet);
    // Adds a run's outcomes to its destination's counts.
    void NoteRunOutcomes(const std::string& dest, const Delivery* outcomes, size_t count);
    // How long a delivery may wait for the queue mutex of that destination;
    // caller holds queueLock.
    uint32_t LockWaitFor(const std::string& queueName);
    void NoteStall(const std::string& queueName);
    // Caller holds incomingLock. The room the caps leave, counting what
    // waits for the owner thread in incoming and in dispatchBatch.
    bool IncomingFull() const;
    size_t IncomingRoomPackets() const;
    size_t IncomingRoomBytes() const;
    // Owner thread: a packet left dispatchBatch; wakes a throttled receive
    // drain once the caps leave room for a chunk again.
    void HandingOver(const SharePacket& packet);
    void ResumeReceiveIfRoom();
    void DispatchPacket(SharePacket& packet);
    void AddPeer(const std::string& peerManager, const std::string& sessionName,
                 PeerList::Source source);
    void RemovePeer(const std::string& peerManager, const std::string& sessionName);
    void QueueSendFailNotice(const std::string& sessionName, const std::string& goneManager);
    // Send worker: a notice for the owner thread that `packet` was not
    // delivered, and why (see SessionSetUndeliveredHandler).
    void QueueUndeliveredNotice(const SharePacket& packet, DestStatsTable::Outcome reason);
    // Send worker: queues a notice it made behind the incoming packets, within
    // their caps (past them it is dropped and counted), and wakes the owner.
    void QueueNotice(PacketPtr notice);
    // Any thread: tells the owner thread that incoming work waits, unless it
    // watches incomingQueued in Dispatch already.
    void WakeOwner();
    void ClearSessions();
    void ClearDestQueues();
    void ClearOutgoing();
    void ClearIncoming();

    ManagerThread sendThread{ManagerThread::Role::kSend, *this};
    ManagerThread recvThread{ManagerThread::Role::kReceive, *this};
    std::string managerName;
    SharePacketQueue recvQueue;
    CriticalSection stateLock;
    CriticalSection outgoingLock;
    CriticalSection incomingLock;
    CriticalSection sessionLock;
    CriticalSection queueLock;
    CriticalSection peerLock;
    NamedSemaphore sendSignal;
    NamedMutex activeMutex;
    std::list<PacketPtr> outgoing;
    size_t outgoingBytes = 0;  // under outgoingLock
    SpareNodes outgoingSpare;  // under outgoingLock
    // The send worker's: the nodes of the batch it last sent, given back
    // to outgoingSpare when it takes the next.
    std::list<PacketPtr> sentNodes;
    std::list<PacketPtr> incoming;
    size_t incomingBytes = 0;  // under incomingLock
    SpareNodes incomingSpare;  // under incomingLock
    // The two lists' lengths, written under their locks and read without
    // them by the spinning send worker and owner thread.
    std::atomic<size_t> outgoingQueued{0};
    std::atomic<size_t> incomingQueued{0};
    // The packets the dispatch drains took from incoming and have not yet
    // handed over (dispatchBatch), and their footprints: written by the owner
    // thread, read under incomingLock by the receive drain and the notices.
    // The incoming caps count them with the list, so that what waits for the
    // owner thread, wherever it waits, stays within the caps; and room
    // appears packet by packet as the owner hands them over, not only when
    // it takes the list again (a wait for room in the ring of a slow owner
    // would otherwise last for a whole drain).
    std::atomic<size_t> dispatchPendingPackets{0};
    std::atomic<size_t> dispatchPendingBytes{0};
    // Set while the send worker sleeps (or is about to) on sendSignal: only
    // then does a post release it. sendPostedNs: when the last such post
    // was made, for the wake cost.
    std::atomic<bool> sendSleeping{false};
    // receiveThrottled as the owner thread looks at it with each packet it
    // hands over, without the lock; set and cleared with it.
    std::atomic<bool> receiveThrottledSeen{false};
    // Set (under outgoingLock) while the send worker holds a batch it took
    // and has not settled: posts then queue behind it.
    std::atomic<bool> sendBatchHeld{false};
    // Set while the owner thread is in Dispatch and will look at the
    // incoming list again before it sleeps or returns (it drains, runs
    // handlers, spins): the workers then post it no wake-up.
    // ownerPostedNs: when the last wake-up was posted.
    std::atomic<bool> ownerWatching{false};
    std::atomic<uint64_t> sendPostedNs{0};
    std::atomic<uint64_t> ownerPostedNs{0};
    // The spin budget of each waiting side; each used by its thread only.
    SpinBudget sendSpin;
    SpinBudget recvSpin;
    SpinBudget ownerSpin;
    // Under incomingLock: the receive drain stopped at the incoming cap with
    // records left in the ring; the dispatch drain that empties the list
    // wakes the receive worker again.
    bool receiveThrottled = false;
    // Set when the last receive drain could not get the queue mutex in time;
    // receive worker only.
    bool receiveRetry = false;
    // A cap episode under way, reported once when it began: the outgoing cap
    // refused a post (under outgoingLock; the next accepted post ends it), the
    // receive drain stopped at the incoming cap (receive worker; a drain that
    // empties the ring ends it).
    bool outgoingCapped = false;
    bool incomingCapped = false;
    // The last receive drain stopped at the incoming cap: records stay in
    // the ring until the owner resumes it, so the worker must not spin on
    // their count. Receive worker only.
    bool drainThrottled = false;
    // Receive worker only: the room the incoming caps left when it last
    // looked under incomingLock, and the last pair it gave AddPeer.
    size_t receiveRoomPackets = FlowLimits::kIncomingPackets;
    size_t receiveRoomBytes = FlowLimits::kIncomingBytes;
    std::string notedPeerManager;
    std::string notedPeerSession;
    // Any thread (see Started()); beside the flags above, where it packs.
    std::atomic<bool> started{false};
    // Destinations whose queue mutex wait timed out, and when (under
    // queueLock). Entries older than the retry period are pruned on every
    // insert, so a time-out per entry bounds the map's size.
    std::map<std::string, uint64_t> stalledDests;
    // Probes of a destination's liveness that could not look (the delivery
    // then dropped its packet, the sweep kept its pair); any thread.
    std::atomic<uint64_t> livenessUnknown{0};
    std::map<std::string, Session*> sessions;
    std::map<std::string, std::unique_ptr<SharePacketQueue>> destQueues;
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
    PeerList peers;
    platform::OwnerWake wake;
    // Owner-thread only: the packets taken from incoming and not yet handed
    // over, shared by nested drains so that a nested one goes on where the
    // outer one was; the manager itself once a handler destroyed it while
    // the drain ran (the outermost drain frees it as it unwinds); the
    // nesting depth of the dispatch drain.
    std::list<PacketPtr> dispatchBatch;
    // Owner-thread only: the nodes of packets handed over, given back to
    // incomingSpare by the next drain.
    std::list<PacketPtr> dispatchedNodes;
    std::unique_ptr<SessionManager> pendingSelf;

    uint32_t ownerThreadId;
    int dispatchDepth = 0;
    // A destroy asked for on another thread, carried out by the owner.
    std::atomic<bool> destroyRequested{false};
    // Whether this manager counts as a user of the PacketPool (from a
    // started Start to WaitForEnd).
    std::atomic<bool> poolUser{false};
    // Handler calls in progress on the owner thread; counted under
    // sessionLock, see DispatchPacket.
    std::atomic<int> handlersRunning{0};
    // What became of the packets (see ManagerCounters).
    ManagerCounters counters;
    // Their publication for other processes, by the workers.
    StatsPublisher publication;
};

}  // namespace sessionlink
