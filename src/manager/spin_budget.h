#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "platform/cpu_relax.h"

namespace sessionlink {

// How long one waiting side of a hand-off (the ring's records to the
// receive thread, the receive thread to the owner's Dispatch, and posts to
// the send thread when they queue) spins, watching memory only, before it
// sleeps in the kernel. A sleeping hand-off costs a wake (tens of
// microseconds on a virtual or loaded machine), and a round trip chains
// four to six of them; a spinning one costs nothing but the core.
//
// The budget comes from what the process measures, never from a constant
// tuned on one machine:
//   - the wake cost W: how long a woken send thread or owner took to run
//     after its waker signalled it, counted only when the waiter had surely
//     gone to sleep before the post (a post that beats the waiter into the
//     kernel is no wake), process-wide: the median of the last 15 samples,
//     and a dear wake W' (the fifth of them above the rest: a virtual
//     processor that left for its host wakes far slower than one still
//     polling);
//   - the hand-off intervals this waiter saw: from the start of its wait to
//     the arrival of work.
// The budget is never below W once W is measured: a spin that long costs at
// most the sleep it may spare, and carries a stream through the gaps in
// which its sender waits. Each arrival after x nanoseconds raises it to 2x
// (so the next arrival at about that interval is caught spinning), else it
// decays by an eighth; an interval longer than the ceiling, or a wait that
// ends idle, halves it. The ceiling is twice the sleeping bound of a round
// trip, 2 * 6 * W': a budget above that never pays, and below it a pair
// that sleeps could never find its way into the spinning state. A spin that
// used its whole budget and still slept did not pay; one such costs nothing
// more, and each that follows without a spin that paid doubles the waits
// that then sleep at once (1, 2, 4 ... 1024), so spinning that does not pay
// costs a vanishing share of the CPU. While every processor of the machine
// is busy (looked at every 50 ms at most) nothing spins at all: the spin
// would keep a thread with work off a processor. Until W has been measured
// the budget is 0: the first hand-offs sleep and are measured.
//
// A spinning thread holds a processor, and only the processors this process
// can really use count (its affinity mask, its cgroup's CPU quota, looked at
// with the load): the process's spinners together leave one of them to the
// thread with work, its own or its peer's. So with one usable processor
// nothing spins adaptively, with two one thread at a time. A spin pushed off
// its processor (a gap between two of its clock reads: another thread
// needed the processor, the peer perhaps, in this process or another on the
// same processors) did not pay, even if its work came: it ends there, and
// no thread of the process spins adaptively for a hold that starts at 50 ms,
// doubles with each such spin (up to 3.2 s) and halves with each spin that
// paid undisturbed.
//
// SESSIONLINK_SPIN_US (read once, by the first wait) or SetMode (the
// exported SessionLinkSetSpinBudget) sets a mode for the process: unset or
// negative, the adaptive budget above; 0, no spinning (every wait sleeps at
// once); N > 0, spin up to N microseconds on every wait, whatever the load.
// After the last packet each waiting thread spins at most its budget once
// before it sleeps.
class SpinBudget {
  public:
    static constexpr int64_t kAdaptive = -1;
    static constexpr int64_t kLongestMicroseconds = 1'000'000;
    // The mode of the process: kAdaptive, 0 (off) or a fixed microseconds.
    static int64_t Mode();
    // Sets the mode (a negative value: kAdaptive; above kLongestMicroseconds:
    // that) and returns the one before, read from the environment if nothing
    // had read it yet. Waiters see it at their next wait.
    static int64_t SetMode(int64_t microseconds);

