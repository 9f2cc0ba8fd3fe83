/*
 * Turns relative time-outs into absolute monotonic points and sleeps on shared words until then. A
 * loop that re-checks its word can pass the same deadline to each wait, so early returns do not
 * stretch the total.
 */
#include "platform/posix/futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/status.h"

namespace sessionlink::platform::posix {

timespec Now(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return t;
}

timespec AddMs(timespec t, uint64_t ms) {
    t.tv_sec += static_cast<time_t>(ms / 1000);
    t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // Both parts are under a second, so one carry is enough: 1.9 s plus 1250 ms gives 2 s and
    // 1150000000 ns, hence 3.15 s.
    if (t.tv_nsec >= 1000000000L) {
        t.tv_nsec -= 1000000000L;
        ++t.tv_sec;
    }
    return t;
}

bool Before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

Deadline::Deadline(uint32_t timeoutMs) : infinite(timeoutMs == kInfinite) {
    if (!infinite) at = AddMs(Now(CLOCK_MONOTONIC), timeoutMs);
}

bool Deadline::Passed() const {
    // Reaching the point exactly counts as passed, so a time-out of 0 has passed at once.
    return !infinite && !Before(Now(CLOCK_MONOTONIC), at);
}

bool FutexWaitUntil(uint32_t* word, uint32_t expected, const timespec* deadline) {
    // FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC time; no
    // FUTEX_PRIVATE_FLAG, since other processes wake the same word.
    long r = syscall(SYS_futex, word, FUTEX_WAIT_BITSET, expected, deadline, nullptr,
                     FUTEX_BITSET_MATCH_ANY);
    return !(r == -1 && errno == ETIMEDOUT);
}

void FutexWake(uint32_t* word, int count) {
    syscall(SYS_futex, word, FUTEX_WAKE, count, nullptr, nullptr, 0);
}

}  // namespace sessionlink::platform::posix
