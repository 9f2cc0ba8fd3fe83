#pragma once

// The queue record: how a packet lies in a receive queue, byte for byte.
// Little-endian, no field aligned:
//
//   version    u16
//   destManager, srcManager, sessionName: each a 32-bit length L, then L bytes
//   kind       32-bit
//   msgType    32-bit
//   body       signed 32-bit length B, then B bytes
//
// The record's length follows from its fields; records follow one another with
// nothing in between. The decoder reads bytes another process wrote: it never
// reads past the bytes it is told are there and allocates only for lengths it
// has checked against them.

#include <cstdint>
#include <string>
#include <string_view>

#include "packet/record_view.h"
#include "packet/share_packet.h"

namespace sessionlink {

// The record without its names and body bytes.
constexpr uint32_t kRecordFixedSize = 26;
// The longest string field the decoder accepts.
constexpr int32_t kMaxStringField = 65536;

// What ReadStringField returns for a field it refuses.
constexpr int32_t kStringNegativeLength = -1;  // the length word is negative
constexpr int32_t kStringTooLong = -2;         // longer than kMaxStringField
constexpr int32_t kStringCut = -3;             // runs past the bytes remaining

// The length of the record; UINT32_MAX if that would not fit 32 bits.
uint32_t RecordLength(const RecordView& record);
uint32_t RecordLength(const SharePacket& packet);

// Whether the decoder would accept the record: every string field at most
// kMaxStringField bytes, and a body length that stays non-negative. The
// encoder applies no limit, so a writer checks this before writing.
bool FitsRecordLimits(const RecordView& record);
bool FitsRecordLimits(const SharePacket& packet);

// Writes the record at dst, which must have room for RecordLength bytes,
// and returns its length. A packet's form reads the body's stored bytes and
// leaves the packet as it was, its body's position included.
uint32_t EncodeRecord(const RecordView& record, unsigned char* dst);
uint32_t EncodePacket(const SharePacket& packet, unsigned char* dst);

// Reads one record from src, where avail bytes are readable (later records
// may follow), into a freshly constructed packet. Returns the bytes consumed,
// or 0 when the record is refused: cut short, a negative or oversized string
// length, or a negative body length or one past what remains. A refused
// packet is partly filled (never its body) and is garbage.
uint32_t DecodePacket(SharePacket& packet, const unsigned char* src, uint32_t avail);

// Writes a string field (length word, then the bytes); returns length + 4.
int32_t WriteStringField(unsigned char* dst, std::string_view s);

// Reads one string field from src, where remaining bytes are readable. A
// length of 0 empties s; a positive one appends its bytes to s. Returns the
// bytes consumed, or kStringNegativeLength, kStringCut or kStringTooLong;
// kStringCut is tested before kStringTooLong.
int32_t ReadStringField(const unsigned char* src, int32_t remaining, std::string& s);

}  // namespace sessionlink
