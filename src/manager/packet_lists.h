#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "packet/packet_codec.h"
#include "packet/share_packet.h"

namespace sessionlink {

// What the manager's packet lists (outgoing, incoming) have in common.

// What a waiting packet costs in memory, for the list caps: its record (names
// and body) and the object around it.
inline size_t Footprint(const SharePacket& packet) {
    return RecordLength(packet) + sizeof(SharePacket);
}

// Empty list nodes a worker or the owner keeps back for the next hold of
// the list's lock, at most; past this they go back at once.
inline constexpr size_t kNodesHeldBack = 256;

// Milliseconds of a clock that only goes forward, for the stall periods and
// the destinations' counts.
inline uint64_t NowMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

}  // namespace sessionlink
