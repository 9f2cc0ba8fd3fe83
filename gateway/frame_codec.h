#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sessionlink::gateway {

// What travels between two gateways, one ZeroMQ message per frame. Every
// frame starts with the format version and the kind; a receiver drops (and
// counts) any frame whose version it does not speak, so a newer gateway can
// add kinds without an older one misreading them.
//
//   byte 0        version (kFrameVersion)
//   byte 1        kind (FrameKind)
//   then, for a packet: fromGateway, srcManager, destManager, sessionName
//                 (strings), msgType (int32), body (bytes);
//   for a heartbeat: fromGateway (string), sequence (uint32), heard
//                 (uint32: the sequence of the receiver's last heartbeat that
//                 reached the sender, 0 for none yet), count (uint32), count
//                 strings: the exported managers running now.
//   for a hold: fromGateway (string), epoch (uint32: see batch), count
//                 (uint32), count strings: the
//                 receiver's managers (destinations of the sender) that the
//                 sender may not take packets for now; the whole list every
//                 time, so that a hold frame lost or late does no lasting
//                 harm. A gateway that sends it also decodes batches.
//   for a batch:  fromGateway (string), epoch (uint32: the sender's link
//                 epoch, as its last hold said; a batch of another epoch
//                 waited in a connection from before the link was lost and
//                 is dropped), count (uint32), then count packets,
//                 each a uint32 length and that many bytes of a whole packet
//                 frame (version and kind included) from the same gateway.
//   A string or body is a uint32 length then that many bytes; all integers
//   are little-endian. A frame must end exactly after its last field.
enum class FrameKind : uint8_t { kPacket = 1, kHeartbeat = 2, kHold = 3, kBatch = 4 };

inline constexpr uint8_t kFrameVersion = 1;
// A manager name is at most 227 bytes; the library's record bounds the
// session name and body (the whole record must fit a 524 272-byte ring).
inline constexpr uint32_t kMaxManagerName = 227;
inline constexpr uint32_t kMaxGatewayName = 64;
inline constexpr uint32_t kMaxSessionName = 65536;
inline constexpr uint32_t kMaxBody = 524272;
inline constexpr uint32_t kMaxHeartbeatNames = 4096;
inline constexpr uint32_t kMaxBatchPackets = 65536;
// A batch is at most this long (it is cut before a packet that would pass it).
inline constexpr size_t kMaxBatchBytes = 256 * 1024;

struct PacketFrame {
    std::string fromGateway;
    std::string srcManager;
    std::string destManager;
    std::string sessionName;
    int32_t msgType = 0;
    std::string body;
};

struct HeartbeatFrame {
    std::string fromGateway;
    uint32_t sequence = 0;
    uint32_t heard = 0;
    std::vector<std::string> running;
};

struct HoldFrame {
    std::string fromGateway;
    uint32_t epoch = 0;
    std::vector<std::string> held;
};

// Why a frame was refused; each has a counter of its own.
enum class DecodeError {
    kNone,
    kTruncated,      // ended inside a field
    kBadVersion,     // a version this gateway does not speak
    kBadKind,        // an unknown kind
    kFieldTooLong,   // a length beyond the field's bound
    kEmptyName,      // a manager, session or gateway name that is empty
    kTrailingBytes,  // bytes after the last field
    kBadBatch,       // a batch entry that is no packet of the batch's gateway
};

const char* DecodeErrorName(DecodeError error);

struct DecodedFrame {
    DecodeError error = DecodeError::kNone;
    FrameKind kind = FrameKind::kPacket;
    PacketFrame packet;        // when kind is kPacket
    HeartbeatFrame heartbeat;  // when kind is kHeartbeat
    HoldFrame hold;            // when kind is kHold
    // When kind is kBatch: its packets, in order, all from batchFrom (a
    // batch with one packet that does not decode is refused whole).
    std::string batchFrom;
    uint32_t batchEpoch = 0;
    std::vector<PacketFrame> batch;
};

// A packet frame's fields as views, for encoding straight into a ZeroMQ
// message's buffer without copying the fields first.
struct PacketView {
    std::string_view fromGateway;
    std::string_view srcManager;
    std::string_view destManager;
    std::string_view sessionName;
    int32_t msgType = 0;
    std::string_view body;
};

size_t PacketFrameSize(const PacketView& frame);
// Writes exactly PacketFrameSize(frame) bytes at out.
void EncodePacketFrameInto(const PacketView& frame, unsigned char* out);
std::vector<unsigned char> EncodePacketFrame(const PacketFrame& frame);
std::vector<unsigned char> EncodeHeartbeatFrame(const HeartbeatFrame& frame);
std::vector<unsigned char> EncodeHoldFrame(const HoldFrame& frame);
// A batch is built in place: BeginBatch, then AppendBatchPacket per packet,
// then EndBatch, which writes the count into the header.
void BeginBatch(std::vector<unsigned char>& out, std::string_view fromGateway, uint32_t epoch);
void AppendBatchPacket(std::vector<unsigned char>& out, const PacketView& frame);
void EndBatch(std::vector<unsigned char>& out, std::string_view fromGateway, uint32_t count);
// Reads only within [data, data + size); allocates only for lengths it has
// checked against both their bound and the bytes left.
DecodedFrame DecodeFrame(const unsigned char* data, size_t size);

}  // namespace sessionlink::gateway
