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

MutexLock::MutexLock(HANDLE mutex) : mutex(mutex) {
    const DWORD result = WaitForSingleObject(mutex, INFINITE);
    owned = result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
}

MutexLock::~MutexLock() {
    if (owned) ReleaseMutex(mutex);
}

}  // namespace sessionlink
