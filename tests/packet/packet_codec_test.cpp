/*
 * Checks the byte format of a SharePacket record: EncodePacket and DecodePacket on whole records,
 * ReadStringField and WriteStringField on single strings. A record is a version, three
 * length-prefixed names, kind, msgType and a length-prefixed body. The encoder is compared with
 * bytes written out by hand or built with RecordBytes, and the decoder then gets records in heap
 * blocks that end exactly at the length it is told. DecodePacket returns the bytes it consumed, or
 * 0 for a refusal. The last test ties FitsRecordLimits to what the decoder accepts.
 */
#include "packet/packet_codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/record_bytes.h"

namespace sessionlink {
namespace {

using Bytes = std::vector<unsigned char>;

// A copy of the first n bytes on the heap, in a block that ends exactly there,
// so that ASan reports any read past n.
class ExactBuffer {
  public:
    // n must not exceed bytes.size(). For n = 0 the block has no bytes, and the copy is skipped.
    ExactBuffer(const Bytes& bytes, size_t n) : block(new unsigned char[n]) {
        if (n > 0) std::memcpy(block.get(), bytes.data(), n);
    }
    const unsigned char* data() const { return block.get(); }

  private:
    std::unique_ptr<unsigned char[]> block;
};

using Record = testing::RecordBytes;

// The worked example: names "B", "A", "ab", kind 0, msgType 7, body "xyz".
const Bytes kExample = {0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x42, 0x01, 0x00, 0x00, 0x00,
                        0x41, 0x02, 0x00, 0x00, 0x00, 0x61, 0x62, 0x00, 0x00, 0x00, 0x00,
                        0x07, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x78, 0x79, 0x7A};

std::string BodyOf(const SharePacket& p) {
    return std::string(reinterpret_cast<const char*>(p.body.Storage()), p.body.Size());
}

// The write leaves the body's position at 3, its end, so a test that needs another position sets
// it afterwards.
void FillExample(SharePacket& p) {
    p.destManager = "B";
    p.srcManager = "A";
    p.sessionName = "ab";
    p.kind = 0;
    p.msgType = 7;
    p.body.Write("xyz", 3);
}

// Takes the buffer's size from RecordLength, so the two functions must agree on every packet
// encoded here. The check is an EXPECT because ASSERT cannot be used in a function that returns a
// value.
Bytes Encode(const SharePacket& p) {
    Bytes out(RecordLength(p));
    uint32_t written = EncodePacket(p, out.data());
    EXPECT_EQ(written, out.size());
    return out;
}

// Byte for byte, wherever the body's position stands: the encoder reads the
// stored bytes and moves nothing.
TEST(PacketCodec, EncodesTheWorkedExample) {
    // The positions are the start, the middle, the end and a point beyond the 3-byte body.
    for (uint32_t position : {0u, 1u, 3u, 100u}) {
        SCOPED_TRACE(position);
        SharePacket p;
        FillExample(p);
        p.body.SetPosition(position);
        // 26 fixed bytes, 1 + 1 + 2 for the names and 3 for the body make 33.
        EXPECT_EQ(RecordLength(p), 33u);
        Bytes out(40, 0xEE);  // room to spare, to see nothing is written past the record
        EXPECT_EQ(EncodePacket(p, out.data()), 33u);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 33), kExample);
        EXPECT_EQ(Bytes(out.begin() + 33, out.end()), Bytes(7, 0xEE));
        EXPECT_EQ(p.body.Position(), position) << "encoding moved the body's position";
        EXPECT_EQ(BodyOf(p), "xyz");
    }
}

// The available length includes the extra bytes, yet the result stays 33: the decoder takes one
// record and leaves what follows to its caller.
TEST(PacketCodec, DecodesTheWorkedExampleWhateverFollows) {
    for (size_t extra : {0u, 1u, 100u}) {
        SCOPED_TRACE(extra);
        Bytes bytes = kExample;
        bytes.resize(kExample.size() + extra, 0xAB);
        ExactBuffer buffer(bytes, bytes.size());
        SharePacket p;
        EXPECT_EQ(DecodePacket(p, buffer.data(), static_cast<uint32_t>(bytes.size())), 33u);
        EXPECT_EQ(p.version, 1);
        EXPECT_EQ(p.destManager, "B");
        EXPECT_EQ(p.srcManager, "A");
        EXPECT_EQ(p.sessionName, "ab");
        EXPECT_EQ(p.kind, 0);
        EXPECT_EQ(p.msgType, 7);
        EXPECT_EQ(BodyOf(p), "xyz");
    }
}

