// Time for tests: a steady millisecond clock and a sleep, the same on every
// platform (the standard library's), so that waits in portable tests read
// alike under Wine and natively.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

namespace sessionlink::testing {

// Milliseconds on a steady clock since an arbitrary start: only differences
// mean anything.
inline uint64_t SteadyMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Sleeps the calling thread for at least ms milliseconds.
inline void SleepMs(uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace sessionlink::testing
