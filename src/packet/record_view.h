#pragma once

#include <cstdint>
#include <string_view>

namespace sessionlink {

class SharePacket;

// The fields of one queue record, pointing at storage that outlives the
// view: a packet's, or a caller's record being posted (which is then
// written straight from the caller's bytes, without a packet in between).
struct RecordView {
    uint16_t version = 1;
    std::string_view destManager;
    std::string_view srcManager;
    std::string_view sessionName;
    int32_t kind = 0;
    int32_t msgType = 0;
    const unsigned char* body = nullptr;  // bodyLength bytes; null when 0
    uint32_t bodyLength = 0;

    static RecordView Of(const SharePacket& packet);
};

}  // namespace sessionlink
