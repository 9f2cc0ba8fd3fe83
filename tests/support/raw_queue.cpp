/*
 * Opens a manager's queue section, mutex and semaphore by name and reads or writes the queue's
 * fields in place. The constructor reports no failure itself, so Ok() has to hold before the view
 * is touched. A sender's sequence is Lock, Append, Unlock, with Wake as a separate step.
 */
#include "support/raw_queue.h"

#include <cstring>

namespace sessionlink::testing {

using platform::Status;
using platform::WaitResult;

std::string QueueSectionName(const std::string& managerName) {
    return managerName + "_RECV_DATA_QUEUE_SPQ_SHAREMEMORY";
}

std::string QueueMutexName(const std::string& managerName) {
    return managerName + "_RECV_DATA_QUEUE_SPQ_MUTEX";
}

std::string QueueSemaphoreName(const std::string& managerName) {
    return managerName + "_RECV_DATA_QUEUE_SPQ_SEMAPHORE";
}

std::string ActiveMutexName(const std::string& managerName) {
    return managerName + "_ACTIVE_MUTEX";
}

RawQueue::RawQueue(const std::string& managerName) {
    if (platform::Section::Open(QueueSectionName(managerName).c_str(), section) == Status::kOk)
        section.Map(view);
    platform::Mutex::Open(QueueMutexName(managerName).c_str(), mutex);
    platform::Semaphore::Open(QueueSemaphoreName(managerName).c_str(), semaphore);
}

bool RawQueue::Lock(uint32_t timeoutMs) {
    const WaitResult r = mutex.Lock(timeoutMs);
    // An abandoned mutex is owned by the caller all the same and needs its Unlock.
    return r == WaitResult::kSignalled || r == WaitResult::kAbandoned;
}

void RawQueue::Unlock() {
    mutex.Unlock();
}

void RawQueue::Wake() {
    semaphore.Release();
}

void RawQueue::TakeWakes() {
    while (semaphore.Wait(0) == WaitResult::kSignalled) {
    }
}

uint32_t RawQueue::Get(size_t offset) const {
    uint32_t v;
    std::memcpy(&v, view.Data() + offset, 4);
    return v;
}

void RawQueue::Set(size_t offset, uint32_t value) {
    std::memcpy(view.Data() + offset, &value, 4);
}

bool RawQueue::Append(const std::vector<uint8_t>& record) {
    uint32_t r = Get(kReadPos);
    uint32_t w = Get(kWritePos);
    // A wrapped queue (r > w) is refused, since its free space ends at r. An exact fit passes: w =
    // 0x7FFE0 with 16 bytes ends at 0x7FFF0, the ring size.
    if (r > w || w + record.size() > kRingSize) return false;
    std::memcpy(view.Data() + kRing + w, record.data(), record.size());
    Set(kWritePos, w + static_cast<uint32_t>(record.size()));
    Set(kDataEnd, kRingSize);
    Set(kCount, Get(kCount) + 1);
    return true;
}

}  // namespace sessionlink::testing
