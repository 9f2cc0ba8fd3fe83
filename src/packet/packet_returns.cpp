#include "packet/packet_returns.h"

#include "packet/packet_pool.h"

namespace sessionlink {

void PacketReturns::Add(PacketPtr& packet) {
    if (!packet) return;
    SharePacket* released = packet.release();
    // As SharePacket::Release: only the last reference gives it back.
    if (--released->refCount != 0) return;
    packets[size++] = released;
    if (size == kBatch) Flush();
}

void PacketReturns::Flush() {
    PacketPool::GiveAll(packets.data(), size);
    size = 0;
}

}  // namespace sessionlink
