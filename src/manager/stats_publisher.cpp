#include "manager/stats_publisher.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include "manager/session_manager.h"
#include "platform/thread.h"

namespace sessionlink {

namespace {

uint64_t UnixMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

void Put32(unsigned char* at, uint32_t v) {
    std::memcpy(at, &v, 4);
}
void Put64(unsigned char* at, uint64_t v) {
    std::memcpy(at, &v, 8);
}

// A name's full length and its first kNameBytes bytes (the rest zero).
void PutName(unsigned char* at, const std::string& name) {
    Put32(at, static_cast<uint32_t>(std::min<size_t>(name.size(), UINT32_MAX)));
    const size_t n = std::min<size_t>(name.size(), StatsLayout::kNameBytes);
    std::copy_n(reinterpret_cast<const unsigned char*>(name.data()), n, at + 4);
    std::memset(at + 4 + n, 0, StatsLayout::kNameBytes - n);
}

}  // namespace

void StatsPublisher::PublishIfDue(SessionManager& manager, uint64_t nowMs) noexcept {
    std::unique_lock<std::mutex> held(lock, std::try_to_lock);
    if (!held.owns_lock()) return;  // the other worker publishes now
    if (published && nowMs - lastMs < kPeriodMs) return;
    if (!published && lastMs != 0 && nowMs - lastMs < kRetryMs) return;
    try {
        Publish(manager, nowMs);
    } catch (...) {
        // Out of memory: this publication is skipped, the next one tries.
    }
}

void StatsPublisher::Publish(SessionManager& manager, uint64_t nowMs) {
    if (!manager.Started()) return;
    lastMs = nowMs;
    if (!section.CheckInit()) {
        // Made once per run (a manager runs once, under one name), so the
        // name is formed here only. Refused (out of resources, or the name
        // taken: a section of another's, or of this name's last run still
        // mapped somewhere on Windows), it is tried again kRetryMs later.
        if (!section.Init(StatsSectionName(manager.ManagerName()).c_str(), StatsLayout::kSize) ||
            section.MappedDataSize() < StatsLayout::kSize) {
            section.Disconnect();
            published = false;
            return;
        }
        startedUnixMs = UnixMs();
    }

    // Gathered first, with the manager's locks each taken briefly and alone
    // (the send worker holds none at the top of its turn), then written.
    // The scratch vectors never shrink and their strings are reused, so that
    // a publication allocates nothing once they have grown.
    uint32_t sessionCount = 0;
    size_t sessionsListed = 0;
    {
        Locked lock(manager.sessionLock);
        sessionCount = static_cast<uint32_t>(manager.sessions.size());
        sessionsListed = std::min<size_t>(sessionCount, StatsLayout::kMostSessions);
        if (sessionNames.size() < sessionsListed) sessionNames.resize(sessionsListed);
        size_t i = 0;
        for (const auto& [sessionName, session] : manager.sessions) {
            if (i == sessionsListed) break;
            sessionNames[i++].assign(sessionName);
        }
    }
    const size_t destsListed = manager.destStats.Latest(StatsLayout::kMostDests, dests);
    const uint32_t destCount = static_cast<uint32_t>(manager.destStats.Size());
    const ManagerCounters& c = manager.Counters();
    const SharePacketQueue::Fill ring = manager.OwnRingFill();
    const uint64_t counters[StatsLayout::kCounters] = {
        c.posted.Get(),
        c.postRefused.Get(),
        c.written.Get() + c.writtenAtPost.Get(),
        c.droppedRingFull.Get(),
        c.droppedDestGone.Get(),
        c.droppedLockTimeout.Get(),
        c.droppedTooLarge.Get(),
        c.droppedCannotTell.Get(),
        c.droppedOther.Get(),
        c.discardedOutgoing.Get(),
        c.noticesRaised.Get(),
        c.recordsRead.Get(),
        c.handed.Get(),
        c.droppedNoHandler.Get(),
        c.droppedAtIncomingCap.Get(),
        c.discardedIncoming.Get(),
        c.corruptRecords.Get(),
        c.waitsTimedOut.Get(),
        c.waitsRefused.Get(),
        ring.records,
        ring.bytesUsed,
        ring.capacity,
        manager.WaitingForOwner(),
    };

    unsigned char* p = section.GetBuffer();
    // The sequence word goes odd before the first byte changes and even
    // after the last: a reader that saw it even and unchanged around its
    // copy copied one whole publication. Counted here, not read back: a
    // word another process scribbled on must not keep it odd.
    std::atomic_ref<uint32_t> sequence(*reinterpret_cast<uint32_t*>(p + StatsLayout::kSequenceAt));
    sequence.store(++sequenceCount * 2 - 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);

    Put32(p + StatsLayout::kMagicAt, StatsLayout::kMagic);
    Put32(p + StatsLayout::kVersionAt, StatsLayout::kVersion);
    Put32(p + StatsLayout::kSizeAt, static_cast<uint32_t>(StatsLayout::kSize));
    Put32(p + StatsLayout::kPidAt, platform::Thread::CurrentProcessId());
    Put32(p + StatsLayout::kFlagsAt, StatsLayout::kFlagStarted);
    Put64(p + StatsLayout::kUnixMsAt, UnixMs());
    Put64(p + StatsLayout::kClockMsAt, nowMs);
    Put64(p + StatsLayout::kStartedUnixMsAt, startedUnixMs);
    Put32(p + StatsLayout::kCounterCountAt, static_cast<uint32_t>(StatsLayout::kCounters));
    Put32(p + StatsLayout::kSessionCountAt, sessionCount);
    Put32(p + StatsLayout::kSessionsListedAt, static_cast<uint32_t>(sessionsListed));
    Put32(p + StatsLayout::kDestCountAt, destCount);
    Put32(p + StatsLayout::kDestsListedAt, static_cast<uint32_t>(destsListed));
    for (size_t i = 0; i < StatsLayout::kCounters; ++i)
        Put64(p + StatsLayout::kCountersAt + 8 * i, counters[i]);
    for (size_t i = 0; i < sessionsListed; ++i)
        PutName(p + StatsLayout::kSessionsAt + i * StatsLayout::kSessionEntry, sessionNames[i]);
    for (size_t i = 0; i < destsListed; ++i) {
        unsigned char* e = p + StatsLayout::kDestsAt + i * StatsLayout::kDestEntry;
        const DestStatsTable::Counts& counts = dests[i].counts;
        // The name's length word first, then the last outcome, then the name.
        unsigned char name[4 + StatsLayout::kNameBytes];
        PutName(name, dests[i].name);
        std::memcpy(e, name, 4);
        Put32(e + 4, counts.last);
        std::memcpy(e + 8, name + 4, StatsLayout::kNameBytes);
        for (size_t o = 0; o < DestStatsTable::kOutcomes; ++o)
            Put64(e + StatsLayout::kDestOutcomesAt + 8 * o, counts.of[o]);
        Put64(e + StatsLayout::kDestAgeAt, nowMs - std::min(nowMs, counts.lastMs));
    }

    sequence.store(sequenceCount * 2, std::memory_order_release);
    published = true;
}

bool StatsPublisher::Published() {
    std::lock_guard<std::mutex> held(lock);
    return published;
}

void StatsPublisher::Close() {
    std::lock_guard<std::mutex> held(lock);
    Disconnect();
}

void StatsPublisher::Disconnect() {
    section.Disconnect();
    published = false;
    lastMs = 0;
}

}  // namespace sessionlink
