#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <list>
#include <string>

#include "manager/dest_stats_table.h"
#include "manager/flow_limits.h"
#include "manager/locked.h"
#include "manager/manager_core.h"
#include "manager/spin_budget.h"
#include "object_holders/worker_thread.h"
#include "packet/recycling/spare_nodes.h"
#include "packet/share_packet.h"
#include "platform/status.h"
#include "platform/thread_annotations.h"
#include "queue/share_packet_queue.h"

namespace sessionlink {

class OwnerWakeup;
class PacketSupply;

// A manager's incoming side: its own receive queue (the ring other
// processes write to), the receive worker that drains it into the incoming
// list, the notices the send worker raises, and the caps on what waits for
// the owner thread. The owner thread's dispatch takes the list (TakeForDispatch)
// and tells of each packet it hands over (HandingOver), which is how a drain
// throttled at the caps resumes.
//
// Its one lock, incomingLock, is the innermost of the manager's: nothing is
// taken while it is held.
class IncomingSide {
  public:
    IncomingSide(ManagerCore& core, OwnerWakeup& wakeup) : core(core), wakeup(wakeup) {}
    IncomingSide(const IncomingSide&) = delete;
    IncomingSide& operator=(const IncomingSide&) = delete;

    // The manager's own receive queue: Start makes it, WaitForEnd closes it.
    SharePacketQueue& Ring() { return recvQueue; }

    // What one turn of the receive worker did.
    struct Turn {
        platform::WaitResult wait;
        bool drained;  // a drain of the ring ran to its end
    };
    // The receive worker's loop body: spins where a look costs no system
    // call, then waits on the ring's semaphore (up to a second); then drains
    // the ring into the incoming list, as far as the caps leave room.
    Turn ReceiveTurn(const WorkerThread& worker) SL_EXCLUDES(incomingLock);

    // Send worker: a notice for the owner thread, behind the packets
    // received, within their caps (past them it is dropped and counted):
    // that the session's packets to goneManager were dropped, the manager
    // being gone; that `packet` was not delivered, and why (see
    // SessionSetUndeliveredHandler).
    void QueueSendFailNotice(const std::string& sessionName, const std::string& goneManager)
        SL_EXCLUDES(incomingLock);
    void QueueUndeliveredNotice(const SharePacket& packet, DestStatsTable::Outcome reason)
        SL_EXCLUDES(incomingLock);

    // Owner thread: appends the whole list to batch, whose packets still
    // count against the caps until each is handed over (HandingOver), and
    // takes the nodes in spentNodes back into the reserve. Resumes a drain
    // throttled at the caps once there is room.
    void TakeForDispatch(std::list<PacketPtr>& batch, std::list<PacketPtr>& spentNodes)
        SL_EXCLUDES(incomingLock);
    // Owner thread: a packet taken left the batch (handed over, or dropped).
    void HandingOver(const SharePacket& packet) SL_EXCLUDES(incomingLock);
    // Owner thread: every packet taken was released unhanded (a stop).
    void ForgetTaken();
    // Owner thread: takes spentNodes' nodes back into the reserve now.
    void KeepNodes(std::list<PacketPtr>& spentNodes) SL_EXCLUDES(incomingLock);

    // The list's length, without the lock (spinning, and the owner's looks
    // before it sleeps).
    size_t Queued(std::memory_order order) const { return incomingQueued.load(order); }
    // Received and not yet handed to a handler (any thread, no lock).
    size_t WaitingForOwner() const {
        return incomingQueued.load(std::memory_order_relaxed) +
               dispatchPendingPackets.load(std::memory_order_relaxed);
    }
    // Under the lock, for the white-box tests' door.
    size_t QueuedCount() SL_EXCLUDES(incomingLock);

    // About once a second (send worker): gives back the kept nodes unused.
    void TrimSpare() SL_EXCLUDES(incomingLock);
    // Discards (counting) what waits for the owner thread; WaitForEnd.
    void Clear() SL_EXCLUDES(incomingLock);