// The fixed part is the 2-byte version and six 4-byte words: three name lengths, kind, msgType and
// the body length, 26 bytes in all. The four different bytes of msgType would reveal a wrong byte
// order.
TEST(PacketCodec, EmptyPacketIsTheFixedPartAlone) {
    SharePacket p;
    p.msgType = 0x01020304;
    Bytes out = Encode(p);
    EXPECT_EQ(out, Record().U16(1).I32(0).I32(0).I32(0).I32(0).I32(0x01020304).I32(0).bytes);
    EXPECT_EQ(out.size(), kRecordFixedSize);

    ExactBuffer buffer(out, out.size());
    SharePacket q;
    EXPECT_EQ(DecodePacket(q, buffer.data(), kRecordFixedSize), kRecordFixedSize);
    EXPECT_EQ(q.msgType, 0x01020304);
    // A zero body length must not cause an allocation.
    EXPECT_EQ(q.body.Capacity(), 0u);
}

// Values pass through unjudged: the decoder accepts version 0xBEEF, a negative kind and names with
// a zero byte inside. The 70000-byte body needs a length of more than 16 bits. Encoding the
// decoded packet again must give the same bytes.
TEST(PacketCodec, RoundTrip) {
    struct Case {
        const char* what;
        uint16_t version;
        std::string dest, src, session;
        int32_t kind, msgType;
        std::string body;
    };
    const std::string longest(kMaxStringField, 'n');
    const Case cases[] = {
        {"binary names", 1, std::string("d\0e", 3), "\xff\x01", "s", 0, 1, "b"},
        {"send-failure notice", 1, "dest", "", "", SharePacket::kKindSendFailNotice, 0, ""},
        {"odd version and values", 0xBEEF, "d", "s", "n", -1, INT32_MIN, "body"},
        {"longest destManager", 1, longest, "s", "n", 0, 2, "x"},
        {"longest srcManager", 1, "d", longest, "n", 0, 2, "x"},
        {"longest sessionName", 1, "d", "s", longest, 0, 2, "x"},
        {"large body", 1, "d", "s", "n", 0, 3, std::string(70000, 'b')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SharePacket p;
        p.version = c.version;
        p.destManager = c.dest;
        p.srcManager = c.src;
        p.sessionName = c.session;
        p.kind = c.kind;
        p.msgType = c.msgType;
        p.body.Write(c.body.data(), static_cast<uint32_t>(c.body.size()));
        EXPECT_TRUE(FitsRecordLimits(p));
        Bytes out = Encode(p);
        EXPECT_EQ(out.size(), kRecordFixedSize + c.dest.size() + c.src.size() + c.session.size() +
                                  c.body.size());

        ExactBuffer buffer(out, out.size());
        SharePacket q;
        // An ASSERT, since the fields of q mean nothing after a refusal.
        ASSERT_EQ(DecodePacket(q, buffer.data(), static_cast<uint32_t>(out.size())), out.size());
        EXPECT_EQ(q.version, c.version);
        EXPECT_EQ(q.destManager, c.dest);
        EXPECT_EQ(q.srcManager, c.src);
        EXPECT_EQ(q.sessionName, c.session);
        EXPECT_EQ(q.kind, c.kind);
        EXPECT_EQ(q.msgType, c.msgType);
        EXPECT_EQ(BodyOf(q), c.body);
        EXPECT_EQ(Encode(q), out);
    }
}

TEST(PacketCodec, ConsecutiveRecordsDecodeOneByOne) {
    SharePacket a;
    FillExample(a);
    SharePacket b;
    b.sessionName = "second";
    b.msgType = 9;
    Bytes both = Encode(a);
    Bytes second = Encode(b);
    both.insert(both.end(), second.begin(), second.end());
    ExactBuffer buffer(both, both.size());

    SharePacket first, next;
    uint32_t avail = static_cast<uint32_t>(both.size());
    uint32_t n = DecodePacket(first, buffer.data(), avail);
    // n becomes the offset of the second record, so a wrong value must stop the test before it is
    // used. The second record starts at 33 and is 26 + 6 = 32 bytes long.
    ASSERT_EQ(n, 33u);
    EXPECT_EQ(DecodePacket(next, buffer.data() + n, avail - n), second.size());
    EXPECT_EQ(next.sessionName, "second");
    EXPECT_EQ(next.msgType, 9);
}

// Every way the decoder refuses a record. Each case runs on a buffer that ends
// exactly at avail, and a refusal never allocates a body.
TEST(PacketCodec, DecoderRefusals) {
    struct Case {
        const char* what;
        Bytes bytes;
        size_t avail;  // kAll: every byte
    };
    // No real buffer has this length, so it cannot be mistaken for a cut, not even the cut at 0.
    constexpr size_t kAll = SIZE_MAX;
    const std::string oversized(kMaxStringField + 1, 'o');
    // Completes a record with kind 0, msgType 7 and an empty body, so that the bad name before it
    // is the reason for the refusal, not a missing end.
    auto tail = [](Record r) { return r.I32(0).I32(7).I32(0); };
    // The cuts follow the layout of the example. The destManager length fills bytes 2 to 5, so 5
    // available bytes miss its last one, and 6 miss the name itself; the body fills bytes 30 to
    // 32, so 32 miss its last byte. The later cases are about lengths that are negative, over the
    // limit or larger than what remains. INT32_MAX and INT32_MIN are there because adding to or
    // negating such a length could overflow.
    const Case cases[] = {
        {"nothing", kExample, 0},
        {"version cut", kExample, 1},
        {"destManager length cut", kExample, 5},
        {"destManager bytes cut", kExample, 6},
        {"srcManager length cut", kExample, 10},
        {"srcManager bytes cut", kExample, 11},
        {"sessionName length cut", kExample, 15},
        {"sessionName bytes cut", kExample, 17},
        {"kind cut", kExample, 20},
        {"msgType cut", kExample, 24},
        {"body length cut", kExample, 29},
        {"body cut", kExample, 32},
        {"negative destManager", tail(Record().U16(1).I32(-1).Str("A").Str("ab")).bytes, kAll},
        {"negative srcManager", tail(Record().U16(1).Str("B").I32(INT32_MIN).Str("ab")).bytes,
         kAll},
        {"negative sessionName", tail(Record().U16(1).Str("B").Str("A").I32(-2)).bytes, kAll},
        {"oversized destManager", tail(Record().U16(1).Str(oversized).Str("A").Str("ab")).bytes,
         kAll},
        {"oversized sessionName", tail(Record().U16(1).Str("B").Str("A").Str(oversized)).bytes,
         kAll},
        {"huge string length", Record().U16(1).I32(INT32_MAX).Text("abcdefgh").bytes, kAll},
        {"string length past avail", tail(Record().U16(1).I32(20).Text("B").Str("A")).bytes, kAll},
        {"negative body", Record().U16(1).Str("B").Str("A").Str("ab").I32(0).I32(7).I32(-1).bytes,
         kAll},
        {"most negative body",
         Record().U16(1).Str("").Str("").Str("").I32(0).I32(7).I32(INT32_MIN).Text("xyz").bytes,
         kAll},
        {"body one past what remains",
         Record().U16(1).Str("B").Str("A").Str("ab").I32(0).I32(7).I32(4).Text("xyz").bytes, kAll},
        {"huge body length",
         Record().U16(1).Str("B").Str("A").Str("ab").I32(0).I32(7).I32(INT32_MAX).Text("xyz").bytes,
         kAll},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        size_t avail = c.avail == kAll ? c.bytes.size() : c.avail;
        // ExactBuffer copies avail bytes, so a case that asks for more than it has would read past
        // its own data.
        ASSERT_LE(avail, c.bytes.size());
        ExactBuffer buffer(c.bytes, avail);
        SharePacket p;
        EXPECT_EQ(DecodePacket(p, buffer.data(), static_cast<uint32_t>(avail)), 0u);
        EXPECT_EQ(p.body.Capacity(), 0u);
    }
}

// Runs through 0 to 32 available bytes, and so also covers the cuts inside a field that the table
// above leaves out. The full 33 bytes are excluded because they decode.
TEST(PacketCodec, EveryCutOfTheExampleIsRefused) {
    for (size_t avail = 0; avail < kExample.size(); ++avail) {
        SCOPED_TRACE(avail);
        ExactBuffer buffer(kExample, avail);
        SharePacket p;
        EXPECT_EQ(DecodePacket(p, buffer.data(), static_cast<uint32_t>(avail)), 0u);
        EXPECT_EQ(p.body.Capacity(), 0u);
    }
}

// The result is 4 plus the string length when the field is accepted, otherwise an error code. Room
// is checked before the limit: a length of kMax + 1 with too few bytes is reported as cut, and as
// too long only when all its bytes are there. An accepted string is appended to the old value, but
// an empty one clears it, so a caller that reuses a string must clear it first.
TEST(PacketCodec, ReadStringField) {
    struct Case {
        const char* what;
        int64_t length;  // the length word
        size_t present;  // bytes after the length word
        // Counts the length word too: a 3-byte string needs 7.
        int32_t remaining;
        std::string before;  // the string's value beforehand
        int32_t result;
        size_t appended;  // bytes appended to before
    };
    const int32_t kMax = kMaxStringField;
    const Case cases[] = {
        {"longest accepted", kMax, size_t(kMax), kMax + 4, "", kMax + 4, size_t(kMax)},
        {"one over the limit", kMax + 1, size_t(kMax) + 1, kMax + 5, "", kStringTooLong, 0},
        {"over the limit and cut: cut first", kMax + 1, size_t(kMax), kMax + 4, "", kStringCut, 0},
        {"over the limit, little remaining", kMax + 1, 4, 8, "", kStringCut, 0},
        {"ends exactly at remaining", 3, 3, 7, "", 7, 3},
        {"one byte past remaining", 4, 3, 7, "", kStringCut, 0},
        {"remaining beyond the field", 2, 10, 14, "", 6, 2},
        {"empty clears", 0, 0, 4, "old", 4, 0},
        {"positive appends", 2, 2, 6, "old", 6, 2},
        {"negative", -1, 8, 12, "", kStringNegativeLength, 0},
        {"most negative", INT32_MIN, 8, 12, "", kStringNegativeLength, 0},
        {"no room for the length word", 0, 0, 2, "", kStringCut, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Record r;
        r.I32(c.length);
        for (size_t i = 0; i < c.present; ++i) r.bytes.push_back(static_cast<unsigned char>(i));
        // The block is as long as remaining says, even when that is 2 and cuts the length word, so
        // a read before the room check would leave the block.
        ExactBuffer buffer(r.bytes, static_cast<size_t>(c.remaining));
        std::string s = c.before;
        EXPECT_EQ(ReadStringField(buffer.data(), c.remaining, s), c.result);
        // An accepted string keeps the old value in front. The refused cases all start from an
        // empty string, which must still be empty afterwards.
        std::string expected = c.length == 0 ? "" : c.before;
        if (c.result > 0) expected.append(r.bytes.begin() + 4, r.bytes.begin() + 4 + c.appended);
        EXPECT_EQ(s, expected);
    }
}

// A length of 0x0102, or 258, has two different low bytes, so 02 01 can only be the little-endian
// order. The result, 262, counts the length word as well.
TEST(PacketCodec, WriteStringFieldIsLittleEndian) {
    std::string s(0x0102, 'q');
    Bytes out(s.size() + 4);
    EXPECT_EQ(WriteStringField(out.data(), s), 0x0102 + 4);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), (Bytes{0x02, 0x01, 0x00, 0x00}));
    EXPECT_EQ(std::string(out.begin() + 4, out.end()), s);
}

