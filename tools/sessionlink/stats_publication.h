// What a running manager publishes about itself (see
// manager/stats_publisher.h), read from a read-only mapping with nothing but
// reads. Whoever can open the name may have written anything there, so every
// word is checked and bounded before it is used; a publication that does not
// hold together is reported unreadable, with what was wrong.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sessionlink::cli {

struct DestOutcomes {
    std::string name;
    bool nameCut = false;  // longer than the publication keeps
    uint64_t of[8] = {};   // per SESSIONLINK_DEST_* outcome
    uint32_t last = 0;
    uint64_t lastAgeMs = 0;  // as of the publication
};

struct StatsPublication {
    enum class Result {
        kOk,
        kNone,        // no section under the name: not started, or a build without it
        kNotYet,      // the section is there, nothing published in it yet
        kUnreadable,  // it does not hold together (why says what)
    };

    uint32_t version = 0;
    uint32_t pid = 0;
    uint64_t unixMs = 0;             // when it was published
    uint64_t clockMs = 0;            // the same on the publisher's steady clock
    uint64_t startedUnixMs = 0;      // when the publisher began
    std::vector<uint64_t> counters;  // in the order of CounterNames()
    uint32_t sessionCount = 0;       // registered; the first few are listed
    std::vector<std::string> sessions;
    std::vector<bool> sessionCut;
    uint32_t destCount = 0;  // remembered; the latest few are listed
    std::vector<DestOutcomes> dests;

    // Reads the publication of the manager of that name; why says what was
    // wrong when unreadable. Bounded: a copy torn by the writer is retried a
    // few times, then reported unreadable.
    static Result Read(const std::string& managerName, StatsPublication& out, std::string& why);
    // The names of the counters, in order (SessionManagerStats' fields);
    // the first kGrowing only grow, the rest are snapshots of a moment.
    static constexpr size_t kGrowing = 19;
    static const std::vector<const char*>& CounterNames();
    // The names of the per-destination outcomes, in order.
    static const char* OutcomeName(uint32_t outcome);
};

}  // namespace sessionlink::cli
