/*
 * Backs the semaphore contract with a Win32 semaphore object. Create and Open first close whatever
 * the target holds, refuse bad names, then hand the new handle to a fresh Impl that owns it. Wait
 * and Release work through that Impl and fail at once when there is none.
 */
#include "platform/semaphore.h"

#include "platform/win32/win32_handle.h"

namespace sessionlink::platform {

struct Semaphore::Impl {
    win32::OwnedHandle handle;
};

Status Semaphore::Create(const char* name, uint32_t initial, uint32_t maximum, Semaphore& out) {
    out.Close();
    if (win32::NameTooLong(name)) return Status::kInvalidName;
    if (!CountsValid(initial, maximum)) return Status::kInvalidArgument;
    // A creation that finds the name taken still succeeds and tells so only through the last
    // error, so a stale value must not linger here.
    SetLastError(ERROR_SUCCESS);
    HANDLE h = CreateSemaphoreA(nullptr, static_cast<LONG>(initial), static_cast<LONG>(maximum),
                                win32::Unnamed(name) ? nullptr : name);
    DWORD error = GetLastError();
    if (h == nullptr) return win32::StatusFromError(error);
    out.impl = MakeImpl<Impl>();
    out.impl->handle.Reset(h);
    // Even with kAlreadyExists, out holds a handle to the existing semaphore, whose counts are
    // unaffected by initial and maximum.
    return error == ERROR_ALREADY_EXISTS ? Status::kAlreadyExists : Status::kOk;
}

Status Semaphore::Open(const char* name, Semaphore& out) {
    out.Close();
    if (win32::Unnamed(name) || win32::NameTooLong(name)) return Status::kInvalidName;
    HANDLE h = OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, name);
    if (h == nullptr) return win32::StatusFromError(GetLastError());
    out.impl = MakeImpl<Impl>();
    out.impl->handle.Reset(h);
    return Status::kOk;
}

WaitResult Semaphore::Wait(uint32_t timeoutMs) {
    if (!impl) return WaitResult::kFailed;
    WaitResult r = win32::WaitResultFrom(WaitForSingleObject(impl->handle.Get(), timeoutMs));
    return r == WaitResult::kAbandoned ? WaitResult::kFailed : r;
}

Status Semaphore::Release() {
    if (!impl) return Status::kInvalidArgument;
    // At the maximum count this fails with ERROR_TOO_MANY_POSTS, which becomes kLimitReached, and
    // the count stays put.
    if (ReleaseSemaphore(impl->handle.Get(), 1, nullptr) != FALSE) return Status::kOk;
    return win32::StatusFromError(GetLastError());
}

}  // namespace sessionlink::platform
