#include "kernel/named_mutex.h"

namespace sessionlink {

bool NamedMutex::Create(const char* name) {
    if (owned) return false;
    handle = CreateMutexA(nullptr, FALSE, name);
    if (handle == nullptr) return false;
    owned = true;
    return true;
}

bool NamedMutex::Open(const char* name) {
    if (owned) return false;
    handle = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, name);
    if (handle == nullptr) return false;
    owned = true;
    return true;
}

void NamedMutex::Close() {
    if (!owned) return;
    owned = false;
    CloseHandle(handle);
}

}  // namespace sessionlink
