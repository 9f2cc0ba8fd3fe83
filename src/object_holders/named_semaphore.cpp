/*
 * Fills a holder with one semaphore handle, made or opened by name, and refuses while it still
 * holds one.
 */
#include "object_holders/named_semaphore.h"

namespace sessionlink {

using platform::Status;

ObjectResult NamedSemaphore::Create(const char* name) {
    if (Owned()) return {Status::kInvalidArgument, false};
    // A new semaphore starts at 0, so a Wait blocks until a Signal; a shared one may let it
    // through at once.
    const Status s = platform::Semaphore::Create(name, 0, kMaximumCount, semaphore);
    return {s, s == Status::kOk || s == Status::kAlreadyExists};
}

ObjectResult NamedSemaphore::Open(const char* name) {
    if (Owned()) return {Status::kInvalidArgument, false};
    const Status s = platform::Semaphore::Open(name, semaphore);
    return {s, s == Status::kOk};
}

}  // namespace sessionlink
