#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace sessionlink {

// What became of the posts to each destination a manager posted to: a count
// per outcome and the last outcome with its time, for
// SessionManagerGetDestStats. Bounded like the peer list: at most
// kMostDestinations names are remembered, and a new one past that takes the
// place of the one whose last outcome is oldest.
//
// The send worker adds a run's outcomes at once (one lookup per run, not per
// packet); posts written by their caller, and waiting posts, add their own.
// Any thread; its lock is a leaf (nothing is taken under it), held for a
// lookup and a few additions.
class DestStatsTable {
  public:
    // The outcomes, in the order of the public header's SESSIONLINK_DEST_*.
    enum Outcome : uint32_t {
        kWritten,
        kRingFull,
        kGone,
        kLockTimedOut,
        kTooLarge,
        kCannotTell,
        kOther,
        kWaitTimedOut,
        kOutcomes,
    };
    struct Counts {
        uint64_t of[kOutcomes] = {};
        uint32_t last = kWritten;
        uint64_t lastMs = 0;  // when, on the clock of the caller's nowMs
    };
    static constexpr size_t kMostDestinations = 1024;
    struct Named {
        std::string name;
        Counts counts;
    };

    // Adds n outcomes of one kind for dest, the last of them at nowMs. Out of
    // memory for a name it had to add, nothing is counted: the counts are
    // what the manager could keep, and a post's outcome never depends on them.
    void Add(std::string_view dest, Outcome outcome, uint64_t n, uint64_t nowMs) noexcept;
    // The counts of dest; false when it is not remembered.
    bool Get(std::string_view dest, Counts* counts) const;
    size_t Size() const;
    // The `most` destinations whose last outcome is latest, latest first,
    // into the first places of out; returns how many. out grows as need be
    // and never shrinks, and its strings are reused: a caller that keeps it
    // allocates nothing once it has grown. Throws std::bad_alloc.
    size_t Latest(size_t most, std::vector<Named>& out) const;

  private:
    using Entries = std::map<std::string, Counts, std::less<>>;
    // A new entry for dest, in the place of the oldest when the table is
    // full; under lock. Throws std::bad_alloc.
    Entries::iterator Insert(std::string_view dest);

    mutable std::mutex lock;
    Entries entries;
};

}  // namespace sessionlink
