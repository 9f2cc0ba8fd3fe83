#pragma once

// The one clock of the bench: monotonic, read through the vDSO (no system
// call on the measured path).

#include <time.h>

namespace peerbench {

inline long long NowNs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

inline long long NowMs() {
    return NowNs() / 1000000;
}

}  // namespace peerbench
