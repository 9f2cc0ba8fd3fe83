#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace sessionlink {

// How much of a reserve (the PacketPool's packets, a list's spare nodes)
// went unused, so that a trim gives back only that. It follows the fewest
// the reserve held during each period (one trim to the next). When a whole
// period needed none of what the reserve held (the flow paused), all of it
// goes at once; in a flow that goes on, what lay unused through kPeriods
// periods in a row goes then (the rest of a past peak), so that a flow whose
// need swings from one period to the next does not free and allocate again
// each time. Not locked: the reserve's lock guards it. Trivially destructible
// and constant-initialised, as the pool needs. How memory flows:
// packet_pool.h.
class UnusedMark {
  public:
    static constexpr uint32_t kPeriods = 10;

    // The reserve holds `held` after a take.
    void Took(size_t held) { periodLow = std::min(periodLow, held); }

    // Ends a period in which the reserve came to hold `held`: how many of
    // them to give back now (the caller gives back exactly that many).
    size_t EndPeriod(size_t held) {
        const size_t low = std::min(periodLow, held);
        size_t giveBack = 0;
        bool windowEnds = false;
        if (low == held) {
            giveBack = held;
            windowEnds = true;
        } else {
            windowLow = std::min(windowLow, low);
            windowEnds = ++periods == kPeriods;
            if (windowEnds) giveBack = windowLow;
        }
        periodLow = held - giveBack;
        if (windowEnds) {
            windowLow = SIZE_MAX;
            periods = 0;
        }
        return giveBack;
    }

    // The reserve was emptied outside a trim.
    void Emptied() {
        periodLow = 0;
        windowLow = SIZE_MAX;
        periods = 0;
    }

  private:
    size_t periodLow = 0;
    size_t windowLow = SIZE_MAX;
    uint32_t periods = 0;
};

}  // namespace sessionlink
