#include "platform/usable_processors.h"

#include <windows.h>

#include <bit>

namespace sessionlink::platform {

// The process's affinity mask within its processor group. A job object's
// CPU rate limit is not looked at: it needs a query of the job per look and
// caps time, not processors.
unsigned UsableProcessors() {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) || process == 0) {
        SYSTEM_INFO info{};
        ::GetSystemInfo(&info);
        return UsableOf(info.dwNumberOfProcessors, 0);
    }
    return UsableOf(static_cast<unsigned>(std::popcount(static_cast<uintptr_t>(process))), 0);
}

}  // namespace sessionlink::platform
