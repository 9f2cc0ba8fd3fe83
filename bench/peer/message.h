#pragma once

// The bytes every row of peer_bench sends, whatever carries them. A message
// starts with one little-endian 64-bit word: its kind in the top two bits,
// a number in the rest (a data message's sequence number, an end marker's
// count of data messages sent, an acknowledgement's count of data messages
// received). A data message's remaining bytes follow a pattern fixed by its
// sequence number, so that the receiver checks every byte it is given.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace peerbench {

enum class Kind : uint64_t { Data = 0, End = 1, Ack = 2, Final = 3 };

constexpr size_t kHeaderBytes = 8;
constexpr size_t kMaxMessage = 64 * 1024;
// The sizes the echo and acknowledgement direction must carry.
constexpr size_t kMaxReply = 4096;

inline uint64_t Word(Kind kind, uint64_t value) {
    return (static_cast<uint64_t>(kind) << 62) | (value & ((uint64_t{1} << 62) - 1));
}
inline Kind KindOf(uint64_t word) {
    return static_cast<Kind>(word >> 62);
}
inline uint64_t ValueOf(uint64_t word) {
    return word & ((uint64_t{1} << 62) - 1);
}

inline uint64_t ReadWord(const uint8_t* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}
inline void WriteWord(uint8_t* p, uint64_t w) {
    std::memcpy(p, &w, sizeof w);
}

// The pattern's bytes; a data message of sequence s carries, after its
// header, the bytes starting at PatternBytes() + (s & 255).
const uint8_t* PatternBytes();

// Fills a data message of `size` bytes (at least kHeaderBytes).
inline void FillData(uint8_t* dst, size_t size, uint64_t seq) {
    WriteWord(dst, Word(Kind::Data, seq));
    std::memcpy(dst + kHeaderBytes, PatternBytes() + (seq & 255), size - kHeaderBytes);
}

// Whether p holds the whole data message `seq` of `size` bytes.
inline bool IsData(const uint8_t* p, size_t n, size_t size, uint64_t seq) {
    return n == size && n >= kHeaderBytes && ReadWord(p) == Word(Kind::Data, seq) &&
           std::memcmp(p + kHeaderBytes, PatternBytes() + (seq & 255), n - kHeaderBytes) == 0;
}

}  // namespace peerbench
