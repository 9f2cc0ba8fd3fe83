/*
 * Fills a holder that keeps at most one mutex handle, so a second Create or Open needs a Close
 * first, and pairs a scoped acquisition with its release.
 */
#include "object_holders/named_mutex.h"

namespace sessionlink {

using platform::Status;
using platform::WaitResult;

ObjectResult NamedMutex::Create(const char* name) {
    if (Owned()) return {Status::kInvalidArgument, false};
    const Status s = platform::Mutex::Create(name, mutex);
    return {s, s == Status::kOk || s == Status::kAlreadyExists};
}

ObjectResult NamedMutex::Open(const char* name) {
    if (Owned()) return {Status::kInvalidArgument, false};
    const Status s = platform::Mutex::Open(name, mutex);
    return {s, s == Status::kOk};
}

MutexLock::MutexLock(platform::Mutex& mutex, uint32_t timeoutMs) : mutex(mutex) {
    const WaitResult result = mutex.Lock(timeoutMs);
    // An abandoned mutex now belongs to this thread too; counting it as not held would skip the
    // Unlock and block other processes.
    held = result == WaitResult::kSignalled || result == WaitResult::kAbandoned;
}

MutexLock::~MutexLock() {
    if (held) mutex.Unlock();
}

}  // namespace sessionlink
