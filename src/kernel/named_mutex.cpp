#include "kernel/named_mutex.h"

namespace sessionlink {

bool NamedMutex::Create(const char* name) {
    if (Owned()) return false;
    handle.Reset(CreateMutexA(nullptr, FALSE, name));
    return Owned();
}

bool NamedMutex::Open(const char* name) {
    if (Owned()) return false;
    handle.Reset(OpenMutexA(MUTEX_ALL_ACCESS, FALSE, name));
    return Owned();
}

}  // namespace sessionlink
