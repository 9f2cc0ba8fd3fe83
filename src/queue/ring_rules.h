#pragma once

// Where records go in a queue's ring and how the header moves, as pure
// functions over the four header words and the ring's size D. The queue
// applies them to the words in shared memory; tests apply them to plain
// values.
//
// Layout of the ring: records are stored whole, never straddling its end.
//   r <= w:  records lie in [r, w), and w <= dataEnd.
//   r >  w:  the writer has wrapped; records lie in [r, dataEnd) then [0, w),
//            and the last record before dataEnd ends exactly there.
// The queue is empty exactly when r == w, and then count is 0. The writer
// never moves w onto r, so equality always means empty.

#include <cstdint>
#include <optional>

namespace sessionlink {

// The queue header, in its order in shared memory (four little-endian words).
struct RingHeader {
    uint32_t count = 0;
    uint32_t readPos = 0;
    uint32_t writePos = 0;
    uint32_t dataEnd = 0;

    bool operator==(const RingHeader&) const = default;
};

// Where each header word lies, from the start of the region's data area (the
// ring follows the header). Every process must use exactly these offsets.
constexpr uint32_t kCountOffset = 0;
constexpr uint32_t kReadPosOffset = 4;
constexpr uint32_t kWritePosOffset = 8;
constexpr uint32_t kDataEndOffset = 12;
// Bytes the header takes in front of the ring.
constexpr uint32_t kRingHeaderSize = 16;

// Where a record was placed and the header after the write.
struct RecordPlacement {
    uint32_t offset = 0;
    RingHeader after;
};

// The header of an empty ring of D bytes: what Create writes, and what an
// inconsistent queue is reset to.
RingHeader EmptyRingHeader(uint32_t dataCapacity);

// Whether the header is one that writers and the reader following these rules
// can produce in a ring of D bytes. Every position is checked against D, the
// count against emptiness and against the bytes the records occupy (each is
// at least the fixed record size), so a header that passes addresses nothing
// outside the ring. A D below one fixed-size record is never sane.
bool HeaderIsSane(const RingHeader& header, uint32_t dataCapacity);

// Where a record of L bytes goes, with the header after writing it; nullopt
// when it has no place (or the header is not sane, or L is below the fixed
// record size). An empty ring places any L up to D. All sums are taken in
// 64 bits.
std::optional<RecordPlacement> PlaceRecord(const RingHeader& header, uint32_t dataCapacity,
                                           uint32_t length);

// Bytes the records occupy, from the header's positions; 0 when the queue is
// empty or the header is not sane.
uint32_t BytesUsed(const RingHeader& header, uint32_t dataCapacity);

// Bytes that the record at readPos may occupy: up to writePos when the writer
// has not wrapped, up to dataEnd when it has. 0 when the queue is empty or the
// header is not sane.
uint32_t ReadableAt(const RingHeader& header, uint32_t dataCapacity);

// The header after the record at readPos, `consumed` bytes long, has been
// read; nullopt when that record does not fit where ReadableAt says it must
// (or the header is not sane, or the queue is empty).
std::optional<RingHeader> AdvanceAfterRead(const RingHeader& header, uint32_t dataCapacity,
                                           uint32_t consumed);

}  // namespace sessionlink
