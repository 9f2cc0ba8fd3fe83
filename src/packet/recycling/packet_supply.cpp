/*
 * Hands out packets from an array refilled from the pool in batches, falling back to
 * SharePacket::Make.
 */
#include "packet/recycling/packet_supply.h"

#include <algorithm>

#include "packet/recycling/packet_pool.h"

namespace sessionlink {

PacketSupply::~PacketSupply() {
    PacketPool::GiveAll(kept.data() + next, size - next);
}

PacketPtr PacketSupply::Next(size_t wanted) {
    if (next == size) {
        next = 0;
        // A wanted of 0 still asks for one.
        size = PacketPool::TakeSome(kept.data(), std::clamp<size_t>(wanted, 1, kBatch));
    }
    if (next < size) return PacketPtr(kept[next++]);
    return SharePacket::Make();
}

}  // namespace sessionlink
