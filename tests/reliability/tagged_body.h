// Packets whose every byte says who sent them and when, so that a receiver
// can tell a whole packet from a damaged, misrouted or reordered one without
// knowing anything the sender knew.
//
// A stream is one posting thread: stream = process * kStreamsPerProcess +
// thread, and the process's manager is named SenderName(prefix, process).
// The body is [stream u32][seq u32][length u32] followed by a pattern that
// depends on all three; msgType carries seq too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace sessionlink::reliability {

constexpr uint32_t kStreamsPerProcess = 16;
constexpr uint32_t kHeaderBytes = 12;
constexpr uint32_t kMaxBody = 40000;

inline std::string SenderName(const std::string& prefix, uint32_t process) {
    return prefix + "_p" + std::to_string(process);
}

// Mostly small bodies, now and then one of tens of kilobytes (a record that
// wraps the ring, or does not fit at all).
inline uint32_t BodyLength(uint32_t stream, uint32_t seq) {
    const uint32_t h = seq * 2654435761u ^ stream * 40503u;
    return kHeaderBytes + (seq % 61 == 0 ? h % (kMaxBody - kHeaderBytes) : h % 2000);
}

inline uint8_t PatternByte(uint32_t stream, uint32_t seq, uint32_t i) {
    return static_cast<uint8_t>(stream * 131u + seq * 31u + i * 7u + (i >> 8));
}

inline void PutWord(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, 4);
}

inline uint32_t GetWord(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline std::vector<uint8_t> MakeBody(uint32_t stream, uint32_t seq) {
    std::vector<uint8_t> b(BodyLength(stream, seq));
    PutWord(b.data(), stream);
    PutWord(b.data() + 4, seq);
    PutWord(b.data() + 8, static_cast<uint32_t>(b.size()));
    for (uint32_t i = kHeaderBytes; i < b.size(); ++i) b[i] = PatternByte(stream, seq, i);
    return b;
}

// Checks every packet of the tagged streams it is given.
class BodyChecker {
  public:
    enum Verdict { kWhole, kCorrupt, kOutOfOrder };

    explicit BodyChecker(std::string prefix) : prefix(std::move(prefix)) {}

    // src: the packet's srcManager; the rest as the handler got them. Whole
    // means: the header agrees with dataLen, msgType and the sending
    // manager's name, every pattern byte is right, and seq is later than the
    // stream's last (gaps are allowed: delivery is best effort).
    Verdict Accept(const char* src, int msgType, const uint8_t* data, int dataLen) {
        ++checked;
        Verdict v = Judge(src, msgType, data, dataLen);
        if (v == kCorrupt) ++corrupt;
        if (v == kOutOfOrder) ++outOfOrder;
        return v;
    }

    uint64_t checked = 0;
    uint64_t corrupt = 0;
    uint64_t outOfOrder = 0;
    std::string firstFault;

    // Packets of one stream taken in order so far, and the last seq.
    struct Stream {
        uint64_t count = 0;
        uint32_t last = 0;
    };
    const Stream* Find(uint32_t stream) const {
        auto it = streams.find(stream);
        return it == streams.end() ? nullptr : &it->second;
    }

  private:
    Verdict Fault(Verdict v, const std::string& what) {
        if (firstFault.empty()) firstFault = what;
        return v;
    }

    Verdict Judge(const char* src, int msgType, const uint8_t* data, int dataLen) {
        if (dataLen < static_cast<int>(kHeaderBytes) || data == nullptr)
            return Fault(kCorrupt, "body of " + std::to_string(dataLen) + " bytes");
        const uint32_t stream = GetWord(data), seq = GetWord(data + 4), length = GetWord(data + 8);
        const std::string where =
            "stream " + std::to_string(stream) + " seq " + std::to_string(seq);
        if (length != static_cast<uint32_t>(dataLen) || length != BodyLength(stream, seq))
            return Fault(kCorrupt, where + ": length " + std::to_string(dataLen));
        if (static_cast<uint32_t>(msgType) != seq)
            return Fault(kCorrupt, where + ": msgType " + std::to_string(msgType));
        if (src == nullptr || SenderName(prefix, stream / kStreamsPerProcess) != src)
            return Fault(kCorrupt, where + ": from '" + std::string(src ? src : "(null)") + "'");
        for (uint32_t i = kHeaderBytes; i < length; ++i)
            if (data[i] != PatternByte(stream, seq, i))
                return Fault(kCorrupt, where + ": byte " + std::to_string(i));
        Stream& s = streams[stream];
        if (s.count > 0 && seq <= s.last)
            return Fault(kOutOfOrder, where + " after seq " + std::to_string(s.last));
        s.count++;
        s.last = seq;
        return kWhole;
    }

    std::string prefix;
    std::map<uint32_t, Stream> streams;
};

}  // namespace sessionlink::reliability
