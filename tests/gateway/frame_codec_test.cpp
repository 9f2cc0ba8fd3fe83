/*
 * Round-trips gateway frames through the encoders and DecodeFrame, then feeds DecodeFrame damaged
 * bytes and checks the exact DecodeError for each kind of damage. Valid input comes from one
 * sample packet, sent alone or packed into a batch by a begin, append, end sequence. Malformed
 * input is either written out byte by byte or made by altering a valid encoding at a computed
 * offset, so these tests also pin the wire layout: a version byte, a kind byte, then fields with
 * four-byte little-endian lengths. Changing the layout means recomputing those offsets and
 * literals.
 */
#include "frame_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sessionlink::gateway {
namespace {

// The range copy keeps embedded NULs, and an empty string gives a zero-size vector, which is how
// the "empty" case reaches the decoder.
std::vector<unsigned char> Bytes(const std::string& s) {
    return {s.begin(), s.end()};
}

PacketFrame SamplePacket() {
    PacketFrame p;
    p.fromGateway = "hostA";
    p.srcManager = "app";
    p.destManager = "ledger";
    p.sessionName = "rpc";
    p.msgType = -5;
    // The explicit length 3 matters: built from the literal alone, the string would end at the NUL
    // and hold only "a".
    p.body = std::string("a\0b", 3);
    return p;
}

TEST(FrameCodec, PacketAndHeartbeatComeBackAsTheyWent) {
    std::vector<unsigned char> wire = EncodePacketFrame(SamplePacket());
    DecodedFrame d = DecodeFrame(wire.data(), wire.size());
    // ASSERT stops the test here on a refused frame, so the field checks below run only on a
    // decoded one.
    ASSERT_EQ(d.error, DecodeError::kNone);
    ASSERT_EQ(d.kind, FrameKind::kPacket);
    EXPECT_EQ(d.packet.fromGateway, "hostA");
    EXPECT_EQ(d.packet.srcManager, "app");
    EXPECT_EQ(d.packet.destManager, "ledger");
    EXPECT_EQ(d.packet.sessionName, "rpc");
    EXPECT_EQ(d.packet.msgType, -5);
    EXPECT_EQ(d.packet.body, std::string("a\0b", 3));

    HeartbeatFrame h;
    h.fromGateway = "hostB";
    // The top bit is set, so a sequence that passed through a signed or narrower type would show
    // up as a different value.
    h.sequence = 0xdeadbeef;
    h.heard = 17;
    h.running = {"ledger", "quotes"};
    wire = EncodeHeartbeatFrame(h);
    d = DecodeFrame(wire.data(), wire.size());
    ASSERT_EQ(d.error, DecodeError::kNone);
    ASSERT_EQ(d.kind, FrameKind::kHeartbeat);
    EXPECT_EQ(d.heartbeat.sequence, 0xdeadbeefu);
    EXPECT_EQ(d.heartbeat.heard, 17u);
    EXPECT_EQ(d.heartbeat.running, h.running);
}

// Each entry keeps its own fromGateway while the header gets `from`, so a caller can build a batch
// whose entry disagrees with its header. The packet count is only given to EndBatch, after the
// entries are in place.
std::vector<unsigned char> Batch(const std::vector<PacketFrame>& packets,
                                 const std::string& from = "hostA") {
    std::vector<unsigned char> out;
    BeginBatch(out, from, 77);
    for (const PacketFrame& p : packets)
        AppendBatchPacket(out, PacketView{p.fromGateway, p.srcManager, p.destManager, p.sessionName,
                                          p.msgType, p.body});
    EndBatch(out, from, static_cast<uint32_t>(packets.size()));
    return out;
}

TEST(FrameCodec, HoldAndBatchComeBackAsTheyWent) {
    HoldFrame hold;
    hold.fromGateway = "hostB";
    // Four different bytes, so a swapped byte order would change the value.
    hold.epoch = 0x01020304;
    hold.held = {"ledger", "slow"};
    std::vector<unsigned char> wire = EncodeHoldFrame(hold);
    DecodedFrame d = DecodeFrame(wire.data(), wire.size());
    ASSERT_EQ(d.error, DecodeError::kNone);
    ASSERT_EQ(d.kind, FrameKind::kHold);
    EXPECT_EQ(d.hold.fromGateway, "hostB");
    EXPECT_EQ(d.hold.held, hold.held);
    EXPECT_EQ(d.hold.epoch, 0x01020304u);

    std::vector<PacketFrame> packets(3, SamplePacket());
    // 70000 does not fit in 16 bits, so this body needs the full width of its length field; the
    // next entry covers the opposite end, an empty body.
    packets[1].body.assign(70000, 'z');
    packets[2].body.clear();
    packets[2].msgType = 12;
    wire = Batch(packets);
    d = DecodeFrame(wire.data(), wire.size());
    ASSERT_EQ(d.error, DecodeError::kNone);
    ASSERT_EQ(d.kind, FrameKind::kBatch);
    EXPECT_EQ(d.batchFrom, "hostA");
    EXPECT_EQ(d.batchEpoch, 77u);
    // The loop below indexes up to 2, so a wrong size has to end the test here.
    ASSERT_EQ(d.batch.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(d.batch[i].body, packets[i].body) << i;
        EXPECT_EQ(d.batch[i].msgType, packets[i].msgType) << i;
        EXPECT_EQ(d.batch[i].destManager, "ledger") << i;
    }
    // Steps of 997 try about seventy cuts across the 70000-odd bytes, starting with zero bytes,
    // instead of decoding once for every byte.
    for (size_t cut = 0; cut < wire.size(); cut += 997)
        EXPECT_NE(DecodeFrame(wire.data(), cut).error, DecodeError::kNone) << "cut at " << cut;
}

// A batch is refused whole when one entry is not a packet of its own
// gateway: nothing of it is taken.
TEST(FrameCodec, ABatchWithOneBadEntryIsRefusedWhole) {
    PacketFrame other = SamplePacket();
    other.fromGateway = "hostC";
    std::vector<unsigned char> inner = Batch({SamplePacket()});
    std::vector<unsigned char> nested;
    BeginBatch(nested, "hostA", 77);
    // The entry's length prefix is written by hand, low byte first and then three zeros. This
    // holds only while the inner batch is shorter than 256 bytes, which one sample packet is.
    nested.push_back(static_cast<unsigned char>(inner.size()));
    nested.insert(nested.end(), {0, 0, 0});
    nested.insert(nested.end(), inner.begin(), inner.end());
    EndBatch(nested, "hostA", 1);
    std::vector<unsigned char> badEntry = Batch({SamplePacket(), SamplePacket()});
    // The frame ends with the body's 3 bytes, preceded by its 4-byte length, so this index is the
    // length's low byte. Flipping 0x40 turns 3 into 67, far more than the bytes left. A sample
    // body of another size would move the offset.
    badEntry[badEntry.size() - 3 - 4] ^= 0x40;  // the last packet's body length
    std::vector<unsigned char> tooMany = Batch({SamplePacket()});
    // The index skips version and kind (2), the name length (4), "hostA" (5) and the epoch (4),
    // landing on the low byte of the count at offset 15.
    tooMany[2 + 4 + 5 + 4] = 2;  // claims two packets, holds one
    struct Case {
        const char* what;
        std::vector<unsigned char> bytes;
        DecodeError error;
    } cases[] = {
        {"a packet of another gateway", Batch({SamplePacket(), other}), DecodeError::kBadBatch},
        {"a batch inside a batch", nested, DecodeError::kBadBatch},
        {"an entry that does not decode", badEntry, DecodeError::kTruncated},
        {"a count beyond its entries", tooMany, DecodeError::kTruncated},
    };
    for (const Case& c : cases) {
        DecodedFrame d = DecodeFrame(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(d.error, c.error) << c.what;
    }
}

// Every prefix of a valid frame is refused: a frame cut anywhere is never
// taken for a shorter one.
TEST(FrameCodec, EveryCutOfAValidFrameIsRefused) {
    std::vector<unsigned char> wire = EncodePacketFrame(SamplePacket());
    // The full size is left out of the loop because that frame is valid.
    for (size_t cut = 0; cut < wire.size(); ++cut)
        EXPECT_NE(DecodeFrame(wire.data(), cut).error, DecodeError::kNone) << "cut at " << cut;
}

TEST(FrameCodec, MalformedFramesAreRefusedForTheirReason) {
    // As a length or a count this reads as 4294967295, which must be refused for exceeding the
    // bound, not merely for running out of bytes.
    const std::string u32max("\xff\xff\xff\xff", 4);
    struct Case {
        const char* what;
        std::string bytes;
        DecodeError error;
    } cases[] = {
        {"empty", "", DecodeError::kTruncated},
        {"version from the future", std::string("\x02\x01", 2), DecodeError::kBadVersion},
        {"version zero", std::string("\x00\x01", 2), DecodeError::kBadVersion},
        {"unknown kind", std::string("\x01\x07", 2), DecodeError::kBadKind},
        {"length past the end", std::string("\x01\x01", 2) + u32max, DecodeError::kFieldTooLong},
        {"name within bound but past the end", std::string("\x01\x01\x10\x00\x00\x00", 6) + "ab",
         DecodeError::kTruncated},
        {"empty gateway name", std::string("\x01\x01\x00\x00\x00\x00", 6), DecodeError::kEmptyName},
        {"heartbeat count larger than the bytes",
         std::string("\x01\x02\x01\x00\x00\x00X\0\0\0\0\0\0\0\0\0\x10\0\0", 19),
         DecodeError::kTruncated},
        {"heartbeat count over the bound",
         std::string("\x01\x02\x01\x00\x00\x00X\0\0\0\0\0\0\0\0", 15) + u32max,
         DecodeError::kFieldTooLong},
    };
    // The literals carry explicit sizes because they contain NULs. In the heartbeat cases the
    // count sits at offset 15: bytes 00 10 00 00 read as 4096 with nothing after them, so the
    // answer is kTruncated, while the largest count gives kFieldTooLong.
    for (const Case& c : cases) {
        std::vector<unsigned char> b = Bytes(c.bytes);
        EXPECT_EQ(DecodeFrame(b.data(), b.size()).error, c.error) << c.what;
    }

    std::vector<unsigned char> trailing = EncodePacketFrame(SamplePacket());
    // Even a single zero byte after a complete frame must be refused, so padding is not tolerated.
    trailing.push_back(0);
    EXPECT_EQ(DecodeFrame(trailing.data(), trailing.size()).error, DecodeError::kTrailingBytes);

    PacketFrame longName = SamplePacket();
    // One character over the limit; the encoder still produces a frame here, and the bound is
    // checked on decoding.
    longName.destManager.assign(kMaxManagerName + 1, 'x');
    std::vector<unsigned char> wire = EncodePacketFrame(longName);
    EXPECT_EQ(DecodeFrame(wire.data(), wire.size()).error, DecodeError::kFieldTooLong);
}

}  // namespace
}  // namespace sessionlink::gateway
