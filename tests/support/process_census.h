// What this process holds of the system right now, for tests that check a
// failure path let go of everything it made. The build picks the
// implementation (posix_process_census.cpp or win32_process_census.cpp).
#pragma once

#include <cstddef>

namespace sessionlink::testing {

struct ProcessCensus {
    size_t threads = 0;  // threads of this process
    size_t handles = 0;  // open descriptors (posix) or kernel handles (Windows)

    bool operator==(const ProcessCensus&) const = default;
};

// 0 in a field the system gives no figure for.
ProcessCensus TakeProcessCensus();

}  // namespace sessionlink::testing
