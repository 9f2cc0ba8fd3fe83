#include "queue_snapshot.h"

#include <cstring>
#include <thread>
#include <vector>

#include "platform/object_directory.h"
#include "queue/queue_names.h"

namespace sessionlink::cli {

using platform::ObjectDirectory;
using platform::Status;

namespace {

// Section offsets: the region header (capacity, used), the ring header
// (count, readPos, writePos, dataEnd), then the ring.
constexpr size_t kHeaderBytes = 24;
constexpr uint32_t kRingHeaderSize = 16;
constexpr size_t kRingOffset = 24;
constexpr uint32_t kRecordFixedSize = 26;
constexpr int kCopyAttempts = 50;

uint32_t Word(const unsigned char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// One string field at p, with `left` bytes readable; its length with the
// length word, or 0 when it does not fit.
uint32_t StringField(const unsigned char* p, uint32_t left, std::string& s) {
    if (left < 4) return 0;
    const int32_t n = static_cast<int32_t>(Word(p));
    if (n < 0 || static_cast<uint32_t>(n) > left - 4) return 0;
    s.assign(reinterpret_cast<const char*>(p + 4), static_cast<size_t>(n));
    return 4 + static_cast<uint32_t>(n);
}

// The record at p, `avail` bytes readable; its length, 0 when malformed.
uint32_t Summarise(const unsigned char* p, uint32_t avail, RecordSummary& r) {
    if (avail < kRecordFixedSize) return 0;
    uint32_t at = 2;
    for (std::string* s : {&r.destManager, &r.srcManager, &r.sessionName}) {
        const uint32_t n = StringField(p + at, avail - at, *s);
        if (n == 0) return 0;
        at += n;
    }
    if (avail - at < 12) return 0;
    r.kind = static_cast<int32_t>(Word(p + at));
    r.msgType = static_cast<int32_t>(Word(p + at + 4));
    r.bodyLength = static_cast<int32_t>(Word(p + at + 8));
    at += 12;
    if (r.bodyLength < 0 || static_cast<uint32_t>(r.bodyLength) > avail - at) return 0;
    r.recordLength = at + static_cast<uint32_t>(r.bodyLength);
    return r.recordLength;
}

void Derive(QueueSnapshot& s, size_t mapped) {
    // The capacity word is outside input: bounded by what is mapped.
    const uint64_t region = std::min<uint64_t>(s.capacity, mapped > 8 ? mapped - 8 : 0);
    s.ringSize = region > kRingHeaderSize ? static_cast<uint32_t>(region - kRingHeaderSize) : 0;
    const uint32_t d = s.ringSize, r = s.readPos, w = s.writePos, e = s.dataEnd;
    s.consistent = d > 0 && e <= d && r <= d && w <= d && (r <= w ? w <= e || e == d : r < e) &&
                   ((r == w) == (s.count == 0));
    if (!s.consistent) return;
    s.used = r <= w ? w - r : (e - r) + w;
    // The write rules: ahead of a wrapped writer a record must end before
    // readPos; otherwise it fits before the ring's end or, wrapping, below
    // readPos.
    if (r > w) {
        s.largestRecord = r - w - 1;
    } else {
        s.largestRecord = std::max(d - w, r > 0 ? r - 1 : 0u);
    }
}

// Walks the waiting records in a copy of the ring.
void Walk(QueueSnapshot& s, const std::vector<unsigned char>& ring) {
    uint32_t pos = s.readPos;
    const bool wrapped = s.readPos > s.writePos;
    for (uint32_t i = 0; i < s.count; ++i) {
        const uint32_t limit = wrapped && pos >= s.readPos ? s.dataEnd : s.writePos;
        if (pos >= limit) return;
        RecordSummary r;
        const uint32_t n = Summarise(ring.data() + pos, limit - pos, r);
        if (n == 0) return;
        if (i == 0) s.oldest = r;
        if (i + 1 == s.count) s.newest = r;
        pos += n;
        if (wrapped && pos >= s.dataEnd && pos > s.writePos) pos = 0;
    }
}

}  // namespace

Status QueueSnapshot::Take(const std::string& managerName, QueueSnapshot& out) {
    const std::string section = RecvQueueBaseName(managerName) + sessionlink::kQueueSectionSuffix;
    ObjectDirectory::View view;
    if (Status s = ObjectDirectory::MapReadOnly(section.c_str(), view); s != Status::kOk) return s;
    if (view.Size() < kHeaderBytes) return Status::kCorrupt;
    // Header, ring, header again: kept only when both header copies agree,
    // so that the ring was copied while the positions stood still.
    for (int attempt = 0; attempt < kCopyAttempts; ++attempt) {
        unsigned char first[kHeaderBytes];
        unsigned char second[kHeaderBytes];
        std::memcpy(first, view.Data(), kHeaderBytes);
        QueueSnapshot s;
        s.capacity = Word(first);
        s.regionUsed = Word(first + 4);
        s.count = Word(first + 8);
        s.readPos = Word(first + 12);
        s.writePos = Word(first + 16);
        s.dataEnd = Word(first + 20);
        Derive(s, view.Size());
        std::vector<unsigned char> ring;
        if (s.consistent && s.count > 0) {
            ring.assign(view.Data() + kRingOffset,
                        view.Data() + kRingOffset +
                            std::min<size_t>(s.ringSize, view.Size() - kRingOffset));
        }
        std::memcpy(second, view.Data(), kHeaderBytes);
        if (std::memcmp(first, second, kHeaderBytes) != 0) {
            std::this_thread::yield();
            continue;
        }
        if (!ring.empty() && ring.size() >= s.ringSize) Walk(s, ring);
        out = s;
        return Status::kOk;
    }
    return Status::kFailed;
}

}  // namespace sessionlink::cli
