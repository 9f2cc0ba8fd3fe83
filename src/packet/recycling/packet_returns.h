#pragma once

#include <array>
#include <cstddef>

#include "packet/share_packet.h"

namespace sessionlink {

// Packets a thread is done with, given back to the PacketPool together: one
// hold of the pool's lock for up to kBatch of them instead of one each, so
// a thread that hands packets on in batches (the send worker, the owner's
// dispatch) meets the threads that take from the pool once a batch. Given
// back when full and when it goes. How memory flows: packet_pool.h.
class PacketReturns {
  public:
    static constexpr size_t kBatch = 64;

    PacketReturns() = default;
    ~PacketReturns() { Flush(); }
    PacketReturns(const PacketReturns&) = delete;
    PacketReturns& operator=(const PacketReturns&) = delete;

    // Takes the packet from its owner (which ends empty) and releases it
    // with the others.
    void Add(PacketPtr& packet);
    void Flush();

  private:
    std::array<SharePacket*, kBatch> packets{};
    size_t size = 0;
};

}  // namespace sessionlink
