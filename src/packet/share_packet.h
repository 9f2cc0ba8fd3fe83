#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "packet/memory_stream.h"
#include "sessionlink/sessionlink.h"

namespace sessionlink {

class SharePacket;

// Gives the packet it is given to the PacketPool, or deletes it when the pool
// does not keep it. Every list and every function that holds a packet holds it
// through a PacketPtr, so a throw between taking a packet over and handing it
// on releases it instead of leaking it.
struct ReleasePacket {
    void operator()(SharePacket* packet) const;
};
using PacketPtr = std::unique_ptr<SharePacket, ReleasePacket>;

// One message inside a process. A packet has exactly one owner at a time, the
// PacketPtr that holds it (its builder's, then one list's after another):
// there is no count of references, and the owner's release is its end.
class SharePacket {
  public:
    static constexpr int32_t kKindData = 0;
    static constexpr int32_t kKindSendFailNotice = 3;
    // A packet of this manager's that was not delivered: destManager,
    // sessionName and msgType are the packet's, undeliveredReason why.
    static constexpr int32_t kKindUndeliveredNotice = 4;

    SharePacket();
    virtual ~SharePacket();
    SharePacket(const SharePacket&) = delete;
    SharePacket& operator=(const SharePacket&) = delete;

    // A new, empty packet, held by its one owner: one the PacketPool kept
    // when it has one, else allocated. Throws std::bad_alloc.
    static PacketPtr Make();

    // Makes the packet as freshly constructed, keeping the storage of its
    // names (up to kLargestKeptName bytes each) and of its body (up to
    // largestBody bytes), for the next use to fill without allocating.
    void Empty(uint32_t largestBody);
    static constexpr size_t kLargestKeptName = 4096;

    // A new packet from a caller's record: non-null names are copied, msgType
    // taken, and the body filled with one Write when dataLen > 0 and data is
    // non-null. The record's version is ignored (the packet keeps 1) and kind
    // stays 0. Throws std::bad_alloc.
    static PacketPtr FromData(const tagSharePacketData& data);

    // The record handed to a packet handler. Its pointers point into this
    // packet and are valid while it lives unchanged; data is null when the
    // body is empty.
    tagSharePacketData ToData() const;

    uint16_t version = 1;
    std::string destManager;
    std::string srcManager;
    std::string sessionName;
    int32_t kind = kKindData;
    int32_t msgType = 0;
    MemoryStream body;
    int32_t undeliveredReason = 0;  // a SESSIONLINK_DEST_* value, in undelivered notices
};

}  // namespace sessionlink
