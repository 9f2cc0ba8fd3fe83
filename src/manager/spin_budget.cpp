#include "manager/spin_budget.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace sessionlink {

namespace {

// Hand-offs in one round trip: caller to send thread, send thread to the
// destination's receive thread, that one to its owner, and the same back.
constexpr uint64_t kHandOffsPerRoundTrip = 6;
// A wake sample above this is a waiter that was descheduled, not a wake.
constexpr uint64_t kLongestWakeSampleNs = 10'000'000;
// Waits that sleep at once after spins that did not pay, at most.
constexpr uint32_t kLongestCooldown = 1024;

constexpr int64_t kModeUnread = INT64_MIN;
std::atomic<int64_t> gMode{kModeUnread};
// The wake cost in nanoseconds (0: none measured yet), see NoteWake.
std::atomic<uint64_t> gWakeNs{0};

int64_t ModeFromEnvironment() {
    // Read once, by the first waiter; a malformed value means the default.
    const char* text = std::getenv("SESSIONLINK_SPIN_US");  // NOLINT(concurrency-mt-unsafe)
    if (text == nullptr || *text == '\0') return SpinBudget::kAdaptive;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    if (*end != '\0') return SpinBudget::kAdaptive;
    return value < 0 ? SpinBudget::kAdaptive
                     : std::min<long long>(value, SpinBudget::kLongestMicroseconds);
}

}  // namespace

int64_t SpinBudget::Mode() {
    int64_t mode = gMode.load(std::memory_order_relaxed);
    if (mode != kModeUnread) return mode;
    int64_t expected = kModeUnread;
    gMode.compare_exchange_strong(expected, ModeFromEnvironment(), std::memory_order_relaxed);
    return gMode.load(std::memory_order_relaxed);
}

int64_t SpinBudget::SetMode(int64_t microseconds) {
    // Mode() first, so that the environment's setting, not kModeUnread, is
    // what the caller is told it replaced.
    Mode();
    return gMode.exchange(
        microseconds < 0 ? kAdaptive : std::min<int64_t>(microseconds, kLongestMicroseconds),
        std::memory_order_relaxed);
}

uint64_t SpinBudget::NowNs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

void SpinBudget::NoteWake(uint64_t postedNs) {
    const uint64_t now = NowNs();
    if (postedNs == 0 || now < postedNs || now - postedNs > kLongestWakeSampleNs) return;
    const uint64_t sample = now - postedNs;
    uint64_t old = gWakeNs.load(std::memory_order_relaxed);
    // The lower envelope of the samples: a sample is the wake itself plus
    // however long the woken thread then waited for a core, and only the
    // first is the wake's cost. A lower sample is taken at once, a higher
    // one moves the figure by 1/64 of the difference (a machine whose wakes
    // really became dearer). Racing updates may lose a sample.
    const uint64_t next = old == 0 || sample < old ? sample : old + (sample - old) / 64;
    gWakeNs.store(next, std::memory_order_relaxed);
}

uint64_t SpinBudget::BudgetNs() const {
    const int64_t mode = Mode();
    if (mode == 0 || idle) return 0;
    if (mode > 0) return static_cast<uint64_t>(mode) * 1000;
    return cooldown > 0 ? 0 : adaptiveNs;
}

void SpinBudget::NoteArrival(uint64_t startNs, bool whileSpinning) {
    idle = false;
    if (Mode() >= 0) return;
    const uint64_t ceiling = 2 * kHandOffsPerRoundTrip * gWakeNs.load(std::memory_order_relaxed);
    const uint64_t now = NowNs();
    const uint64_t interval = now > startNs ? now - startNs : 0;
    if (whileSpinning) {
        nextCooldown = 1;
    } else if (cooldown > 0) {
        --cooldown;
    } else if (spun) {
        // Spun the whole budget, then slept: it did not pay.
        cooldown = nextCooldown;
        nextCooldown = std::min<uint32_t>(nextCooldown * 2, kLongestCooldown);
    }
    if (interval > ceiling) {
        adaptiveNs /= 2;
        return;
    }
    adaptiveNs = std::min(ceiling, std::max(adaptiveNs - adaptiveNs / 8, 2 * interval));
}

void SpinBudget::NoteIdle() {
    idle = true;
    if (cooldown > 0) --cooldown;
    adaptiveNs /= 2;
}

}  // namespace sessionlink
