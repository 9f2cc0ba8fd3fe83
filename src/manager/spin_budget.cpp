#include "manager/spin_budget.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>

#include "platform/processor_load.h"
#include "platform/usable_processors.h"

namespace sessionlink {

namespace {

// Hand-offs in one round trip: caller to send thread, send thread to the
// destination's receive thread, that one to its owner, and the same back.
constexpr uint64_t kHandOffsPerRoundTrip = 6;
// A wake sample above this is a waiter that was descheduled, not a wake.
constexpr uint64_t kLongestWakeSampleNs = 10'000'000;
// A waiter that set out to sleep this long ago is in the kernel: getting
// there takes a few microseconds at most, even on a virtual machine.
constexpr uint64_t kSurelyAsleepNs = 20'000;
// Waits that sleep at once after spins that did not pay, at most.
constexpr uint32_t kLongestCooldown = 1024;

constexpr int64_t kModeUnread = INT64_MIN;
std::atomic<int64_t> gMode{kModeUnread};
// The last wake samples (0: none yet) and the wake cost taken from them,
// in nanoseconds (0: none measured yet), see NoteWake.
constexpr uint32_t kWakeSamples = 15;
std::array<std::atomic<uint64_t>, kWakeSamples> gWakeSamples{};
std::atomic<uint32_t> gWakeNext{0};
std::atomic<uint64_t> gWakeNs{0};
// A dear wake (the fifth of the samples above the rest): a core that slept
// deeply (a virtual one that left to its host) wakes far slower than one
// that was still polling, and a chain of sleeping hand-offs pays those.
std::atomic<uint64_t> gDearWakeNs{0};

// How often the machine's load is looked at, at most, and what was seen.
constexpr uint64_t kLoadLookPeriodNs = 50'000'000;
std::atomic<uint64_t> gLoadLookedNs{0};
std::atomic<bool> gEveryProcessorBusy{false};
std::atomic<bool> gFollowLoad{true};
// The processors this process can use (0: not looked at yet, taken as one;
// every adaptive spin looks first), and the count a test assumes (0: none).
std::atomic<unsigned> gUsable{0};
std::atomic<unsigned> gAssumedUsable{0};
// The process's threads in an adaptive spin now.
std::atomic<unsigned> gSpinners{0};
// After a spin pushed off its processor: no adaptive spin before
// gHeldUntilNs; the next hold's length.
constexpr uint64_t kShortestHoldNs = 50'000'000;
constexpr uint64_t kLongestHoldNs = 3'200'000'000;
std::atomic<uint64_t> gHeldUntilNs{0};
std::atomic<uint64_t> gHoldNs{0};
std::atomic<bool> gFollowPreemptions{true};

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

void SpinBudget::NoteWake(uint64_t postedNs, uint64_t sleptNs) {
    NoteWake(postedNs, sleptNs, NowNs());
}

void SpinBudget::NoteWake(uint64_t postedNs, uint64_t sleptNs, uint64_t nowNs) {
    // A post made before the waiter set out to sleep, or soon after, may
    // beat it into the kernel: its unit is taken at once, no wake (in a
    // stream, posts come every microsecond). Only a post that came well
    // after the waiter went to sleep is a wake. A woken thread may then wait
    // for a core (a sample far above the wake); the median of the last
    // samples stands for the wake itself.
    if (postedNs == 0 || postedNs < sleptNs + kSurelyAsleepNs || nowNs < postedNs ||
        nowNs - postedNs > kLongestWakeSampleNs)
        return;
    const uint32_t slot = gWakeNext.fetch_add(1, std::memory_order_relaxed) % kWakeSamples;
    gWakeSamples[slot].store(nowNs - postedNs, std::memory_order_relaxed);
    std::array<uint64_t, kWakeSamples> taken{};
    size_t filled = 0;
    for (const auto& sample : gWakeSamples) {
        const uint64_t value = sample.load(std::memory_order_relaxed);
        if (value != 0) taken[filled++] = value;
    }
    if (filled == 0) return;
    const auto end = taken.begin() + static_cast<std::ptrdiff_t>(filled);
    std::sort(taken.begin(), end);
    gWakeNs.store(taken[filled / 2], std::memory_order_relaxed);
    gDearWakeNs.store(taken[filled * 4 / 5], std::memory_order_relaxed);
}

uint64_t SpinBudget::DearWakeCostNs() {
    return gDearWakeNs.load(std::memory_order_relaxed);
}

bool SpinBudget::MachineBusy(uint64_t nowNs) {
    const bool follow = gFollowLoad.load(std::memory_order_relaxed);
    uint64_t looked = gLoadLookedNs.load(std::memory_order_relaxed);
    // One waiter looks for all of them, once a period (0: look now). The
    // usable processors are the looking thread's, which a process's threads
    // share unless it set them apart.
    if ((looked == 0 || nowNs - looked >= kLoadLookPeriodNs) &&
        gLoadLookedNs.compare_exchange_strong(looked, nowNs, std::memory_order_relaxed)) {
        gUsable.store(platform::UsableProcessors(), std::memory_order_relaxed);
        if (follow)
            gEveryProcessorBusy.store(platform::EveryProcessorBusy(), std::memory_order_relaxed);
    }
    return follow && gEveryProcessorBusy.load(std::memory_order_relaxed);
}

bool SpinBudget::FollowMachineLoad(bool follow) {
    gLoadLookedNs.store(0, std::memory_order_relaxed);
    return gFollowLoad.exchange(follow, std::memory_order_relaxed);
}

unsigned SpinBudget::UsableProcessors() {
    const unsigned assumed = gAssumedUsable.load(std::memory_order_relaxed);
    if (assumed != 0) return assumed;
    return std::max(gUsable.load(std::memory_order_relaxed), 1u);
}

unsigned SpinBudget::AssumeUsableProcessors(unsigned processors) {
    return gAssumedUsable.exchange(processors, std::memory_order_relaxed);
}

bool SpinBudget::FollowPreemptions(bool follow) {
    gHeldUntilNs.store(0, std::memory_order_relaxed);
    gHoldNs.store(0, std::memory_order_relaxed);
    return gFollowPreemptions.exchange(follow, std::memory_order_relaxed);
}

SpinBudget::Share::Share() {
    // Spinners, this one with them, leave one usable processor free.
    const unsigned places = UsableProcessors() - 1;
    taken = gSpinners.fetch_add(1, std::memory_order_relaxed) < places;
}

SpinBudget::Share::~Share() {
    gSpinners.fetch_sub(1, std::memory_order_relaxed);
}

bool SpinBudget::FollowsPreemptions() {
    return gFollowPreemptions.load(std::memory_order_relaxed);
}

bool SpinBudget::HeldOff(uint64_t nowNs) {
    return FollowsPreemptions() && nowNs < gHeldUntilNs.load(std::memory_order_relaxed);
}

void SpinBudget::NoteSpinEnd(bool wasPushedOff) {
    // Relaxed and unlocked: two spinners that end together may lose one
    // step of the hold's length, never its bounds.
    const uint64_t hold = gHoldNs.load(std::memory_order_relaxed);
    if (!wasPushedOff) {
        if (hold != 0)
            gHoldNs.store(hold / 2 < kShortestHoldNs ? 0 : hold / 2, std::memory_order_relaxed);
        return;
    }
    const uint64_t next = std::clamp(hold * 2, kShortestHoldNs, kLongestHoldNs);
    gHoldNs.store(next, std::memory_order_relaxed);
    gHeldUntilNs.store(NowNs() + next, std::memory_order_relaxed);
}

uint64_t SpinBudget::WakeCostNs() {
    return gWakeNs.load(std::memory_order_relaxed);
}

uint64_t SpinBudget::BudgetNs() const {
    const int64_t mode = Mode();
    if (mode == 0 || idle) return 0;
    if (mode > 0) return static_cast<uint64_t>(mode) * 1000;
    // Never below one wake: a spin that long costs at most what the sleep it
    // may spare costs (the competitive choice), and catches the gaps of a
    // stream whose sender waits for acknowledgements.
    return cooldown > 0 ? 0 : std::max(adaptiveNs, WakeCostNs());
}

void SpinBudget::NoteArrival(uint64_t startNs, bool whileSpinning) {
    idle = false;
    if (Mode() >= 0) return;
    const uint64_t ceiling = 2 * kHandOffsPerRoundTrip * DearWakeCostNs();
    const uint64_t now = NowNs();
    const uint64_t interval = now > startNs ? now - startNs : 0;
    if (whileSpinning && !pushedOff) {
        nextCooldown = 0;
    } else if (cooldown > 0) {
        --cooldown;
    } else if (spun) {
        // Spun the whole budget, then slept: it did not pay. One such miss
        // costs nothing more (a stream has its odd long gap); each that
        // follows it without a spin that paid doubles the sleeps at once.
        cooldown = nextCooldown;
        nextCooldown =
            std::min<uint32_t>(std::max<uint32_t>(nextCooldown * 2, 1), kLongestCooldown);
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
