#include "message.h"

namespace peerbench {

const uint8_t* PatternBytes() {
    // 256 starting points and room for the longest body after each.
    static const auto* bytes = [] {
        static uint8_t b[kMaxMessage + 256];
        uint32_t x = 0x9E3779B9u;
        for (auto& v : b) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            v = static_cast<uint8_t>(x);
        }
        return b;
    }();
    return bytes;
}

}  // namespace peerbench
