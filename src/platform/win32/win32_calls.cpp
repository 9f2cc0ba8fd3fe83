/*
 * Holds the table of system calls that the forwarders go through: a constant set of real entries
 * and a changeable copy of it.
 */
#include "platform/win32/win32_calls.h"

namespace sessionlink::platform {

namespace {

// The :: prefix bypasses the forwarders, so swapping openMutexA, say, leaves this probe alone.
HANDLE __cdecl OpenForProbe(unsigned kind, LPCSTR name) {
    switch (kind) {
        case 1:
            return ::OpenFileMappingA(FILE_MAP_READ, FALSE, name);
        case 2:
            return ::OpenMutexA(SYNCHRONIZE, FALSE, name);
        case 3:
            return ::OpenSemaphoreA(SYNCHRONIZE, FALSE, name);
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
    }
}

// Entries are positional and must keep FaultableCalls' order. Without ::, a name could pick its
// forwarder, which would then call itself endlessly.
const FaultableCalls kRealCalls = {
    &::CreateFileMappingA, &::MapViewOfFile,  &::CreateMutexA, &::CreateSemaphoreA,
    &::CreateWindowExW,    &::_beginthreadex, &OpenForProbe,   &::OpenFileMappingA,
    &::OpenMutexA,         &::OpenSemaphoreA, &::CreateEventW,
};

}  // namespace

FaultableCalls& Calls() {
    static FaultableCalls calls = kRealCalls;
    return calls;
}

const FaultableCalls& RealCalls() {
    return kRealCalls;
}

}  // namespace sessionlink::platform
