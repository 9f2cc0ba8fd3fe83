#include "frame_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sessionlink::gateway {
namespace {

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
    p.body = std::string("a\0b", 3);
    return p;
}

TEST(FrameCodec, PacketAndHeartbeatComeBackAsTheyWent) {
    std::vector<unsigned char> wire = EncodePacketFrame(SamplePacket());
    DecodedFrame d = DecodeFrame(wire.data(), wire.size());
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

// Every prefix of a valid frame is refused: a frame cut anywhere is never
// taken for a shorter one.
TEST(FrameCodec, EveryCutOfAValidFrameIsRefused) {
    std::vector<unsigned char> wire = EncodePacketFrame(SamplePacket());
    for (size_t cut = 0; cut < wire.size(); ++cut)
        EXPECT_NE(DecodeFrame(wire.data(), cut).error, DecodeError::kNone) << "cut at " << cut;
}

TEST(FrameCodec, MalformedFramesAreRefusedForTheirReason) {
    const std::string u32max("\xff\xff\xff\xff", 4);
    struct Case {
        const char* what;
        std::string bytes;
        DecodeError error;
    } cases[] = {
        {"empty", "", DecodeError::kTruncated},
        {"version from the future", std::string("\x02\x01", 2), DecodeError::kBadVersion},
        {"version zero", std::string("\x00\x01", 2), DecodeError::kBadVersion},
        {"unknown kind", std::string("\x01\x03", 2), DecodeError::kBadKind},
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
    for (const Case& c : cases) {
        std::vector<unsigned char> b = Bytes(c.bytes);
        EXPECT_EQ(DecodeFrame(b.data(), b.size()).error, c.error) << c.what;
    }

    std::vector<unsigned char> trailing = EncodePacketFrame(SamplePacket());
    trailing.push_back(0);
    EXPECT_EQ(DecodeFrame(trailing.data(), trailing.size()).error, DecodeError::kTrailingBytes);

    PacketFrame longName = SamplePacket();
    longName.destManager.assign(kMaxManagerName + 1, 'x');
    std::vector<unsigned char> wire = EncodePacketFrame(longName);
    EXPECT_EQ(DecodeFrame(wire.data(), wire.size()).error, DecodeError::kFieldTooLong);
}

}  // namespace
}  // namespace sessionlink::gateway
