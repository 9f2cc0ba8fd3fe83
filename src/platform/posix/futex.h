// Futex waits and wakes on 32-bit words in shared memory (the kernel keys
// them by file and offset, so they work across processes), and the clock
// arithmetic of the waits' time-outs.
#pragma once

#include <time.h>

#include <cstdint>

namespace sessionlink::platform::posix {

// Sleeps while *word == expected, at most until `deadline` (CLOCK_MONOTONIC,
// absolute; null: no limit). Returns at once when the word differs; may also
// return early (a wake, a signal): callers re-check their condition.
// False only when the deadline has passed.
bool FutexWaitUntil(uint32_t* word, uint32_t expected, const timespec* deadline);
// Wakes up to `count` waiters on the word.
void FutexWake(uint32_t* word, int count);

// A time-out in milliseconds (0, some, or kInfinite) as a point on
// CLOCK_MONOTONIC, the clock nobody sets: a wall clock stepped while a wait
// runs neither lengthens nor shortens it. Every timed wait of the backend
// counts on it.
class Deadline {
  public:
    explicit Deadline(uint32_t timeoutMs);
    bool Infinite() const { return infinite; }
    bool Passed() const;
    // The absolute point; null when infinite.
    const timespec* At() const { return infinite ? nullptr : &at; }

  private:
    bool infinite;
    timespec at{};
};

timespec Now(clockid_t clock);
timespec AddMs(timespec t, uint64_t ms);
bool Before(const timespec& a, const timespec& b);

}  // namespace sessionlink::platform::posix
