// Decodes arbitrary bytes as one queue record. Whatever another process wrote,
// the decoder must stay within the bytes given, allocate only for lengths it
// has checked, and, when it accepts a record, have consumed exactly the bytes
// that re-encoding the packet produces.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "packet/packet_codec.h"
#include "packet/share_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > UINT32_MAX) return 0;
    sessionlink::PacketPtr packet(new sessionlink::SharePacket);
    uint32_t consumed = sessionlink::DecodePacket(*packet, data, static_cast<uint32_t>(size));
    if (consumed != 0) {
        if (consumed > size) __builtin_trap();
        if (!sessionlink::FitsRecordLimits(*packet)) __builtin_trap();
        if (sessionlink::RecordLength(*packet) != consumed) __builtin_trap();
        std::vector<unsigned char> out(consumed);
        if (sessionlink::EncodePacket(*packet, out.data()) != consumed) __builtin_trap();
        if (std::memcmp(out.data(), data, consumed) != 0) __builtin_trap();
    }
    return 0;
}
