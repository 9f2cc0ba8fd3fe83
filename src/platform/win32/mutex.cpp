/*
 * Implements Mutex on a Win32 mutex handle kept in Impl. Create and Open first close what the out
 * handle held and fill it only on success, so a failed call leaves it empty, and Lock and Unlock
 * then report failure.
 */
#include "platform/mutex.h"

#include "platform/win32/win32_handle.h"

namespace sessionlink::platform {

struct Mutex::Impl {
    win32::OwnedHandle handle;
};

Status Mutex::Create(const char* name, Mutex& out) {
    out.Close();
    if (win32::NameTooLong(name)) return Status::kInvalidName;
    SetLastError(ERROR_SUCCESS);
    HANDLE h = CreateMutexA(nullptr, FALSE, win32::Unnamed(name) ? nullptr : name);
    // Read at once, before another call can overwrite it: the last error is the only sign that a
    // valid handle belongs to a mutex that already existed.
    DWORD error = GetLastError();
    if (h == nullptr) return win32::StatusFromError(error);
    out.impl = MakeImpl<Impl>();
    out.impl->handle.Reset(h);
    return error == ERROR_ALREADY_EXISTS ? Status::kAlreadyExists : Status::kOk;
}

Status Mutex::Open(const char* name, Mutex& out) {
    out.Close();
    if (win32::Unnamed(name) || win32::NameTooLong(name)) return Status::kInvalidName;
    HANDLE h = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, name);
    if (h == nullptr) return win32::StatusFromError(GetLastError());
    out.impl = MakeImpl<Impl>();
    out.impl->handle.Reset(h);
    return Status::kOk;
}

WaitResult Mutex::Lock(uint32_t timeoutMs) {
    if (!impl) return WaitResult::kFailed;
    return win32::WaitResultFrom(WaitForSingleObject(impl->handle.Get(), timeoutMs));
}

bool Mutex::Unlock() {
    // False for an empty handle, and also when the calling thread does not own the mutex, which
    // ReleaseMutex refuses.
    return impl && ReleaseMutex(impl->handle.Get()) != FALSE;
}

}  // namespace sessionlink::platform