// The encoder does not enforce the limit: a name one byte too long is still written in full, and
// it is the decoder that refuses the record. FitsRecordLimits must give the same answer
// beforehand, for each of the three names.
TEST(PacketCodec, RecordLimitsMatchTheDecoder) {
    struct Case {
        const char* what;
        std::string SharePacket::*field;
    };
    for (Case c : {Case{"destManager", &SharePacket::destManager},
                   Case{"srcManager", &SharePacket::srcManager},
                   Case{"sessionName", &SharePacket::sessionName}}) {
        SCOPED_TRACE(c.what);
        for (size_t length : {size_t(kMaxStringField), size_t(kMaxStringField) + 1}) {
            SharePacket p;
            p.*c.field = std::string(length, 'x');
            Bytes out = Encode(p);
            EXPECT_EQ(RecordLength(p), kRecordFixedSize + length);
            ExactBuffer buffer(out, out.size());
            SharePacket q;
            // Zero can mean refusal because an accepted record has at least the 26 fixed bytes.
            bool decoded = DecodePacket(q, buffer.data(), static_cast<uint32_t>(out.size())) != 0;
            EXPECT_EQ(FitsRecordLimits(p), decoded);
            EXPECT_EQ(decoded, length <= size_t(kMaxStringField));
        }
    }
}

}  // namespace
}  // namespace sessionlink
