#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "object_holders/named_mutex.h"
#include "object_holders/named_semaphore.h"
#include "object_holders/share_memory.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "queue/ring_rules.h"

namespace sessionlink {

class SharePacket;
struct RecordView;

// The cross-process queue on which a manager receives. The owner Creates it
// under a base name; any number of senders Open it by that name and write
// records; only the owner reads. Three kernel objects carry it, named from
// the base name: a mutex over the header and ring, a semaphore that wakes the
// owner, and a section holding a 16-byte header (count, readPos, writePos,
// dataEnd) followed by the ring.
//
// Lifecycle: an object serves one successful Create or Open. After Close, or
// after a failure once the mutex handle is held, Create and Open refuse at
// their mutex step because the holder keeps that handle until destruction.
//
// Locking: WritePacket, WriteRecord, Announce and ReadPacket take no lock.
// Callers hold the mutex (QueueMutex()) around them: a sender around one
// write or a batch of them, the owner around its whole drain. Create, Open
// and Close take it themselves.
//
// The header and ring are written by other processes, so both operations
// check the header against the ring's size before using it. A header that no
// well-behaved writer could produce, or a record that does not decode, makes
// the caller (who holds the mutex) reset the queue to empty: what it held is
// lost, but later records get through instead of the queue wedging.
class SharePacketQueue {
  public:
    // Capacity of the region the owner creates; the ring is that minus the
    // header.
    static constexpr uint32_t kRegionCapacity = 0x80000;
    // Longest wait for the queue mutex, in Create, Open and Close and for the
    // manager's reads and writes. Well-behaved holders keep it for one record
    // or one drain (milliseconds); a process that keeps it longer is stalled
    // or hostile, and no call of ours may hang on it.
    static constexpr uint32_t kLockWaitMs = 500;
    // Longest pause between two tries of a Create that waits for a held
    // section.
    static constexpr uint32_t kHeldRetryMostMs = 10;

    SharePacketQueue() = default;
    virtual ~SharePacketQueue();
    SharePacketQueue(const SharePacketQueue&) = delete;
    SharePacketQueue& operator=(const SharePacketQueue&) = delete;

    // The owner's side: makes the three objects and writes an empty header,
    // holding the mutex throughout so that no sender sees a partial header.
    // Fails when the mutex stays held past kLockWaitMs, and at the section
    // step while any process still holds a section of this name: at once
    // without keepWaiting; with it, the section is tried again, the mutex let
    // go between tries (pauses of 1 ms growing to kHeldRetryMostMs), for as
    // long as keepWaiting(), asked without the mutex after each try that
    // found it held, says so; the failure is then kAlreadyExists. A mutex
    // held past kLockWaitMs fails with kTimedOut; a step's own refusal with
    // its Status; a second Create or Open with kInvalidArgument.
    ObjectResult Create(const char* base, const std::function<bool()>& keepWaiting = {})
        SL_EXCLUDES(QueueMutex());
    // A sender's side: opens the three objects an owner has made. The header
    // is not read. Fails when the mutex stays held past lockWaitMs (kTimedOut;
    // LockTimedOut() then tells that failure from the gate time-outs of
    // posix, which also read kTimedOut), else as Create.
    ObjectResult Open(const char* base, uint32_t lockWaitMs = kLockWaitMs)
        SL_EXCLUDES(QueueMutex());
    bool LockTimedOut() const { return lockTimedOut; }
    // Lets go of the section under the mutex (or without it, when another
    // process keeps the mutex past kLockWaitMs: unmapping our own view cannot
    // disturb its holder); the mutex and semaphore handles stay until
    // destruction. False when not open. The creator, under the mutex, first
    // marks the ring closed (RingClosed() in every process that still has
    // it, and nothing more is written there) and sets *unread, when given,
    // to the records left in it, which nobody will read (0 without the
    // mutex or with a header no well-behaved writer leaves). Create, Open
    // and Close take the mutex themselves: a caller holding it would take
    // it again (the mutex allows it, but nothing in the library re-enters
    // it), so they are called without it.
    bool Close(uint32_t* unread = nullptr) SL_EXCLUDES(QueueMutex());
    // Its creator gave the ring up (Close): a writer holding the mutex
    // finds it so before it writes, and WriteRecord writes nothing.
    bool RingClosed() const { return opened && region.GetLength() == 0; }

    // Bytes of ring: the section's capacity word, bounded by what this process
    // really mapped, less the header; 0 when not open or when that leaves no
    // room for one record.
    uint32_t DataCapacity() const;

    // Writes the packet's record and releases the semaphore once. Returns the
    // record's length, or 0 when nothing was written: not open, a string field
    // the reader would refuse, or no room. Caller holds the mutex.
    uint32_t WritePacket(const SharePacket& packet) SL_REQUIRES(QueueMutex());
    // WritePacket without the release: a writer of a batch writes each record
    // with this and then calls Announce once, still holding the mutex. The
    // owner, in whatever process and build, sleeps on the semaphore and
    // drains every record on each wake, so one release per batch is enough.
    uint32_t WriteRecord(const SharePacket& packet) SL_REQUIRES(QueueMutex());
    // The same from a record's fields (a post written straight from the
    // caller's bytes).
    uint32_t WriteRecord(const RecordView& record) SL_REQUIRES(QueueMutex());
    void Announce() SL_REQUIRES(QueueMutex());
    // Decodes the oldest record into packet (a fresh one) and removes it.
    // False when not open, empty, or inconsistent (the queue is then reset;
    // packet is garbage). Caller holds the mutex.
    bool ReadPacket(SharePacket& packet) SL_REQUIRES(QueueMutex());

    bool IsOpen() const { return opened; }
    // Holds the mutex handle of a Create or Open that got that far: no later
    // Create or Open of this object can succeed (see Lifecycle).
    bool Spent() const { return mutex.Owned(); }
    bool IsCreator() const { return creator; }
    // The base name of the last Create or Open, successful or not.
    const std::string& BaseName() const { return baseName; }
    // The queue's mutex, to lock with MutexLock: an empty one, whose Lock
    // fails, while no handle is held.
    platform::Mutex& QueueMutex() SL_RETURN_CAPABILITY(mutex.Get()) { return mutex.Get(); }
    // The semaphore that wakes the owner; Owned() false while none is held.
    const NamedSemaphore& WakeSemaphore() const { return semaphore; }
    // The header's count word, read in place; 0 when not open. The owner's
    // drain reads while this is above 0 (under the mutex).
    uint32_t Count() SL_REQUIRES(QueueMutex());
    // How full the ring is, read without the mutex: a snapshot that writers
    // and the reader may change at once (each word read once, atomically; a
    // header not sane reads as an empty ring). Zeros when not open.
    struct Fill {
        uint32_t capacity = 0;
        uint32_t records = 0;
        uint32_t bytesUsed = 0;
    };
    Fill Snapshot() const;
    // Whether the count word is above 0, read atomically without the mutex:
    // the hint a spinning receiver watches (records are read under the
    // mutex all the same).
    bool HasRecords() const;

  private:
    RingHeader LoadHeader() SL_REQUIRES(QueueMutex());
    void StoreHeader(const RingHeader& header) SL_REQUIRES(QueueMutex());
    unsigned char* Ring() const { return region.GetBuffer() + kRingHeaderSize; }

    NamedSemaphore semaphore;
    NamedMutex mutex;
    ShareMemory region;
    bool opened = false;
    bool creator = false;
    bool lockTimedOut = false;
    std::string baseName;
};

}  // namespace sessionlink
