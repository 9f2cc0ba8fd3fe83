#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "manager/dest_stats_table.h"
#include "object_holders/share_memory.h"

namespace sessionlink {

class SessionManager;

// A started manager's counters, process id, sessions and per-destination
// outcomes, published for other processes (the sessionlink command) in a
// small named section of its own: "<manager>_MANAGER_STATS", made with
// ShareMemory (its 8-byte header, then the layout below). Nothing a peer
// reads changes: no record, no queue object. A manager of a build without it
// simply has no such section.
//
// Start makes it and writes the first publication; the two workers then
// write it on their turns, whichever comes first once
// kPeriodMs has passed (so every 100 ms while either works, and about once a
// second, their idle wait, while both are idle), never on the packet path. A
// worker that finds the other publishing skips its turn rather than wait.
// The send worker closes it as it ends (Stop), WaitForEnd at the latest.
// Best effort: a manager whose section could not be made (out of resources,
// its name taken) runs all the same, without it, and tries again every
// kRetryMs.
//
// The layout, from the start of the data area (after ShareMemory's header),
// little-endian, fixed width, the same for 32-bit and 64-bit builds:
//   0 magic, 4 version, 8 size (bytes of the layout filled), 12 sequence
//   (odd while a publication is written: a reader copies, checks the word
//   again and retries a torn copy), 16 pid, 20 flags, 24 unix ms and 32
//   steady-clock ms of the publication, 40 unix ms of the start, 48 counter
//   count, 52 sessions registered, 56 sessions listed, 60 destinations
//   remembered, 64 destinations listed, 68 reserved, 72 counters (u64, in the
//   order of SessionManagerStats after its size word), then the session
//   entries (u32 full name length, kNameBytes of the name) and the
//   destination entries (u32 full name length, u32 last outcome, kNameBytes of
//   name, u64 per outcome, u64 age of the last outcome in ms). A later
//   version keeps all of these where they are and adds beyond `size`.
// Readers must check every word: whoever can open the name can write there.
struct StatsLayout {
    static constexpr uint32_t kMagic = 0x54534C53;  // "SLST" in memory
    static constexpr uint32_t kVersion = 1;
    static constexpr size_t kMagicAt = 0;
    static constexpr size_t kVersionAt = 4;
    static constexpr size_t kSizeAt = 8;
    static constexpr size_t kSequenceAt = 12;
    static constexpr size_t kPidAt = 16;
    static constexpr size_t kFlagsAt = 20;
    static constexpr size_t kUnixMsAt = 24;
    static constexpr size_t kClockMsAt = 32;
    static constexpr size_t kStartedUnixMsAt = 40;
    static constexpr size_t kCounterCountAt = 48;
    static constexpr size_t kSessionCountAt = 52;
    static constexpr size_t kSessionsListedAt = 56;
    static constexpr size_t kDestCountAt = 60;
    static constexpr size_t kDestsListedAt = 64;
    static constexpr size_t kCountersAt = 72;
    static constexpr size_t kCounters = 23;
    static constexpr size_t kSessionsAt = kCountersAt + 8 * kCounters;
    static constexpr size_t kNameBytes = 64;
    static constexpr size_t kMostSessions = 32;
    static constexpr size_t kSessionEntry = 4 + kNameBytes;
    static constexpr size_t kDestsAt = kSessionsAt + kMostSessions * kSessionEntry;
    static constexpr size_t kMostDests = 32;
    static constexpr size_t kDestOutcomesAt = 8 + kNameBytes;  // within an entry
    static constexpr size_t kDestAgeAt = kDestOutcomesAt + size_t{8} * DestStatsTable::kOutcomes;
    static constexpr size_t kDestEntry = kDestAgeAt + 8;
    static constexpr size_t kSize = kDestsAt + kMostDests * kDestEntry;
    // flags
    static constexpr uint32_t kFlagStarted = 1;
};
static_assert(StatsLayout::kDestsAt % 8 == 0 && StatsLayout::kDestEntry % 8 == 0,
              "the 64-bit words of a destination entry stay aligned");

inline constexpr const char* kStatsSectionSuffix = "_MANAGER_STATS";

inline std::string StatsSectionName(const std::string& managerName) {
    return managerName + kStatsSectionSuffix;
}

class StatsPublisher {
  public:
    // The shortest time between two publications.
    static constexpr uint64_t kPeriodMs = 100;
    // After a section that could not be made (its name taken), the next try.
    static constexpr uint64_t kRetryMs = 1000;

    // Publishes the manager's state now if kPeriodMs passed since the last
    // publication (steady clock, nowMs) and the manager is started; makes
    // the section first if need be. Start and the workers; takes no lock of the
    // manager's but sessionLock and the destination table's, one at a time,
    // so the caller must hold none. Never throws.
    void PublishIfDue(SessionManager& manager, uint64_t nowMs) noexcept;
    // Gives the name up (the send worker, as it ends). Any thread.
    void Close();
    // Whether the section is there and published into (tests; any thread).
    bool Published();

  private:
    void Publish(SessionManager& manager, uint64_t nowMs);
    // Publish's steps, under lock: the section made if need be (false when
    // it cannot be now); the session and destination entries written from
    // the scratch vectors.
    bool SectionReady(SessionManager& manager);
    void WriteEntries(unsigned char* p, size_t sessionsListed, size_t destsListed, uint64_t nowMs);
    // Close's work, under lock.
    void Disconnect();

    // Held by the one publishing (tried only) and by Close; a leaf.
    std::mutex lock;
    // Under lock, all of them.
    ShareMemory section;
    uint64_t lastMs = 0;
    bool published = false;
    uint64_t startedUnixMs = 0;
    uint32_t sequenceCount = 0;  // publications written into the section
    // Scratch, kept between publications.
    std::vector<std::string> sessionNames;
    std::vector<DestStatsTable::Named> dests;
};

}  // namespace sessionlink
