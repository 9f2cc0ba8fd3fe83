#include "kernel/named_semaphore.h"

namespace sessionlink {

using platform::Status;

bool NamedSemaphore::Create(const char* name) {
    if (Owned()) return false;
    const Status s = platform::Semaphore::Create(name, 0, kMaximumCount, semaphore);
    return s == Status::kOk || s == Status::kAlreadyExists;
}

bool NamedSemaphore::Open(const char* name) {
    if (Owned()) return false;
    return platform::Semaphore::Open(name, semaphore) == Status::kOk;
}

}  // namespace sessionlink