  private:
    // Records the receive drain read and has not yet handed to the owner
    // thread: a fixed array, so that reading allocates no list node.
    struct ReceivedChunk {
        std::array<PacketPtr, 64> packets;
        size_t size = 0;
        size_t bytes = 0;  // their footprints
    };

    // Rare events a receive drain met under the queue mutex, reported once
    // it is let go.
    struct DrainEvents {
        bool reset = false;       // a record did not decode; the ring was reset
        bool capReached = false;  // an incoming-cap episode began
    };

    // The receive thread's drain (tried again on the next turn, without a
    // wake-up, while receiveRetry is set): ReadRing under the ring's mutex,
    // which reads records into chunks and hands them over, until the ring
    // is empty or the caps are reached; then ReportDrain.
    void ReceiveIncoming() SL_EXCLUDES(incomingLock);
    void ReadRing(ReceivedChunk& chunk, PacketSupply& supply, DrainEvents& events)
        SL_EXCLUDES(incomingLock) SL_REQUIRES(recvQueue.QueueMutex());
    void ReportDrain(const DrainEvents& events);
    // Appends the chunk to incoming (emptying it) and measures the room the
    // caps leave; with recordsLeft, stops the drain when a cap is reached
    // (true: the receive worker is throttled until the owner dispatches).
    bool HandOverReceived(ReceivedChunk& chunk, bool recordsLeft) SL_EXCLUDES(incomingLock);
    // Caller holds incomingLock. The room the caps leave, counting what
    // waits for the owner thread in incoming and in the dispatch's batch.
    bool IncomingFull() const SL_REQUIRES(incomingLock);
    size_t IncomingRoomPackets() const SL_REQUIRES(incomingLock);
    size_t IncomingRoomBytes() const SL_REQUIRES(incomingLock);
    // Wakes a throttled receive drain once the caps leave room for a chunk
    // again.
    void ResumeReceiveIfRoom() SL_EXCLUDES(incomingLock);
    void QueueNotice(PacketPtr notice) SL_EXCLUDES(incomingLock);

    ManagerCore& core;
    OwnerWakeup& wakeup;
    SharePacketQueue recvQueue;
    ManagerLock incomingLock;
    std::list<PacketPtr> incoming SL_GUARDED_BY(incomingLock);
    size_t incomingBytes SL_GUARDED_BY(incomingLock) = 0;
    SpareNodes incomingSpare SL_GUARDED_BY(incomingLock);
    // The list's length, written under incomingLock and read without it by
    // the spinning owner thread.
    std::atomic<size_t> incomingQueued{0};
    // The packets the dispatch drains took from incoming and have not yet
    // handed over, and their footprints: written by the owner thread, read
    // under incomingLock by the receive drain and the notices. The incoming
    // caps count them with the list, so that what waits for the owner
    // thread, wherever it waits, stays within the caps; and room appears
    // packet by packet as the owner hands them over, not only when it takes
    // the list again (a wait for room in the ring of a slow owner would
    // otherwise last for a whole drain).
    std::atomic<size_t> dispatchPendingPackets{0};
    std::atomic<size_t> dispatchPendingBytes{0};
    // receiveThrottled as the owner thread looks at it with each packet it
    // hands over, without the lock; set and cleared with it.
    std::atomic<bool> receiveThrottledSeen{false};
    // The receive worker's spin budget.
    SpinBudget recvSpin;
    // Under incomingLock: the receive drain stopped at the incoming cap with
    // records left in the ring; the dispatch drain that empties the list
    // wakes the receive worker again.
    bool receiveThrottled SL_GUARDED_BY(incomingLock) = false;
    // Set when the last receive drain could not get the queue mutex in time;
    // receive worker only.
    bool receiveRetry = false;
    // A cap episode under way, reported once when it began: the receive
    // drain stopped at the incoming cap (receive worker; a drain that
    // empties the ring ends it).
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
};

}  // namespace sessionlink
