/*
 * Returns the memory committed by this process in bytes, or 0 when the system gives no figure.
 */
#include <windows.h>
// psapi.h needs the types of windows.h.
#include <psapi.h>

#include <algorithm>

#include "support/process_memory.h"

namespace sessionlink::testing {

size_t PrivateMemoryBytes() {
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(),
                              reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                              sizeof counters))
        return 0;
    // Both fields mean the commit charge, but some Windows versions leave PagefileUsage at zero.
    return std::max<size_t>(counters.PrivateUsage, counters.PagefileUsage);
}

}  // namespace sessionlink::testing
