#include "kernel/named_semaphore.h"

namespace sessionlink {

bool NamedSemaphore::Create(const char* name) {
    if (owned) return false;
    handle = CreateSemaphoreA(nullptr, 0, kMaximumCount, name);
    if (handle == nullptr) return false;
    owned = true;
    return true;
}

bool NamedSemaphore::Open(const char* name) {
    if (owned) return false;
    handle = OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, name);
    if (handle == nullptr) return false;
    owned = true;
    return true;
}

void NamedSemaphore::Close() {
    if (!owned) return;
    owned = false;
    CloseHandle(handle);
}

}  // namespace sessionlink