    // Monotonic nanoseconds (a vDSO read, no system call on Linux).
    static uint64_t NowNs();
    // A waker that signalled a sleeping waiter at postedNs, seen running by
    // that waiter now (nowNs), the waiter having set out to sleep at
    // sleptNs: one sample of the wake cost, unless the post came first.
    static void NoteWake(uint64_t postedNs, uint64_t sleptNs);
    static void NoteWake(uint64_t postedNs, uint64_t sleptNs, uint64_t nowNs);
    // Whether every processor of the machine was busy when last looked at
    // (at most every 50 ms, by whichever waiter comes first); false while
    // FollowMachineLoad(false) is in force. Tests of the budget's own rules
    // turn the look off, so that the machine's load cannot change them;
    // returns the setting replaced.
    static bool MachineBusy(uint64_t nowNs);
    // Also has the next waiter look afresh.
    static bool FollowMachineLoad(bool follow);
    // The processors this process can use, as last looked at (by MachineBusy,
    // whatever FollowMachineLoad says), or as assumed.
    static unsigned UsableProcessors();
    // Tests of the rules: a count of usable processors to assume instead of
    // the look (0: look again); returns the one replaced.
    static unsigned AssumeUsableProcessors(unsigned processors);
    // Whether a spin pushed off its processor ends and holds spinning off
    // (true unless a test of other rules turns it off, so that a loaded
    // machine cannot change them); returns the setting replaced.
    static bool FollowPreemptions(bool follow);
    // The wake cost measured so far (0: none yet): the median of the last
    // samples.
    static uint64_t WakeCostNs();
    // The cost of a dear wake (the fifth of the last samples above the
    // rest), whose chain a budget's ceiling must outlast.
    static uint64_t DearWakeCostNs();

    // Spins until ready() or the budget ends, and never longer than mostNs
    // (the time a caller's own wait has left: a spin is part of that wait,
    // not added to it); true when ready() held. Reads the clock every few
    // dozen turns only.
    template <typename Ready>
    bool Spin(Ready&& ready, uint64_t mostNs = UINT64_MAX) {
        const uint64_t budget = std::min(BudgetNs(), mostNs);
        spun = false;
        pushedOff = false;
        if (budget == 0) return false;
        const uint64_t start = NowNs();
        if (Mode() >= 0) {
            spun = true;
            return SpinFor(start, budget, false, ready);
        }
        // Adaptive, no spin while every processor is busy, or the
        // process's spinners already take their share of its processors:
        // the spin would only keep a thread with work (the peer's, perhaps)
        // off one.
        if (MachineBusy(start) || HeldOff(start)) return false;
        const Share share;
        if (!share.taken) return false;
        spun = true;
        const bool caught = SpinFor(start, budget, FollowsPreemptions(), ready);
        NoteSpinEnd(pushedOff);
        return caught;
    }

    // The wait that began at startNs ended with work (spinning or after a
    // sleep), or ended idle.
    void NoteArrival(uint64_t startNs, bool whileSpinning);
    void NoteIdle();

    // The budget of the next Spin: 0 after a wait that ended idle, until work
    // arrives again (so a quiet thread spins once after its last work, not
    // at every time-out of its wait); adaptive, also 0 while cooling down.
    uint64_t BudgetNs() const;

  private:
    // The turns between two clock reads take a microsecond or two; a gap
    // this long is the thread pushed off its processor.
    static constexpr uint64_t kPushedOffGapNs = 20'000;

    // One of the process's spinner places, taken for a spin's length if the
    // process's spinners leave a usable processor free beside it.
    struct Share {
        Share();
        ~Share();
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;
        bool taken;
    };

    // A fixed budget spins whatever the load: it does not watch for gaps.
    template <typename Ready>
    bool SpinFor(uint64_t start, uint64_t budget, bool watchGaps, Ready& ready) {
        uint64_t last = start;
        for (uint32_t turn = 1;; ++turn) {
            if (ready()) return true;
            platform::CpuRelax();
            if (turn % 32 != 0) continue;
            const uint64_t now = NowNs();
            if (watchGaps && now - last >= kPushedOffGapNs) {
                pushedOff = true;
                return ready();
            }
            last = now;
            if (now - start >= budget) return ready();
        }
    }
    static bool FollowsPreemptions();
    // Whether a spin pushed off its processor holds spinning off now.
    static bool HeldOff(uint64_t nowNs);
    // An adaptive spin ended, pushed off its processor or not.
    static void NoteSpinEnd(bool wasPushedOff);

    // The waiting thread's own state: the adaptive budget; whether the last
    // Spin spun at all, and was pushed off its processor; whether the last wait ended idle; after
    // spins that did not pay, how many waits sleep at once (cooldown) and the next cooldown's
    // length, doubled after each spin that did not pay, reset by one that did.
    uint64_t adaptiveNs = 0;
    bool spun = false;
    bool pushedOff = false;
    bool idle = false;
    uint32_t cooldown = 0;
    uint32_t nextCooldown = 0;
};

}  // namespace sessionlink
