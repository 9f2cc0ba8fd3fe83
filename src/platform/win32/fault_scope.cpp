#include "platform/fault_scope.h"

#include "platform/win32/win32_calls.h"

namespace sessionlink::platform {

namespace {

// Each refuses the way the system does when it runs out of memory.
HANDLE WINAPI RefuseMapping(HANDLE, LPSECURITY_ATTRIBUTES, DWORD, DWORD, DWORD, LPCSTR) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}
LPVOID WINAPI RefuseView(HANDLE, DWORD, DWORD, DWORD, SIZE_T) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}
HANDLE WINAPI RefuseMutex(LPSECURITY_ATTRIBUTES, BOOL, LPCSTR) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}
HANDLE WINAPI RefuseSemaphore(LPSECURITY_ATTRIBUTES, LONG, LONG, LPCSTR) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}
uintptr_t __cdecl RefuseThread(void*, unsigned, unsigned(__stdcall*)(void*), void*, unsigned,
                               unsigned*) {
    return 0;
}
HANDLE __cdecl RefuseProbe(unsigned, LPCSTR) {
    SetLastError(ERROR_NO_SYSTEM_RESOURCES);
    return nullptr;
}

// Swaps the entry for `point` with `replacement` (or back, when restoring)
// and returns what was there.
template <typename Fn>
void* Swap(Fn& slot, void* replacement) {
    void* old = reinterpret_cast<void*>(slot);
    slot = reinterpret_cast<Fn>(replacement);
    return old;
}

void* Exchange(FaultPoint point, void* replacement) {
    FaultableCalls& calls = Calls();
    switch (point) {
        case FaultPoint::kSectionCreate:
            return Swap(calls.createFileMappingA, replacement);
        case FaultPoint::kSectionMap:
            return Swap(calls.mapViewOfFile, replacement);
        case FaultPoint::kMutexCreate:
            return Swap(calls.createMutexA, replacement);
        case FaultPoint::kSemaphoreCreate:
            return Swap(calls.createSemaphoreA, replacement);
        case FaultPoint::kThreadStart:
            return Swap(calls.beginThreadEx, replacement);
        case FaultPoint::kProbe:
            return Swap(calls.openForProbe, replacement);
    }
    return nullptr;
}

void* Refusal(FaultPoint point) {
    switch (point) {
        case FaultPoint::kSectionCreate:
            return reinterpret_cast<void*>(&RefuseMapping);
        case FaultPoint::kSectionMap:
            return reinterpret_cast<void*>(&RefuseView);
        case FaultPoint::kMutexCreate:
            return reinterpret_cast<void*>(&RefuseMutex);
        case FaultPoint::kSemaphoreCreate:
            return reinterpret_cast<void*>(&RefuseSemaphore);
        case FaultPoint::kThreadStart:
            return reinterpret_cast<void*>(&RefuseThread);
        case FaultPoint::kProbe:
            return reinterpret_cast<void*>(&RefuseProbe);
    }
    return nullptr;
}

}  // namespace

FaultScope::FaultScope(FaultPoint point) : point(point), saved(Exchange(point, Refusal(point))) {}

FaultScope::~FaultScope() {
    Exchange(point, saved);
}

}  // namespace sessionlink::platform
