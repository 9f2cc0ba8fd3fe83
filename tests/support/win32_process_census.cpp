/*
 * Counts the open handles and the threads of the calling process; a figure the system does not
 * give keeps the value a fresh ProcessCensus has.
 */
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include "support/process_census.h"

namespace sessionlink::testing {

ProcessCensus TakeProcessCensus() {
    ProcessCensus census;
    DWORD handles = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &handles)) census.handles = handles;
    // For threads the process id is ignored and the snapshot covers the whole system, hence the
    // owner check in the loop.
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot != INVALID_HANDLE_VALUE) {
        THREADENTRY32 entry{};
        entry.dwSize = sizeof entry;
        const DWORD self = GetCurrentProcessId();
        for (BOOL more = Thread32First(snapshot, &entry); more;
             more = Thread32Next(snapshot, &entry)) {
            if (entry.th32OwnerProcessID == self) ++census.threads;
        }
        CloseHandle(snapshot);
        // The snapshot's own handle is closed again: not counted.
    }
    return census;
}

}  // namespace sessionlink::testing
