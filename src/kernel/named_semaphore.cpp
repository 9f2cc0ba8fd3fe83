#include "kernel/named_semaphore.h"

namespace sessionlink {

bool NamedSemaphore::Create(const char* name) {
    if (Owned()) return false;
    handle.Reset(CreateSemaphoreA(nullptr, 0, kMaximumCount, name));
    return Owned();
}

bool NamedSemaphore::Open(const char* name) {
    if (Owned()) return false;
    handle.Reset(OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, name));
    return Owned();
}

}  // namespace sessionlink
