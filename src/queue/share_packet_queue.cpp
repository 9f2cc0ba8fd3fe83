#include "queue/share_packet_queue.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "packet/packet_codec.h"
#include "packet/share_packet.h"
#include "platform/thread.h"
#include "queue/queue_names.h"

namespace sessionlink {

namespace {

// The ring must hold at least one record of the fixed size.
constexpr uint32_t kMinRegionCapacity = kRingHeaderSize + kRecordFixedSize;

struct QueueNames {
    std::string mutex;
    std::string semaphore;
    std::string section;
};

// Built before any state changes or lock is taken, so that an allocation
// failure leaves the object as it was.
QueueNames NamesFor(const char* base) {
    std::string b(base);
    return QueueNames{b + kQueueMutexSuffix, b + kQueueSemaphoreSuffix, b + kQueueSectionSuffix};
}

}  // namespace

// Users Close first. The members then let go of what is still held,
// unlocked, in reverse order of declaration: the section, the mutex, the
// semaphore.
SharePacketQueue::~SharePacketQueue() = default;

ObjectResult SharePacketQueue::Create(const char* base, const std::function<bool()>& keepWaiting) {
    if (opened || base == nullptr) return {platform::Status::kInvalidArgument, false};
    QueueNames names = NamesFor(base);
    baseName = base;
    // Set for the attempt (DataCapacity() reads the region only while it is)
    // and left set only if every step succeeds.
    opened = true;
    const platform::Status made = [&] {
        if (const ObjectResult m = mutex.Create(names.mutex.c_str()); !m) return m.Why();
        for (uint32_t tries = 1;; ++tries) {
            {
                // Without the lock a sender could see the header half-written:
                // make nothing.
                MutexLock lock(mutex.Get(), kLockWaitMs);
                if (!lock.Held()) return platform::Status::kTimedOut;
                // An existing mutex or semaphore of these names is shared; the
                // section alone is exclusive, and it is what makes the base name
                // one owner's.
                if (!semaphore.Owned()) {
                    const ObjectResult s = semaphore.Create(names.semaphore.c_str());
                    if (!s) return s.Why();
                }
                const ObjectResult section = region.Init(names.section.c_str(), kRegionCapacity);
                if (section) {
                    // DataCapacity() reads back the capacity word just
                    // written; it cannot be 0 here since the region is far
                    // larger than the minimum.
                    StoreHeader(EmptyRingHeader(DataCapacity()));
                    creator = true;
                    return platform::Status::kOk;
                }
                if (section.Why() != platform::Status::kAlreadyExists || !keepWaiting)
                    return section.Why();
            }
            // The section is still held: by the last owner on its way out, or
            // by a sender of its that has not yet found it gone. The mutex is
            // let go while keepWaiting looks and during the pause, since such a
            // sender takes it to close.
            if (!keepWaiting()) return platform::Status::kAlreadyExists;
            platform::Thread::Sleep(std::min<uint32_t>(tries, kHeldRetryMostMs));
        }
    }();
    opened = made == platform::Status::kOk;
    return {made, opened};
}

ObjectResult SharePacketQueue::Open(const char* base, uint32_t lockWaitMs) {
    if (opened || base == nullptr) return {platform::Status::kInvalidArgument, false};
    QueueNames names = NamesFor(base);
    baseName = base;
    // As in Create: set for the attempt, left set only on success.
    opened = true;
    const platform::Status found = [&] {
        if (const ObjectResult m = mutex.Open(names.mutex.c_str()); !m) return m.Why();
        MutexLock lock(mutex.Get(), lockWaitMs);
        lockTimedOut = !lock.Held();
        if (lockTimedOut) return platform::Status::kTimedOut;
        if (const ObjectResult s = semaphore.Open(names.semaphore.c_str()); !s) return s.Why();
        if (const ObjectResult r = region.Connect(names.section.c_str()); !r) return r.Why();
        creator = false;
        return platform::Status::kOk;
    }();
    opened = found == platform::Status::kOk;
    return {found, opened};
}

bool SharePacketQueue::Close(uint32_t* unread) {
    if (unread != nullptr) *unread = 0;
    if (!opened) return false;
    // Without the lock (another process keeps it past kLockWaitMs, or the
    // handle is broken) the section is let go all the same: unmapping our own
    // view cannot disturb the holder, and keeping it would keep the name.
    MutexLock lock(mutex.Get(), kLockWaitMs);
    if (creator && lock.Held()) {
        // A sender that still has the ring mapped (it has not yet found this
        // owner gone) then drops what it would write, and counts it, instead
        // of writing into a ring that nobody reads; what it wrote before is
        // counted here.
        const uint32_t d = DataCapacity();
        const RingHeader h = LoadHeader();
        if (unread != nullptr && d != 0 && HeaderIsSane(h, d)) *unread = h.count;
        region.ClearCapacity();
    }
    region.Disconnect();
    opened = false;
    return true;
}

uint32_t SharePacketQueue::DataCapacity() const {
    if (!opened) return 0;
    // GetLength() already bounds the capacity word by the mapped size, which
    // the word's writer (any process) cannot change.
    uint32_t capacity = region.GetLength();
    if (capacity < kMinRegionCapacity) return 0;
    return capacity - kRingHeaderSize;
}

uint32_t SharePacketQueue::Count() {
    return opened ? LoadHeader().count : 0;
}

SharePacketQueue::Fill SharePacketQueue::Snapshot() const {
    Fill fill;
    if (!opened) return fill;
    fill.capacity = DataCapacity();
    // Words of the mapped section, 4-byte aligned, that other threads and
    // processes write under the mutex this reader does not take.
    auto* at = reinterpret_cast<uint32_t*>(region.GetBuffer());
    auto word = [at](uint32_t offset) {
        return std::atomic_ref<uint32_t>(at[offset / 4]).load(std::memory_order_relaxed);
    };
    const RingHeader h{word(kCountOffset), word(kReadPosOffset), word(kWritePosOffset),
                       word(kDataEndOffset)};
    if (!HeaderIsSane(h, fill.capacity)) return fill;
    fill.records = h.count;
    fill.bytesUsed = BytesUsed(h, fill.capacity);
    return fill;
}

RingHeader SharePacketQueue::LoadHeader() {
    // One snapshot: every check and every address below uses these values,
    // never a second read of words another process may be changing.
    RingHeader h;
    const unsigned char* at = region.GetBuffer();
    std::memcpy(&h.count, at + kCountOffset, sizeof h.count);
    std::memcpy(&h.readPos, at + kReadPosOffset, sizeof h.readPos);
    std::memcpy(&h.writePos, at + kWritePosOffset, sizeof h.writePos);
    std::memcpy(&h.dataEnd, at + kDataEndOffset, sizeof h.dataEnd);
    return h;
}

void SharePacketQueue::StoreHeader(const RingHeader& h) {
    // Count last. A process that dies between these stores (it holds the
    // mutex, so only death interrupts it) leaves a header that the next
    // holder finds inconsistent and resets, or one whose count is short.
    // Each word stored whole (a plain store on every target): Snapshot
    // reads them without the mutex.
    unsigned char* at = region.GetBuffer();
    auto word = [at](uint32_t offset) {
        return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(at + offset));
    };
    word(kReadPosOffset).store(h.readPos, std::memory_order_relaxed);
    word(kWritePosOffset).store(h.writePos, std::memory_order_relaxed);
    word(kDataEndOffset).store(h.dataEnd, std::memory_order_relaxed);
    // Release: a receiver that sees the count through HasRecords, without
    // the mutex, also sees the records it counts.
    word(kCountOffset).store(h.count, std::memory_order_release);
}

