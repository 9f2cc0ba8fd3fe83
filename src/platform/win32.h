// The one door to the operating system. Every other file of the library
// reaches Win32 through this header, so that a POSIX layer can later supply
// the same subset with the same contract.
//
// What the library relies on, call by call (a replacement must meet exactly
// this):
//
// CreateFileMappingA(INVALID_HANDLE_VALUE, 0, SEC_COMMIT|PAGE_READWRITE, 0, n, name)
//   Makes or opens a paging-file section of n bytes. When a section of that
//   name exists it returns a handle to it and GetLastError() reports
//   ERROR_ALREADY_EXISTS (183); the existing size is kept. Null on failure.
// OpenFileMappingA(FILE_MAP_READ|FILE_MAP_WRITE, FALSE, name)
//   Null when no section of that name exists.
// MapViewOfFile(h, FILE_MAP_READ|FILE_MAP_WRITE, 0, 0, 0)
//   Maps the whole section; all views of one section see the same bytes at
//   once. VirtualQuery on the view reports its real, page-rounded size.
// A named object (section, mutex, semaphore) lives while any process holds a
//   handle or a view of it; the name is free again after the last one goes,
//   including when a process ends without closing.
// CreateMutexA(0, FALSE, name)
//   Makes the mutex, or opens the existing one of that name. OpenMutexA fails
//   when none exists. A wait on a mutex whose owner ended without releasing it
//   returns WAIT_ABANDONED and the waiter owns it: we count that as taken.
//   Mutexes are recursive for their owning thread.
// CreateSemaphoreA(0, 0, 5, name)
//   Count starts at 0, maximum 5. ReleaseSemaphore at the maximum fails
//   (ERROR_TOO_MANY_POSTS) and leaves the count unchanged.
// WaitForSingleObject(h, ms)
//   WAIT_OBJECT_0, WAIT_ABANDONED (mutexes), WAIT_TIMEOUT or WAIT_FAILED.
// _beginthreadex
//   Returns 0 on failure; the handle must be closed by the caller.
// CreateWindowExW(..., HWND_MESSAGE, ...)
//   A message-only window owned by the calling thread; messages posted to it
//   from any thread are dispatched on that thread by its message loop.
#pragma once

#include <process.h>
#include <windows.h>

#include <cstdint>

namespace sessionlink::platform {

// Calls whose failure paths matter and cannot be reached otherwise. Tests
// swap entries to inject failures; the library reaches them through the
// forwarders below, never directly.
struct FaultableCalls {
    HANDLE(WINAPI* createFileMappingA)(HANDLE, LPSECURITY_ATTRIBUTES, DWORD, DWORD, DWORD, LPCSTR);
    LPVOID(WINAPI* mapViewOfFile)(HANDLE, DWORD, DWORD, DWORD, SIZE_T);
    HANDLE(WINAPI* createMutexA)(LPSECURITY_ATTRIBUTES, BOOL, LPCSTR);
    HANDLE(WINAPI* createSemaphoreA)(LPSECURITY_ATTRIBUTES, LONG, LONG, LPCSTR);
    HWND(WINAPI* createWindowExW)
    (DWORD, LPCWSTR, LPCWSTR, DWORD, int, int, int, int, HWND, HMENU, HINSTANCE, LPVOID);
    uintptr_t(__cdecl* beginThreadEx)(void*, unsigned, unsigned(__stdcall*)(void*), void*, unsigned,
                                      unsigned*);
};

// The table in force; starts out pointing at the real calls.
FaultableCalls& Calls();
// The real calls, for tests that restore or wrap an entry.
const FaultableCalls& RealCalls();

}  // namespace sessionlink::platform

namespace sessionlink {

// Forwarders with the system's names: code inside namespace sessionlink that
// calls CreateFileMappingA(...) finds these first, so it reads like plain
// Win32 while staying open to fault injection.
inline HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES sa, DWORD protect, DWORD high,
                                 DWORD low, LPCSTR name) {
    return platform::Calls().createFileMappingA(file, sa, protect, high, low, name);
}
inline LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD high, DWORD low, SIZE_T bytes) {
    return platform::Calls().mapViewOfFile(mapping, access, high, low, bytes);
}
inline HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES sa, BOOL initialOwner, LPCSTR name) {
    return platform::Calls().createMutexA(sa, initialOwner, name);
}
inline HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES sa, LONG initial, LONG maximum, LPCSTR name) {
    return platform::Calls().createSemaphoreA(sa, initial, maximum, name);
}
inline HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR title, DWORD style, int x,
                            int y, int w, int h, HWND parent, HMENU menu, HINSTANCE instance,
                            LPVOID param) {
    return platform::Calls().createWindowExW(exStyle, className, title, style, x, y, w, h, parent,
                                             menu, instance, param);
}
inline uintptr_t _beginthreadex(void* security, unsigned stackSize,
                                unsigned(__stdcall* entry)(void*), void* arg, unsigned flags,
                                unsigned* threadId) {
    return platform::Calls().beginThreadEx(security, stackSize, entry, arg, flags, threadId);
}

}  // namespace sessionlink
