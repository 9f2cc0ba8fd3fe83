// Decodes arbitrary bytes as one gateway frame. The decoder must stay within
// the bytes given and allocate only for lengths it has checked; a frame it
// accepts must re-encode to exactly the bytes it was given (one encoding per
// frame, so nothing a peer sends can mean two things).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "frame_codec.h"

using namespace sessionlink::gateway;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    DecodedFrame frame = DecodeFrame(data, size);
    if (frame.error != DecodeError::kNone) return 0;
    std::vector<unsigned char> again;
    switch (frame.kind) {
        case FrameKind::kPacket:
            again = EncodePacketFrame(frame.packet);
            break;
        case FrameKind::kHeartbeat:
            again = EncodeHeartbeatFrame(frame.heartbeat);
            break;
        case FrameKind::kHold:
            again = EncodeHoldFrame(frame.hold);
            break;
        case FrameKind::kBatch:
            BeginBatch(again, frame.batchFrom, frame.batchEpoch);
            for (const PacketFrame& p : frame.batch)
                AppendBatchPacket(again, PacketView{p.fromGateway, p.srcManager, p.destManager,
                                                    p.sessionName, p.msgType, p.body});
            EndBatch(again, frame.batchFrom, static_cast<uint32_t>(frame.batch.size()));
            break;
    }
    if (again.size() != size || std::memcmp(again.data(), data, size) != 0) __builtin_trap();
    return 0;
}
