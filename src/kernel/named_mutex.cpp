#include "kernel/named_mutex.h"

#include "kernel/failure_note.h"

namespace sessionlink {

using platform::Status;
using platform::WaitResult;

bool NamedMutex::Create(const char* name) {
    if (Owned()) return false;
    const Status s = platform::Mutex::Create(name, mutex);
    if (s == Status::kOk || s == Status::kAlreadyExists) return true;
    NoteFailure(s);
    return false;
}

bool NamedMutex::Open(const char* name) {
    if (Owned()) return false;
    const Status s = platform::Mutex::Open(name, mutex);
    if (s == Status::kOk) return true;
    NoteFailure(s);
    return false;
}

MutexLock::MutexLock(platform::Mutex& mutex, uint32_t timeoutMs) : mutex(mutex) {
    const WaitResult result = mutex.Lock(timeoutMs);
    held = result == WaitResult::kSignalled || result == WaitResult::kAbandoned;
}

MutexLock::~MutexLock() {
    if (held) mutex.Unlock();
}

}  // namespace sessionlink
