#pragma once

#include <cstddef>
#include <list>

#include "packet/recycling/unused_mark.h"
#include "packet/share_packet.h"

namespace sessionlink {

// The nodes of one packet list, kept for reuse once their packets are handed
// on, so that queueing a packet in steady flow allocates nothing: a node
// moves between the list and this reserve by splice. Bounded by kMostNodes,
// and given back by Trim (called about once a second) as UnusedMark says they
// went unused. Not thread-safe: the caller holds the lock of the list it
// serves. How memory flows: packet_pool.h.
class SpareNodes {
  public:
    static constexpr size_t kMostNodes = 4096;

    // Appends the packet to list, in a kept node when there is one; else in
    // a new node, which may throw std::bad_alloc (the packet is then
    // released with the argument).
    void Append(std::list<PacketPtr>& list, PacketPtr packet);
    // Takes over every node of list (list ends empty), whose packets the
    // caller has released, and keeps at most kMostNodes.
    void Keep(std::list<PacketPtr>& list);
    void Trim();
    void Clear();
    size_t Size() const { return nodes.size(); }

  private:
    std::list<PacketPtr> nodes;
    // How many of the nodes went unused (Trim ends a period of it).
    UnusedMark unused;
};

}  // namespace sessionlink