bool SharePacketQueue::HasRecords() const {
    if (!opened) return false;
    auto* word = reinterpret_cast<uint32_t*>(region.GetBuffer() + kCountOffset);
    return std::atomic_ref<uint32_t>(*word).load(std::memory_order_acquire) != 0;
}

uint32_t SharePacketQueue::WritePacket(const SharePacket& packet) {
    const uint32_t written = WriteRecord(packet);
    if (written != 0) Announce();
    return written;
}

void SharePacketQueue::Announce() {
    // Fails at the maximum count; a wake-up is then already pending.
    semaphore.Signal();
}

uint32_t SharePacketQueue::WriteRecord(const SharePacket& packet) {
    return WriteRecord(RecordView::Of(packet));
}

uint32_t SharePacketQueue::WriteRecord(const RecordView& record) {
    if (!opened) return 0;
    // The reader would refuse such a record and everything queued behind it
    // would be lost; refuse it here instead.
    if (!FitsRecordLimits(record)) return 0;
    const uint32_t d = DataCapacity();
    if (d == 0) return 0;

    RingHeader h = LoadHeader();
    if (!HeaderIsSane(h, d)) {
        // Nothing a well-behaved peer wrote: without a reset, a queue whose
        // count reads 0 would never be drained and would refuse writers
        // forever.
        h = EmptyRingHeader(d);
        StoreHeader(h);
    }
    const uint32_t length = RecordLength(record);
    std::optional<RecordPlacement> place = PlaceRecord(h, d, length);
    if (!place) return 0;

    const uint32_t written = EncodeRecord(record, Ring() + place->offset);
    StoreHeader(place->after);
    return written;
}

bool SharePacketQueue::ReadPacket(SharePacket& packet) {
    if (!opened) return false;
    const uint32_t d = DataCapacity();
    if (d == 0) return false;

    const RingHeader h = LoadHeader();
    if (HeaderIsSane(h, d) && h.count == 0) return false;  // empty
    const uint32_t readable = ReadableAt(h, d);
    if (readable != 0) {
        const uint32_t consumed = DecodePacket(packet, Ring() + h.readPos, readable);
        if (consumed != 0) {
            if (std::optional<RingHeader> after = AdvanceAfterRead(h, d, consumed)) {
                StoreHeader(*after);
                return true;
            }
        }
    }
    // An insane header or a record that does not decode where the header says
    // it lies: its length is unknown, so nothing behind it can be found.
    // Start again empty so that later records are read.
    StoreHeader(EmptyRingHeader(d));
    return false;
}

}  // namespace sessionlink
