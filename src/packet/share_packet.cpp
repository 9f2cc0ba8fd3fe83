#include "packet/share_packet.h"

#include <memory>

#include "packet/recycling/packet_pool.h"

namespace sessionlink {

void ReleasePacket::operator()(SharePacket* packet) const {
    if (!PacketPool::Give(packet)) delete packet;
}

SharePacket::SharePacket() = default;

SharePacket::~SharePacket() = default;

PacketPtr SharePacket::Make() {
    if (SharePacket* kept = PacketPool::Take()) return PacketPtr(kept);
    return PacketPtr(new SharePacket);
}

void SharePacket::Empty(uint32_t largestBody) {
    for (std::string* name : {&destManager, &srcManager, &sessionName}) {
        if (name->capacity() > kLargestKeptName)
            std::string().swap(*name);  // an empty string allocates nothing
        else
            name->clear();
    }
    if (body.Capacity() > largestBody)
        body.SetSize(0);  // frees the block
    else
        body.Clear();
    version = 1;
    kind = kKindData;
    msgType = 0;
    undeliveredReason = 0;
}

PacketPtr SharePacket::FromData(const tagSharePacketData& data) {
    // Owned while it is filled, so a failed allocation part-way leaks nothing.
    PacketPtr packet = Make();
    if (data.destManager != nullptr) packet->destManager = data.destManager;
    if (data.srcManager != nullptr) packet->srcManager = data.srcManager;
    if (data.sessionName != nullptr) packet->sessionName = data.sessionName;
    packet->msgType = data.msgType;
    if (data.dataLen > 0 && data.data != nullptr) {
        packet->body.Write(data.data, static_cast<uint32_t>(data.dataLen));
    }
    return packet;
}

tagSharePacketData SharePacket::ToData() const {
    tagSharePacketData data{};
    data.version = static_cast<short>(version);
    data.destManager = destManager.c_str();
    data.srcManager = srcManager.c_str();
    data.sessionName = sessionName.c_str();
    data.msgType = msgType;
    data.dataLen = static_cast<int>(body.Size());
    // The record's data field is not const, but handlers receive the record
    // through a const pointer; the body is never written through it.
    data.data = body.Size() == 0 ? nullptr : const_cast<unsigned char*>(body.Storage());
    return data;
}

}  // namespace sessionlink
