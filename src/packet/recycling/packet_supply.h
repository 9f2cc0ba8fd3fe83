#pragma once

#include <array>
#include <cstddef>

#include "packet/share_packet.h"

namespace sessionlink {

// Packets taken from the PacketPool ahead of need, several in one hold of
// its lock, for a thread that makes packets in batches (the receive drain,
// which knows how many records its ring holds). What is left unused goes
// back to the pool when it goes. How memory flows: packet_pool.h.
class PacketSupply {
  public:
    static constexpr size_t kBatch = 64;

    PacketSupply() = default;
    ~PacketSupply();
    PacketSupply(const PacketSupply&) = delete;
    PacketSupply& operator=(const PacketSupply&) = delete;

    // A packet as SharePacket::Make gives one; when none is left, first
    // takes up to `wanted` (at most kBatch) from the pool at once. Throws
    // std::bad_alloc.
    PacketPtr Next(size_t wanted);

  private:
    std::array<SharePacket*, kBatch> kept{};
    size_t size = 0;
    size_t next = 0;
};

}  // namespace sessionlink
