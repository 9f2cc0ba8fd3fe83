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

MutexLock::MutexLock(HANDLE mutex, DWORD timeoutMs) : mutex(mutex) {
    const DWORD result = WaitForSingleObject(mutex, timeoutMs);
    held = result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
}

MutexLock::~MutexLock() {
    if (held) ReleaseMutex(mutex);
}

}  // namespace sessionlink
