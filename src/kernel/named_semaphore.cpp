#include "kernel/named_semaphore.h"

#include "kernel/failure_note.h"

namespace sessionlink {

using platform::Status;

bool NamedSemaphore::Create(const char* name) {
    if (Owned()) return false;
    const Status s = platform::Semaphore::Create(name, 0, kMaximumCount, semaphore);
    if (s == Status::kOk || s == Status::kAlreadyExists) return true;
    NoteFailure(s);
    return false;
}

bool NamedSemaphore::Open(const char* name) {
    if (Owned()) return false;
    const Status s = platform::Semaphore::Open(name, semaphore);
    if (s == Status::kOk) return true;
    NoteFailure(s);
    return false;
}

}  // namespace sessionlink
