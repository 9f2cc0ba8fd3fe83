/*
 * Moves ownership out of each PacketPtr into a raw array that Flush hands to PacketPool::GiveAll.
 */
#include "packet/recycling/packet_returns.h"

#include "packet/recycling/packet_pool.h"

namespace sessionlink {

void PacketReturns::Add(PacketPtr& packet) {
    if (!packet) return;
    packets[size++] = packet.release();
    // Flushing as soon as the array fills leaves a free slot for the next Add.
    if (size == kBatch) Flush();
}

void PacketReturns::Flush() {
    PacketPool::GiveAll(packets.data(), size);
    size = 0;
}

}  // namespace sessionlink
