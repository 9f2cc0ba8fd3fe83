#pragma once

#include <cstddef>
#include <cstdint>

// How memory is recycled (everything in packet/recycling/).
//
// Two kinds of memory are kept for reuse, so that a steady flow allocates
// nothing: packets (with the storage of their names and body) and the nodes
// of the managers' packet lists.
//
// Packets: one PacketPool per process.
//   Taken: SharePacket::Make and FromData, on whichever thread builds a
//   packet (a caller's post, the send worker's send-failure notice); the
//   receive worker takes ahead of need through a PacketSupply, a batch per
//   hold of the pool's lock, as many as its ring holds records.
//   Given back: a packet's one owner, its PacketPtr, gives it back when it
//   lets go, on whatever thread that is (a caller's post written at once or
//   refused, a list emptied at stop); the threads that hand packets on in batches (the send
//   worker after a run, the owner thread after its handlers) gather them in
//   a PacketReturns and give a batch per hold of the lock.
//   Bounded: kMostPackets packets and kMostBytes of their storage; a body
//   above kLargestBody is kept without its storage; past the bounds a packet
//   is deleted. The send workers Trim about once a second, and UnusedMark
//   says how many lay unused; with no manager running the pool keeps
//   nothing (and a forked child starts with none).
//
// List nodes: one SpareNodes per list (a manager's outgoing list and its
// incoming list), guarded by that list's lock.
//   Taken: Append, by the thread that queues on the list (a caller's post
//   for the outgoing list; the receive worker's hand-over and the send
//   worker's notices for the incoming list).
//   Given back: Keep, by the thread that drained the list (the send worker,
//   the owner thread's dispatch), once the packets of the nodes are gone.
//   Bounded: kMostNodes a list; the send worker trims both lists' reserves
//   with the pool, under the same UnusedMark rule; stop clears them.

namespace sessionlink {

class SharePacket;

// Released packets kept, emptied, for the next Make: a flow of packets then
// allocates nothing, neither the packet nor its names and body, whose
// storage the kept packet still holds. One pool per process, for every
// thread (a packet is made on one thread and released on another).
//
// Bounded: at most kMostPackets packets and kMostBytes of names and bodies
// kept; a packet whose body storage is above kLargestBody is kept without
// it. Given back to the system as it goes unused: the managers' send
// workers call Trim about once a second, busy or idle, and it frees what
// UnusedMark says lay unused (everything after an idle second; in a flow
// that goes on, what its past peak left beyond its need for ten seconds).
// The pool is emptied, and keeps nothing, while no manager of the process
// runs (AddUser/RemoveUser).
//
// Trivially destructible: packets released while the process exits (or the
// library unloads) find it usable. A short spin lock guards it; no call
// allocates while holding it, and freeing happens after it is left.
class PacketPool {
  public:
    static constexpr size_t kMostPackets = 1024;
    static constexpr size_t kMostBytes = size_t{8} << 20;
    static constexpr uint32_t kLargestBody = 256 * 1024;

    // A kept packet, emptied (as freshly constructed), or null.
    static SharePacket* Take();
    // Empties the packet and keeps it; false when the pool is full or has no
    // user: the caller then deletes it.
    static bool Give(SharePacket* packet);
    // Take and Give for several packets in one hold of the lock, for a
    // thread that hands on a batch: up to `most` kept packets into out (the
    // number taken), and the n packets given (emptied first; those the pool
    // does not keep are deleted once the lock is left).
    static size_t TakeSome(SharePacket** out, size_t most);
    static void GiveAll(SharePacket* const* packets, size_t n);
    // Ends a period of the pool's UnusedMark (at most one per 0.9 s, however
    // many call) and frees what it says lay unused.
    static void Trim();
    // Trim on a clock of the caller's (monotonic nanoseconds), for tests.
    static void TrimAt(uint64_t nowNs);

    // Managers running in the process; the last to stop empties the pool.
    static void AddUser();
    static void RemoveUser();

    // Packets kept now.
    static size_t Kept();
};

}  // namespace sessionlink
