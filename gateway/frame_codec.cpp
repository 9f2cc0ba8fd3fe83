/*
 * Turns packets, heartbeats, holds and batches into byte frames and back. The encoders write the
 * version, the kind and then the fields in a fixed order. DecodeFrame reads the same order through
 * one Reader, whose position and first error carry the state of the whole decode, and calls itself
 * for the packets inside a batch. The field limits are enforced on decoding, so a sender that
 * passes one finds out when its peer refuses the frame. Field order, PacketFrameSize and the
 * offset in EndBatch describe one layout and must change together.
 */
#include "frame_codec.h"

#include <cstring>

namespace sessionlink::gateway {

namespace {

// Low byte first on any host: 258 (0x0102) is written as 02 01 00 00.
void PutU32(std::vector<unsigned char>& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

void PutString(std::vector<unsigned char>& out, const std::string& value) {
    PutU32(out, static_cast<uint32_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
}

// A cursor over bytes it does not own. The rule that keeps its checks valid is pos <= size: size -
// pos then cannot wrap. DecodeFrame therefore builds it only when there are at least two bytes,
// and moves pos itself past a batch entry only after checking the entry's length.
class Reader {
  public:
    Reader(const unsigned char* data, size_t size) : data(data), size(size) {}

    bool U32(uint32_t& value) {
        if (size - pos < 4) return Fail(DecodeError::kTruncated);
        value = 0;
        // Widened before the shift: a byte of 0x80 shifted by 24 as a plain int would run into the
        // sign bit.
        for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(data[pos + i]) << (8 * i);
        pos += 4;
        return true;
    }

    // A length-prefixed field of at most `bound` bytes; a name must not be
    // empty.
    bool String(std::string& value, uint32_t bound, bool name) {
        uint32_t length = 0;
        if (!U32(length)) return false;
        // The bound is tested before the bytes left, so a gateway name claiming 70 bytes with 3
        // left is reported as too long, not as truncated. The copy below comes last, when the
        // length is known to be present.
        if (length > bound) return Fail(DecodeError::kFieldTooLong);
        if (size - pos < length) return Fail(DecodeError::kTruncated);
        if (name && length == 0) return Fail(DecodeError::kEmptyName);
        value.assign(reinterpret_cast<const char*>(data + pos), length);
        pos += length;
        return true;
    }

    // Keeps the first reason, as later failures are often its consequences. It returns false so
    // that a reader can fail and end an && chain in one step.
    bool Fail(DecodeError why) {
        if (error == DecodeError::kNone) error = why;
        return false;
    }

    bool AtEnd() const { return pos == size; }

    const unsigned char* data;
    size_t size;
    // The version and kind bytes are looked at by DecodeFrame itself.
    size_t pos = 2;
    DecodeError error = DecodeError::kNone;
};

}  // namespace

const char* DecodeErrorName(DecodeError error) {
    switch (error) {
        case DecodeError::kNone:
            return "none";
        case DecodeError::kTruncated:
            return "truncated";
        case DecodeError::kBadVersion:
            return "bad-version";
        case DecodeError::kBadKind:
            return "bad-kind";
        case DecodeError::kFieldTooLong:
            return "field-too-long";
        case DecodeError::kEmptyName:
            return "empty-name";
        case DecodeError::kTrailingBytes:
            return "trailing-bytes";
        case DecodeError::kBadBatch:
            return "bad-batch";
    }
    return "unknown";
}

// Two bytes for version and kind, then six words: five lengths and msgType. Four names of one byte
// and a body of 10 give 2 + 24 + 4 + 10 = 40. EncodePacketFrameInto writes without a bound of its
// own, so a field added there must be counted here.
size_t PacketFrameSize(const PacketView& frame) {
    return 2 + 4 * 6 + frame.fromGateway.size() + frame.srcManager.size() +
           frame.destManager.size() + frame.sessionName.size() + frame.body.size();
}

void EncodePacketFrameInto(const PacketView& frame, unsigned char* out) {
    auto u32 = [&out](uint32_t value) {
        for (int i = 0; i < 4; ++i) *out++ = static_cast<unsigned char>(value >> (8 * i));
    };
    auto str = [&](std::string_view value) {
        u32(static_cast<uint32_t>(value.size()));
        // A default string_view has a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (!value.empty()) std::memcpy(out, value.data(), value.size());
        out += value.size();
    };
    *out++ = kFrameVersion;
    *out++ = static_cast<unsigned char>(FrameKind::kPacket);
    str(frame.fromGateway);
    str(frame.srcManager);
    str(frame.destManager);
    str(frame.sessionName);
    u32(static_cast<uint32_t>(frame.msgType));
    str(frame.body);
}

std::vector<unsigned char> EncodePacketFrame(const PacketFrame& frame) {
    const PacketView view{frame.fromGateway, frame.srcManager, frame.destManager,
                          frame.sessionName, frame.msgType,    frame.body};
    std::vector<unsigned char> out(PacketFrameSize(view));
    EncodePacketFrameInto(view, out.data());
    return out;
}

std::vector<unsigned char> EncodeHeartbeatFrame(const HeartbeatFrame& frame) {
    std::vector<unsigned char> out;
    out.push_back(kFrameVersion);
    out.push_back(static_cast<unsigned char>(FrameKind::kHeartbeat));
    PutString(out, frame.fromGateway);
    PutU32(out, frame.sequence);
    PutU32(out, frame.heard);
    PutU32(out, static_cast<uint32_t>(frame.running.size()));
    for (const std::string& name : frame.running) PutString(out, name);
    return out;
}

std::vector<unsigned char> EncodeHoldFrame(const HoldFrame& frame) {
    std::vector<unsigned char> out;
    out.push_back(kFrameVersion);
    out.push_back(static_cast<unsigned char>(FrameKind::kHold));
    PutString(out, frame.fromGateway);
    PutU32(out, frame.epoch);
    PutU32(out, static_cast<uint32_t>(frame.held.size()));
    for (const std::string& name : frame.held) PutString(out, name);
    return out;
}

void BeginBatch(std::vector<unsigned char>& out, std::string_view fromGateway, uint32_t epoch) {
    out.clear();
    out.push_back(kFrameVersion);
    out.push_back(static_cast<unsigned char>(FrameKind::kBatch));
    PutU32(out, static_cast<uint32_t>(fromGateway.size()));
    out.insert(out.end(), fromGateway.begin(), fromGateway.end());
    PutU32(out, epoch);
    // Holds the place of the count, which EndBatch fills in once it is known.
    PutU32(out, 0);
}

void AppendBatchPacket(std::vector<unsigned char>& out, const PacketView& frame) {
    const size_t size = PacketFrameSize(frame);
    PutU32(out, static_cast<uint32_t>(size));
    // An offset, not a pointer: resize may move the buffer.
    const size_t at = out.size();
    out.resize(at + size);
    EncodePacketFrameInto(frame, out.data() + at);
}

void EndBatch(std::vector<unsigned char>& out, std::string_view fromGateway, uint32_t count) {
    // Where the count word lies: after version and kind, the name's length, the name and the
    // epoch. For "gw1" that is 2 + 4 + 3 + 4 = 13. The name must be the one given to BeginBatch,
    // or other bytes are overwritten.
    const size_t at = 2 + 4 + fromGateway.size() + 4;
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<unsigned char>(count >> (8 * i));
}

namespace {

// A count of names each at least 5 bytes long, as heartbeats and holds carry.
void ReadNames(Reader& in, size_t size, std::vector<std::string>& names) {
    uint32_t count = 0;
    if (!in.U32(count)) return;
    if (count > kMaxHeartbeatNames) {
        in.Fail(DecodeError::kFieldTooLong);
        return;
    }
    // A count larger than the bytes left could hold is refused before any
    // allocation.
    if (count > (size - in.pos) / 5) {
        // Five is a length word and one character, so 12 bytes left can hold at most two names.
        in.Fail(DecodeError::kTruncated);
        return;
    }
    names.resize(count);
    for (uint32_t i = 0; i < count; ++i)
        if (!in.String(names[i], kMaxManagerName, true)) return;
}

}  // namespace

// A refused frame may leave its fields partly filled, so a caller looks at error before anything
// else.
DecodedFrame DecodeFrame(const unsigned char* data, size_t size) {
    DecodedFrame result;
    if (size < 2) {
        result.error = DecodeError::kTruncated;
        return result;
    }
    if (data[0] != kFrameVersion) {
        result.error = DecodeError::kBadVersion;
        return result;
    }
    Reader in(data, size);
    if (data[1] == static_cast<unsigned char>(FrameKind::kPacket)) {
        result.kind = FrameKind::kPacket;
        PacketFrame& p = result.packet;
        uint32_t msgType = 0;
        if (in.String(p.fromGateway, kMaxGatewayName, true) &&
            in.String(p.srcManager, kMaxManagerName, true) &&
            in.String(p.destManager, kMaxManagerName, true) &&
            in.String(p.sessionName, kMaxSessionName, true) && in.U32(msgType) &&
            in.String(p.body, kMaxBody, false)) {
            p.msgType = static_cast<int32_t>(msgType);
        }
    } else if (data[1] == static_cast<unsigned char>(FrameKind::kHeartbeat)) {
        result.kind = FrameKind::kHeartbeat;
        HeartbeatFrame& h = result.heartbeat;
        if (in.String(h.fromGateway, kMaxGatewayName, true) && in.U32(h.sequence) &&
            in.U32(h.heard))
            ReadNames(in, size, h.running);
    } else if (data[1] == static_cast<unsigned char>(FrameKind::kHold)) {
        result.kind = FrameKind::kHold;
        if (in.String(result.hold.fromGateway, kMaxGatewayName, true) && in.U32(result.hold.epoch))
            ReadNames(in, size, result.hold.held);
    } else if (data[1] == static_cast<unsigned char>(FrameKind::kBatch)) {
        result.kind = FrameKind::kBatch;
        uint32_t count = 0;
        if (in.String(result.batchFrom, kMaxGatewayName, true) && in.U32(result.batchEpoch) &&
            in.U32(count)) {
            // Each entry takes at least its length word.
            if (count > kMaxBatchPackets || count > (size - in.pos) / 4) {
                in.Fail(DecodeError::kTruncated);
            } else {
                // The limit above keeps this reservation in proportion to the input: with 100
                // bytes left, a count over 25 has been refused.
                result.batch.reserve(count);
                for (uint32_t i = 0; i < count; ++i) {
                    uint32_t length = 0;
                    if (!in.U32(length)) break;
                    if (size - in.pos < length) {
                        in.Fail(DecodeError::kTruncated);
                        break;
                    }
                    const unsigned char* entry = data + in.pos;
                    // Only a packet: a batch inside a batch is refused
                    // before it is looked into.
                    if (length < 2 || entry[1] != static_cast<unsigned char>(FrameKind::kPacket)) {
                        in.Fail(DecodeError::kBadBatch);
                        break;
                    }
                    // Goes one level deep, because the kind was just seen to be a packet. The
                    // inner decode gets only this entry's bytes, so it cannot read into the next
                    // one, and bytes left over inside the entry refuse the batch.
                    DecodedFrame inner = DecodeFrame(entry, length);
                    if (inner.error != DecodeError::kNone) {
                        in.Fail(inner.error);
                        break;
                    }
                    if (inner.packet.fromGateway != result.batchFrom) {
                        in.Fail(DecodeError::kBadBatch);
                        break;
                    }
                    result.batch.push_back(std::move(inner.packet));
                    in.pos += length;
                }
            }
        }
    } else {
        result.error = DecodeError::kBadKind;
        return result;
    }
    if (in.error == DecodeError::kNone && !in.AtEnd()) in.Fail(DecodeError::kTrailingBytes);
    result.error = in.error;
    return result;
}

}  // namespace sessionlink::gateway
