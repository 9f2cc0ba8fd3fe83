#include "queue/ring_rules.h"

#include "packet/packet_codec.h"

namespace sessionlink {

RingHeader EmptyRingHeader(uint32_t dataCapacity) {
    return RingHeader{0, 0, 0, dataCapacity};
}

bool HeaderIsSane(const RingHeader& h, uint32_t d) {
    if (d < kRecordFixedSize) return false;
    if (h.readPos > d || h.writePos > d || h.dataEnd > d) return false;
    if (h.readPos == h.writePos) return h.count == 0 && h.writePos <= h.dataEnd;
    if (h.count == 0) return false;

    uint64_t recordBytes;
    if (h.readPos < h.writePos) {
        if (h.writePos > h.dataEnd) return false;
        recordBytes = h.writePos - h.readPos;
    } else {
        // Wrapped: at least one whole record before dataEnd and one at 0.
        if (h.readPos >= h.dataEnd || h.dataEnd - h.readPos < kRecordFixedSize) return false;
        if (h.writePos < kRecordFixedSize) return false;
        recordBytes = static_cast<uint64_t>(h.dataEnd - h.readPos) + h.writePos;
    }
    return h.count <= recordBytes / kRecordFixedSize;
}

std::optional<RecordPlacement> PlaceRecord(const RingHeader& h, uint32_t d, uint32_t length) {
    if (!HeaderIsSane(h, d) || length < kRecordFixedSize) return std::nullopt;
    const uint64_t r = h.readPos;
    const uint64_t w = h.writePos;
    const uint64_t end = w + length;

    RecordPlacement p;
    p.after = h;
    p.after.count = h.count + 1;
    if (r > w) {
        // Strictly below r: ending on r would make a full ring look empty.
        if (end >= r) return std::nullopt;
        p.offset = h.writePos;
        p.after.writePos = static_cast<uint32_t>(end);
    } else if (end <= d) {
        p.offset = h.writePos;
        p.after.writePos = static_cast<uint32_t>(end);
        p.after.dataEnd = d;
    } else if (length > d) {
        return std::nullopt;
    } else if (r == w) {
        // Empty: nothing lies in the ring, so the record starts it anew at 0,
        // as in a new ring, whatever its length up to D. The reader's data
        // ends where the writer stood when that is past the record, which
        // is what writers always did here; else at D.
        p.offset = 0;
        p.after.readPos = 0;
        p.after.writePos = length;
        p.after.dataEnd = length < r ? h.writePos : d;
    } else {
        if (length >= r) return std::nullopt;
        // Wrap: the reader's data now ends where the writer stood.
        p.offset = 0;
        p.after.dataEnd = h.writePos;
        p.after.writePos = length;
    }
    return p;
}

uint32_t BytesUsed(const RingHeader& h, uint32_t d) {
    if (!HeaderIsSane(h, d) || h.count == 0) return 0;
    return h.readPos < h.writePos ? h.writePos - h.readPos : h.dataEnd - h.readPos + h.writePos;
}

uint32_t ReadableAt(const RingHeader& h, uint32_t d) {
    if (!HeaderIsSane(h, d) || h.count == 0) return 0;
    return h.readPos < h.writePos ? h.writePos - h.readPos : h.dataEnd - h.readPos;
}

std::optional<RingHeader> AdvanceAfterRead(const RingHeader& h, uint32_t d, uint32_t consumed) {
    const uint32_t readable = ReadableAt(h, d);
    if (readable == 0 || consumed < kRecordFixedSize || consumed > readable) return std::nullopt;
    RingHeader after = h;
    after.count = h.count - 1;
    after.readPos = h.readPos + consumed;
    // The reader was behind a wrapped writer and took the last record before
    // dataEnd: the next one is at 0.
    if (h.readPos > h.writePos && after.readPos == h.dataEnd) after.readPos = 0;
    return after;
}

}  // namespace sessionlink
