// Queue records built byte by byte, the one builder every test uses: for the
// records honest senders write (EncodeRecord) and for forged ones whose
// lengths lie. Little-endian words, no alignment, as in the shared format:
//
//   version u16; destManager, srcManager, sessionName: each a 32-bit length
//   and the bytes; kind, msgType: 32-bit; body: a 32-bit length and the bytes.
//
// Spelled out here rather than taken from the library, so that tests check
// the library's encoder against the format instead of against itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sessionlink::testing {

// Bytes of a record besides its three strings and its body: version, three
// length words, kind, msgType and the body length.
constexpr uint32_t kRecordOverhead = 26;

struct RecordBytes {
    std::vector<uint8_t> bytes;

    RecordBytes& U16(uint16_t v) {
        for (int i = 0; i < 2; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    RecordBytes& U32(uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    // A signed word; wider values keep their low 32 bits, so that a test can
    // write lengths that lie.
    RecordBytes& I32(int64_t v) { return U32(static_cast<uint32_t>(v)); }
    RecordBytes& Text(const std::string& s) {
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
    // A length word and the text.
    RecordBytes& Str(const std::string& s) { return U32(static_cast<uint32_t>(s.size())).Text(s); }
    RecordBytes& Fill(size_t n, uint8_t v) {
        bytes.insert(bytes.end(), n, v);
        return *this;
    }
};

// A queue record's fields, as an honest sender writes them.
struct RecordFields {
    uint16_t version = 1;
    std::string dest;
    std::string src;
    std::string session;
    int32_t kind = 0;
    int32_t msgType = 0;
    std::vector<uint8_t> body;
};

inline std::vector<uint8_t> EncodeRecord(const RecordFields& f) {
    RecordBytes r;
    r.U16(f.version).Str(f.dest).Str(f.src).Str(f.session);
    r.I32(f.kind).I32(f.msgType).U32(static_cast<uint32_t>(f.body.size()));
    r.bytes.insert(r.bytes.end(), f.body.begin(), f.body.end());
    return r.bytes;
}

}  // namespace sessionlink::testing
