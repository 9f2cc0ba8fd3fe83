// The win32 backend's table swap for FaultScope: each entry of the table
// gets a stand-in that refuses as the system does when it runs out of
// memory, or passes the call on.
#include "platform/fault_table.h"
#include "platform/win32/win32_calls.h"

namespace sessionlink::platform::fault {

namespace {

const FaultableCalls& Real() {
    return RealCalls();
}

// Sets the last error along with the failure value, because callers such as Mutex::Create choose
// their Status from GetLastError(). Call sites name T, since a bare nullptr would be deduced as
// nullptr_t and not as a handle type.
template <typename T>
T Refused(T failure) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return failure;
}

HANDLE WINAPI Mapping(HANDLE file, LPSECURITY_ATTRIBUTES sa, DWORD protect, DWORD high, DWORD low,
                      LPCSTR name) {
    // The refusal comes before the real call, so a refused call makes no object and leaves no
    // handle to close.
    if (RefuseNow(FaultPoint::kSectionCreate)) return Refused<HANDLE>(nullptr);
    return Real().createFileMappingA(file, sa, protect, high, low, name);
}
LPVOID WINAPI View(HANDLE mapping, DWORD access, DWORD high, DWORD low, SIZE_T bytes) {
    if (RefuseNow(FaultPoint::kSectionMap)) return Refused<LPVOID>(nullptr);
    return Real().mapViewOfFile(mapping, access, high, low, bytes);
}
HANDLE WINAPI Mutex(LPSECURITY_ATTRIBUTES sa, BOOL initialOwner, LPCSTR name) {
    if (RefuseNow(FaultPoint::kMutexCreate)) return Refused<HANDLE>(nullptr);
    return Real().createMutexA(sa, initialOwner, name);
}
HANDLE WINAPI Semaphore(LPSECURITY_ATTRIBUTES sa, LONG initial, LONG maximum, LPCSTR name) {
    if (RefuseNow(FaultPoint::kSemaphoreCreate)) return Refused<HANDLE>(nullptr);
    return Real().createSemaphoreA(sa, initial, maximum, name);
}
HWND WINAPI Window(DWORD exStyle, LPCWSTR className, LPCWSTR title, DWORD style, int x, int y,
                   int w, int h, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param) {
    if (RefuseNow(FaultPoint::kWindowCreate)) return Refused<HWND>(nullptr);
    return Real().createWindowExW(exStyle, className, title, style, x, y, w, h, parent, menu,
                                  instance, param);
}
uintptr_t __cdecl Thread(void* security, unsigned stackSize, unsigned(__stdcall* entry)(void*),
                         void* arg, unsigned flags, unsigned* threadId) {
    if (RefuseNow(FaultPoint::kThreadStart)) return 0;
    return Real().beginThreadEx(security, stackSize, entry, arg, flags, threadId);
}
HANDLE __cdecl Probe(unsigned kind, LPCSTR name) {
    if (RefuseNow(FaultPoint::kProbe)) {
        // ProbeLiveness maps this code to kCannotTell. A code outside its list would make the
        // refused probe read as kGone, as if the object had ended.
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return nullptr;
    }
    return Real().openForProbe(kind, name);
}
HANDLE WINAPI OpenMapping(DWORD access, BOOL inherit, LPCSTR name) {
    // Opening a section, a mutex or a semaphore asks about the same fault point, so kObjectOpen
    // does not tell the kinds apart.
    if (RefuseNow(FaultPoint::kObjectOpen)) return Refused<HANDLE>(nullptr);
    return Real().openFileMappingA(access, inherit, name);
}
HANDLE WINAPI OpenMutex(DWORD access, BOOL inherit, LPCSTR name) {
    if (RefuseNow(FaultPoint::kObjectOpen)) return Refused<HANDLE>(nullptr);
    return Real().openMutexA(access, inherit, name);
}
HANDLE WINAPI OpenSemaphore(DWORD access, BOOL inherit, LPCSTR name) {
    if (RefuseNow(FaultPoint::kObjectOpen)) return Refused<HANDLE>(nullptr);
    return Real().openSemaphoreA(access, inherit, name);
}
HANDLE WINAPI Event(LPSECURITY_ATTRIBUTES sa, BOOL manualReset, BOOL initial, LPCWSTR name) {
    if (RefuseNow(FaultPoint::kWakeEventCreate)) return Refused<HANDLE>(nullptr);
    return Real().createEventW(sa, manualReset, initial, name);
}

}  // namespace

void InstallTable() {
    // The order here must follow the members of the table. The three Open functions have the same
    // signature, so swapping two of them would still compile and send opens to the wrong kind.
    Calls() = {&Mapping, &View,        &Mutex,     &Semaphore,     &Window, &Thread,
               &Probe,   &OpenMapping, &OpenMutex, &OpenSemaphore, &Event};
}

void RestoreTable() {
    // Copies the whole real table back, so a repeated call changes nothing more.
    Calls() = RealCalls();
}

}  // namespace sessionlink::platform::fault
