// The Win32 calls whose failure paths tests reach by swapping entries, and
// the forwarders through which library code makes them. Part of the win32
// backend; platform/win32_for_tests.h is the header the Windows-only tests include.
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
    // The liveness probe's open of a named object of one kind (1 section,
    // 2 mutex, 3 semaphore; ObjectKind's values), with the least access
    // that opens it.
    HANDLE(__cdecl* openForProbe)(unsigned kind, LPCSTR name);
    HANDLE(WINAPI* openFileMappingA)(DWORD, BOOL, LPCSTR);
    HANDLE(WINAPI* openMutexA)(DWORD, BOOL, LPCSTR);
    HANDLE(WINAPI* openSemaphoreA)(DWORD, BOOL, LPCSTR);
    HANDLE(WINAPI* createEventW)(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCWSTR);
};

// The table in force; starts out pointing at the real calls.
FaultableCalls& Calls();
// The real calls, for tests that restore or wrap an entry.
const FaultableCalls& RealCalls();

}  // namespace sessionlink::platform

namespace sessionlink::platform {

// Forwarders with the system's names, for the backend: its code (inside
// namespace sessionlink::platform) that calls CreateFileMappingA(...) finds
// these first, so it reads like plain Win32 while staying open to fault
// injection.
inline HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES sa, DWORD protect, DWORD high,
                                 DWORD low, LPCSTR name) {
    return Calls().createFileMappingA(file, sa, protect, high, low, name);
}
inline LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD high, DWORD low, SIZE_T bytes) {
    return Calls().mapViewOfFile(mapping, access, high, low, bytes);
}
inline HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES sa, BOOL initialOwner, LPCSTR name) {
    return Calls().createMutexA(sa, initialOwner, name);
}
inline HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES sa, LONG initial, LONG maximum, LPCSTR name) {
    return Calls().createSemaphoreA(sa, initial, maximum, name);
}
inline uintptr_t _beginthreadex(void* security, unsigned stackSize,
                                unsigned(__stdcall* entry)(void*), void* arg, unsigned flags,
                                unsigned* threadId) {
    return Calls().beginThreadEx(security, stackSize, entry, arg, flags, threadId);
}
inline HANDLE OpenFileMappingA(DWORD access, BOOL inherit, LPCSTR name) {
    return Calls().openFileMappingA(access, inherit, name);
}
inline HANDLE OpenMutexA(DWORD access, BOOL inherit, LPCSTR name) {
    return Calls().openMutexA(access, inherit, name);
}
inline HANDLE OpenSemaphoreA(DWORD access, BOOL inherit, LPCSTR name) {
    return Calls().openSemaphoreA(access, inherit, name);
}
inline HANDLE CreateEventW(LPSECURITY_ATTRIBUTES sa, BOOL manualReset, BOOL initial, LPCWSTR name) {
    return Calls().createEventW(sa, manualReset, initial, name);
}

// Qualify the call (platform::CreateWindowExW): its window-handle arguments
// would otherwise also find the system's declaration by argument-dependent
// lookup.
inline HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR title, DWORD style, int x,
                            int y, int w, int h, HWND parent, HMENU menu, HINSTANCE instance,
                            LPVOID param) {
    return Calls().createWindowExW(exStyle, className, title, style, x, y, w, h, parent, menu,
                                   instance, param);
}

}  // namespace sessionlink::platform
