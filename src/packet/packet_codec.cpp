/*
 * Turns a record or packet into one run of bytes and back: version, three strings each behind a
 * length word, a fixed tail of kind, msgType and body length, then the body. Encoding checks no
 * bounds, so a caller first asks FitsRecordLimits and provides RecordLength bytes. Decoding checks
 * every length against the bytes left before using it.
 */
#include "packet/packet_codec.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <type_traits>

namespace sessionlink {

namespace {

constexpr uint32_t kLengthWordSize = 4;
// After the names: kind, msgType and the body length, at these offsets.
constexpr uint32_t kTailKind = 0;
constexpr uint32_t kTailMsgType = 4;
constexpr uint32_t kTailBodyLength = 8;
constexpr uint32_t kTailSize = 12;

// Fixed-width integers in the record are little-endian and unaligned.
template <typename T>
void Store(unsigned char* dst, T value) {
    static_assert(std::is_integral_v<T>);
    using U = std::make_unsigned_t<T>;
    U u = static_cast<U>(value);
    // Shifting byte by byte makes the result independent of the host's byte order and of dst's
    // alignment: a 16-bit 0x0102 is stored as 02 01.
    for (size_t i = 0; i < sizeof(T); ++i) dst[i] = static_cast<unsigned char>(u >> (8 * i));
}

template <typename T>
T Load(const unsigned char* src) {
    static_assert(std::is_integral_v<T>);
    using U = std::make_unsigned_t<T>;
    U u = 0;
    // Each byte is widened to U before the shift, so the top byte of a 32-bit value is not shifted
    // into the sign of an int.
    for (size_t i = 0; i < sizeof(T); ++i) u = static_cast<U>(u | (U{src[i]} << (8 * i)));
    return static_cast<T>(u);
}

}  // namespace

uint32_t RecordLength(const RecordView& record) {
    // Summed in 64 bits so that it cannot wrap to a small length; a sum too large for 32 bits
    // comes back as UINT32_MAX.
    uint64_t length = uint64_t{kRecordFixedSize} + record.destManager.size() +
                      record.srcManager.size() + record.sessionName.size() + record.bodyLength;
    return static_cast<uint32_t>(std::min<uint64_t>(length, UINT32_MAX));
}

uint32_t RecordLength(const SharePacket& packet) {
    return RecordLength(RecordView::Of(packet));
}

// The body limit is INT32_MAX because DecodePacket reads the body length as signed and refuses a
// negative one.
bool FitsRecordLimits(const RecordView& record) {
    constexpr size_t kMax = kMaxStringField;
    return record.destManager.size() <= kMax && record.srcManager.size() <= kMax &&
           record.sessionName.size() <= kMax &&
           record.bodyLength <= static_cast<uint32_t>(std::numeric_limits<int32_t>::max());
}

bool FitsRecordLimits(const SharePacket& packet) {
    return FitsRecordLimits(RecordView::Of(packet));
}

// Returns the bytes written, length word included: "abc" becomes 03 00 00 00 61 62 63 and gives 7.
// The caller adds this to its offset.
int32_t WriteStringField(unsigned char* dst, std::string_view s) {
    uint32_t length = static_cast<uint32_t>(s.size());
    Store(dst, length);
    // A record's strings are counted by their length word, never terminated.
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
    if (length > 0) std::memcpy(dst + kLengthWordSize, s.data(), length);
    return static_cast<int32_t>(length + kLengthWordSize);
}

// Returns the bytes consumed, length word included, so even an empty string gives 4; DecodePacket
// takes a negative result as a refusal.
int32_t ReadStringField(const unsigned char* src, int32_t remaining, std::string& s) {
    // Callers make sure the length word lies within remaining; refuse rather
    // than read it when one does not.
    if (remaining < static_cast<int32_t>(kLengthWordSize)) return kStringCut;
    int32_t length = Load<int32_t>(src);
    if (length < 0) return kStringNegativeLength;
    if (length == 0) {
        s.clear();
        return static_cast<int32_t>(kLengthWordSize);
    }
    // Subtracting from remaining, which is at least 4 here, cannot overflow, while adding 4 to a
    // length near INT32_MAX could. With 10 bytes remaining, a length of 6 passes and 7 is cut.
    if (length > remaining - static_cast<int32_t>(kLengthWordSize)) return kStringCut;
    if (length > kMaxStringField) return kStringTooLong;
    s.append(reinterpret_cast<const char*>(src + kLengthWordSize), static_cast<size_t>(length));
    return length + static_cast<int32_t>(kLengthWordSize);
}

uint32_t EncodeRecord(const RecordView& record, unsigned char* dst) {
    uint32_t at = 0;
    Store(dst, record.version);
    at += sizeof(record.version);
    at += static_cast<uint32_t>(WriteStringField(dst + at, record.destManager));
    at += static_cast<uint32_t>(WriteStringField(dst + at, record.srcManager));
    at += static_cast<uint32_t>(WriteStringField(dst + at, record.sessionName));
    Store(dst + at + kTailKind, record.kind);
    Store(dst + at + kTailMsgType, record.msgType);
    Store(dst + at + kTailBodyLength, record.bodyLength);
    at += kTailSize;
    // With an empty body the copy is skipped, so body may then be null.
    if (record.bodyLength > 0) {
        std::memcpy(dst + at, record.body, record.bodyLength);
        at += record.bodyLength;
    }
    return at;
}

uint32_t EncodePacket(const SharePacket& packet, unsigned char* dst) {
    return EncodeRecord(RecordView::Of(packet), dst);
}

// Returns the bytes consumed, or 0 when the record is refused. Bytes after the record are no
// error, so avail may exceed the result. Fields are filled as they are parsed, so after a 0 the
// packet may be partly overwritten.
uint32_t DecodePacket(SharePacket& packet, const unsigned char* src, uint32_t avail) {
    if (avail < sizeof(packet.version)) return 0;
    packet.version = Load<uint16_t>(src);
    uint32_t consumed = sizeof(packet.version);

    for (std::string* field : {&packet.destManager, &packet.srcManager, &packet.sessionName}) {
        // Cannot wrap: a field never consumes more than the window it was given, so consumed stays
        // within avail.
        uint32_t remaining = avail - consumed;
        // A string field is far shorter than INT32_MAX, so clamping what a
        // huge avail leaves changes no outcome.
        int32_t window = static_cast<int32_t>(
            std::min<uint32_t>(remaining, std::numeric_limits<int32_t>::max()));
        int32_t r = ReadStringField(src + consumed, window, *field);
        if (r < 0) return 0;
        consumed += static_cast<uint32_t>(r);
    }

    uint32_t remaining = avail - consumed;
    // One check covers all three loads of the tail below.
    if (remaining < kTailSize) return 0;
    packet.kind = Load<int32_t>(src + consumed + kTailKind);
    packet.msgType = Load<int32_t>(src + consumed + kTailMsgType);
    int32_t bodyLength = Load<int32_t>(src + consumed + kTailBodyLength);
    consumed += kTailSize;
    remaining -= kTailSize;

    // Checked against what remains before the body allocates anything.
    if (bodyLength < 0) return 0;
    // The sign was checked first, so the cast keeps the value. With 5 bytes left, a body length of
    // 6 is refused.
    if (static_cast<uint32_t>(bodyLength) > remaining) return 0;
    if (bodyLength > 0) {
        packet.body.SetPosition(0);
        packet.body.Write(src + consumed, static_cast<uint32_t>(bodyLength));
        consumed += static_cast<uint32_t>(bodyLength);
    }
    return consumed;
}

}  // namespace sessionlink
