/*
 * Reads another manager's statistics out of a shared section without taking a lock. Read maps the
 * section, copies the publication between two loads of its sequence word, and passes the copy to
 * Decode only when the sequence was even and unchanged. Decode works on that private copy alone,
 * so a word that has passed its check cannot change before it is used. The caller's object is
 * replaced only when the whole copy decodes; on every other result it keeps what it held.
 */
#include "stats_publication.h"

#include <sessionlink/sessionlink.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "manager/stats_publisher.h"
#include "platform/object_directory.h"

namespace sessionlink::cli {

using platform::ObjectDirectory;
using platform::Status;
using L = sessionlink::StatsLayout;

// Eight bytes of the struct are not counters; the rest is counted in 8-byte words. Only the number
// is compared, so the order has to be kept by hand, in CounterNames() too.
static_assert((sizeof(SessionManagerStats) - 8) / 8 == L::kCounters,
              "a publication carries every counter of SessionManagerStats, in its order");

namespace {

constexpr int kCopyAttempts = 50;
// ShareMemory's header before the publication: capacity, used.
constexpr size_t kRegionHeader = 8;
// A name's length word above this is not a name any manager keeps.
constexpr uint32_t kLongestName = 1u << 20;

uint32_t Word(const unsigned char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

uint64_t Quad(const unsigned char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// atomic_ref needs a non-const object, hence the cast; the word must be aligned for a uint32_t.
uint32_t LoadSequence(const unsigned char* p, std::memory_order order) {
    // The mapping is read-only; an atomic load only reads.
    return std::atomic_ref<uint32_t>(
               *const_cast<uint32_t*>(reinterpret_cast<const uint32_t*>(p + L::kSequenceAt)))
        .load(order);
}

// The length and the bytes come as separate pointers because a destination entry has another word
// between them. The length word holds the full length, so one of kNameBytes + 10 gives a name of
// kNameBytes bytes with cut set.
bool Name(const unsigned char* lengthAt, const unsigned char* bytes, std::string& name, bool& cut,
          std::string& why) {
    const uint32_t length = Word(lengthAt);
    if (length > kLongestName) {
        why = "a name's length is " + std::to_string(length);
        return false;
    }
    const size_t kept = std::min<size_t>(length, L::kNameBytes);
    name.assign(reinterpret_cast<const char*>(bytes), kept);
    cut = length > kept;
    return true;
}

// Decodes one whole copy of the publication.
StatsPublication::Result Decode(const unsigned char* p, StatsPublication& out, std::string& why) {
    const uint32_t magic = Word(p + L::kMagicAt);
    const uint32_t version = Word(p + L::kVersionAt);
    const uint32_t size = Word(p + L::kSizeAt);
    // Has to come before the magic check, which would report a still empty section as unreadable.
    if (magic == 0 && version == 0 && size == 0) return StatsPublication::Result::kNotYet;
    auto fail = [&](std::string what) {
        why = std::move(what);
        return StatsPublication::Result::kUnreadable;
    };
    if (magic != L::kMagic) return fail("not a publication (its first word is wrong)");
    if (version == 0) return fail("version 0");
    // A larger size and any version but 0 pass; only the first kSize bytes are ever decoded.
    if (size < L::kSize) return fail("its size word says " + std::to_string(size) + " bytes");
    out.version = version;
    out.pid = Word(p + L::kPidAt);
    out.unixMs = Quad(p + L::kUnixMsAt);
    out.clockMs = Quad(p + L::kClockMsAt);
    out.startedUnixMs = Quad(p + L::kStartedUnixMsAt);
    const uint32_t counters = Word(p + L::kCounterCountAt);
    // Bounded before the resize and the loop, which would otherwise read past the copy. Fewer
    // counters are accepted, so the vector can be shorter than CounterNames().
    if (counters > L::kCounters) return fail(std::to_string(counters) + " counters");
    out.counters.resize(counters);
    for (size_t i = 0; i < counters; ++i) out.counters[i] = Quad(p + L::kCountersAt + 8 * i);

    out.sessionCount = Word(p + L::kSessionCountAt);
    const uint32_t sessions = Word(p + L::kSessionsListedAt);
    // The first bound keeps the entries inside the copy; the second refuses a contradiction, such
    // as 3 listed of 2 registered.
    if (sessions > L::kMostSessions || sessions > out.sessionCount)
        return fail(std::to_string(sessions) + " sessions listed of " +
                    std::to_string(out.sessionCount));
    out.sessions.resize(sessions);
    out.sessionCut.resize(sessions);
    for (size_t i = 0; i < sessions; ++i) {
        const unsigned char* e = p + L::kSessionsAt + i * L::kSessionEntry;
        bool cut = false;
        if (!Name(e, e + 4, out.sessions[i], cut, why))
            return StatsPublication::Result::kUnreadable;
        out.sessionCut[i] = cut;
    }

    out.destCount = Word(p + L::kDestCountAt);
    const uint32_t dests = Word(p + L::kDestsListedAt);
    if (dests > L::kMostDests || dests > out.destCount)
        return fail(std::to_string(dests) + " destinations listed of " +
                    std::to_string(out.destCount));
    out.dests.resize(dests);
    for (size_t i = 0; i < dests; ++i) {
        // An entry starts with the name's length, then the last outcome at 4 and the name's bytes
        // at 8.
        const unsigned char* e = p + L::kDestsAt + i * L::kDestEntry;
        DestOutcomes& d = out.dests[i];
        if (!Name(e, e + 8, d.name, d.nameCut, why)) return StatsPublication::Result::kUnreadable;
        d.last = Word(e + 4);
        if (d.last >= DestStatsTable::kOutcomes)
            return fail("a destination's last outcome is " + std::to_string(d.last));
        for (size_t o = 0; o < DestStatsTable::kOutcomes; ++o)
            d.of[o] = Quad(e + L::kDestOutcomesAt + 8 * o);
        d.lastAgeMs = Quad(e + L::kDestAgeAt);
    }
    return StatsPublication::Result::kOk;
}

}  // namespace

StatsPublication::Result StatsPublication::Read(const std::string& managerName,
                                                StatsPublication& out, std::string& why) {
    const std::string name = StatsSectionName(managerName);
    ObjectDirectory::View view;
    const Status s = ObjectDirectory::MapReadOnly(name.c_str(), view);
    // A name that cannot name a section has no publication either, so both count as none, and why
    // stays untouched.
    if (s == Status::kNotFound || s == Status::kInvalidName) return Result::kNone;
    if (s != Status::kOk) {
        why = std::string("cannot map it (") + platform::ToString(s) + ")";
        return Result::kUnreadable;
    }
    // Checked once here, so that every copy below can take kSize bytes after the region header.
    if (view.Size() < kRegionHeader + L::kSize) {
        why = "its section has " + std::to_string(view.Size()) + " bytes";
        return Result::kUnreadable;
    }
    const unsigned char* p = view.Data() + kRegionHeader;
    unsigned char copy[L::kSize];
    for (int attempt = 0; attempt < kCopyAttempts; ++attempt) {
        const uint32_t before = LoadSequence(p, std::memory_order_acquire);
        // An odd sequence means a write is under way, so no copy is tried.
        if (before % 2 == 0) {
            std::memcpy(copy, p, L::kSize);
            // Keeps the copy's reads ahead of the second load; without it that load could take
            // effect early and let a torn copy pass. A sequence of 6 before and 8 after means
            // another try.
            std::atomic_thread_fence(std::memory_order_acquire);
            if (LoadSequence(p, std::memory_order_relaxed) == before) {
                StatsPublication decoded;
                // A settled copy that fails to decode is final: it is not tried again.
                const Result r = Decode(copy, decoded, why);
                if (r == Result::kOk) out = std::move(decoded);
                return r;
            }
        }
        // With 50 attempts this waits at least 10 ms in all before giving up.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    why = "it was being written throughout " + std::to_string(kCopyAttempts) + " looks";
    return Result::kUnreadable;
}

// Position is meaning here: index 19, ringRecords, is the first past kGrowing, so a name added or
// moved before it shifts that boundary.
const std::vector<const char*>& StatsPublication::CounterNames() {
    static const std::vector<const char*> names = {
        "posted",
        "postRefused",
        "written",
        "droppedRingFull",
        "droppedDestGone",
        "droppedLockTimeout",
        "droppedTooLarge",
        "droppedCannotTell",
        "droppedOther",
        "discardedOutgoing",
        "noticesRaised",
        "recordsRead",
        "handed",
        "droppedNoHandler",
        "droppedAtIncomingCap",
        "discardedIncoming",
        "corruptRecords",
        "waitsTimedOut",
        "waitsRefused",
        "ringRecords",
        "ringBytesUsed",
        "ringCapacity",
        "waitingForOwner",
    };
    return names;
}

// Accepts any number: 0 to 7 have names, and 8 or more gives "?".
const char* StatsPublication::OutcomeName(uint32_t outcome) {
    static const char* const names[] = {"written",  "ringFull",   "gone",  "lockTimedOut",
                                        "tooLarge", "cannotTell", "other", "waitTimedOut"};
    return outcome < sizeof names / sizeof names[0] ? names[outcome] : "?";
}

}  // namespace sessionlink::cli
