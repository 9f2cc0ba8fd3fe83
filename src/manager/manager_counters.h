#pragma once

#include <atomic>
#include <cstdint>

namespace sessionlink {

// A count that only grows, read by any thread at any time without a lock.
// Add() is for a count that one thread moves at a time (the one worker that
// meets the event, or any thread under the one lock that orders them): a
// load and a store, no read-modify-write, so a count on the packet path costs
// what a plain increment does. AddShared() is for counts that several
// threads may move at once; they are moved on rare paths only. A counter
// uses one of the two, never both.
//
// The stores release and Get() acquires: whoever reads a count also sees what
// its thread did before moving it (a record written to a ring, for Flush).
class Counter {
  public:
    void Add(uint64_t n = 1) {
        value.store(value.load(std::memory_order_relaxed) + n, std::memory_order_release);
    }
    void AddShared(uint64_t n = 1) { value.fetch_add(n, std::memory_order_release); }
    uint64_t Get() const { return value.load(std::memory_order_acquire); }

  private:
    std::atomic<uint64_t> value{0};
};
// No hidden lock behind a 64-bit count on the 32-bit targets either.
static_assert(std::atomic<uint64_t>::is_always_lock_free);

// What a manager did with the packets it was given and received, for the
// life of the manager (a restart goes on counting). Each comment says which
// thread moves the count.
//
// Every packet a post accepted ends in exactly one of the sending outcomes
// (written ... discardedOutgoing) or is still on its way: Settled() reaching
// the posted count of a moment means every packet posted before it has been
// written or dropped.
//
// A multiple of 16 bytes, the alignment of the manager's locks, so that it
// adds no padding to the manager.
struct alignas(16) ManagerCounters {
    // Sending.
    Counter posted;              // accepted by PostPacket (under outgoingLock)
    Counter postRefused;         // refused at the outgoing cap (under outgoingLock)
    Counter written;             // written to a destination's ring (send worker)
    Counter writtenAtPost;       // the same, by PostPacket itself (under outgoingLock)
    Counter droppedRingFull;     // no room in the destination's ring (send worker)
    Counter droppedDestGone;     // no manager runs under the name (send worker)
    Counter droppedLockTimeout;  // its queue's mutex or gate not had in time (send worker)
    Counter droppedTooLarge;     // a record no ring can hold (send worker)
    Counter droppedCannotTell;   // the liveness probe could not look (send worker)
    Counter droppedOther;        // alive, but its queue not opened; out of memory (send worker)
    Counter discardedOutgoing;   // still waiting to be sent when Stop came (AddShared)
    Counter noticesRaised;       // send-failure notices queued for the owner (send worker)
    // Posts that waited for room and wrote nothing; not in posted (AddShared).
    Counter waitsTimedOut;  // the deadline passed
    Counter waitsRefused;   // the destination gone, the record too large
    // Receiving.
    Counter recordsRead;           // records taken from the own ring (receive worker)
    Counter handed;                // packets handed to a packet handler (owner thread)
    Counter droppedNoHandler;      // packets and notices with no session, handler or user data
                                   // to take them (owner thread)
    Counter droppedAtIncomingCap;  // notices not queued, the incoming list at its cap (send
                                   // worker)
    // Received or raised, not yet dispatched at Stop, and records left in
    // the ring at WaitForEnd (AddShared).
    Counter discardedIncoming;
    Counter corruptRecords;  // records or ring headers of the own ring no well-behaved writer
                             // makes, and forged notices (receive worker)

    uint64_t Settled() const {
        return written.Get() + writtenAtPost.Get() + droppedRingFull.Get() + droppedDestGone.Get() +
               droppedLockTimeout.Get() + droppedTooLarge.Get() + droppedCannotTell.Get() +
               droppedOther.Get() + discardedOutgoing.Get();
    }
};

}  // namespace sessionlink
