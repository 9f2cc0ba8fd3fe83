// A manager's receive queue reached from outside the library, as any other
// process on the machine can reach it: by the kernel-object names, through
// the platform layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace sessionlink::testing {

// Names under which the kernel objects of a manager's receive queue are
// reachable from any process, spelled here on their own so that tests check
// the library's names rather than reuse them.
std::string QueueSectionName(const std::string& managerName);
std::string QueueMutexName(const std::string& managerName);
std::string QueueSemaphoreName(const std::string& managerName);
// The mutex whose existence says that the manager of that name is alive.
std::string ActiveMutexName(const std::string& managerName);

// The receive queue of a running manager: its section, mapped whole, its
// mutex and its semaphore.
class RawQueue {
  public:
    // Section offsets: region header, queue header, ring.
    static constexpr size_t kCapacity = 0;
    static constexpr size_t kUsed = 4;
    static constexpr size_t kCount = 8;
    static constexpr size_t kReadPos = 12;
    static constexpr size_t kWritePos = 16;
    static constexpr size_t kDataEnd = 20;
    static constexpr size_t kRing = 24;
    static constexpr uint32_t kRingSize = 0x7FFF0;
    static constexpr size_t kSectionSize = kRing + kRingSize;
    static constexpr uint32_t kLockTimeoutMs = 15000;

    explicit RawQueue(const std::string& managerName);
    RawQueue(const RawQueue&) = delete;
    RawQueue& operator=(const RawQueue&) = delete;

    // All three objects were opened and the section holds a whole queue.
    bool Ok() const { return view.Size() >= kSectionSize && mutex.Valid() && semaphore.Valid(); }
    // True when the mutex was taken, abandoned or not.
    bool Lock(uint32_t timeoutMs = kLockTimeoutMs);
    void Unlock();
    void Wake();
    // Takes every wake-up still pending on the owner's semaphore.
    void TakeWakes();
    uint8_t* Section() { return view.Data(); }
    uint32_t Get(size_t offset) const;
    void Set(size_t offset, uint32_t value);
    // Puts a record at writePos as a sender does when it fits before the end
    // of the ring, without waking the owner. False when it does not fit there.
    // The caller holds the lock.
    bool Append(const std::vector<uint8_t>& record);

  private:
    platform::Section section;
    platform::SectionView view;
    platform::Mutex mutex;
    platform::Semaphore semaphore;
};

}  // namespace sessionlink::testing
