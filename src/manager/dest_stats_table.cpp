/*
 * Keeps outcome counts in a map ordered by destination name, with one mutex around each public
 * call. Add finds or creates an entry through Insert, which relies on Add's hold of the mutex. Get
 * and Latest copy entries out, so a later eviction cannot invalidate what a caller reads.
 */
#include "manager/dest_stats_table.h"

#include <algorithm>

namespace sessionlink {

void DestStatsTable::Add(std::string_view dest, Outcome outcome, uint64_t n,
                         uint64_t nowMs) noexcept {
    // Without this, an empty run could evict a name and overwrite the last outcome.
    if (n == 0) return;
    std::lock_guard<std::mutex> held(lock);
    auto it = entries.find(dest);
    if (it == entries.end()) {
        try {
            it = Insert(dest);
        } catch (...) {
            return;
        }
    }
    Counts& c = it->second;
    c.of[outcome] += n;
    c.last = outcome;
    c.lastMs = nowMs;
}

DestStatsTable::Entries::iterator DestStatsTable::Insert(std::string_view dest) {
    if (entries.size() >= kMostDestinations) {
        // The destination heard of longest ago gives its place: a scan, only
        // when a new name comes to a full table.
        auto oldest = std::min_element(
            entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.second.lastMs < b.second.lastMs; });
        // Erasing first keeps the size within the bound; if the emplace then throws, the old entry
        // is already lost.
        entries.erase(oldest);
    }
    return entries.emplace(std::string(dest), Counts{}).first;
}

bool DestStatsTable::Get(std::string_view dest, Counts* counts) const {
    std::lock_guard<std::mutex> held(lock);
    auto it = entries.find(dest);
    if (it == entries.end()) return false;
    *counts = it->second;
    return true;
}

size_t DestStatsTable::Latest(size_t most, std::vector<Named>& out) const {
    std::lock_guard<std::mutex> held(lock);
    const size_t room = std::min(most, entries.size());
    if (out.size() < room) out.resize(room);
    // An insertion into out[0, n), kept latest first.
    size_t n = 0;
    for (const auto& [name, counts] : entries) {
        size_t at = n;
        if (n < room) {
            ++n;
        } else if (n == 0 || counts.lastMs <= out[n - 1].counts.lastMs) {
            // With room 0, n stays 0 and out[n - 1] is never read.
            continue;
        } else {
            at = n - 1;
        }
        out[at].name.assign(name);
        out[at].counts = counts;
        // With room 2 and times 5, 9, 7, the places go 5; 9, 5; then 9, 7. Equal times stay in
        // name order.
        for (; at > 0 && out[at - 1].counts.lastMs < out[at].counts.lastMs; --at)
            std::swap(out[at - 1], out[at]);
    }
    return n;
}

size_t DestStatsTable::Size() const {
    std::lock_guard<std::mutex> held(lock);
    return entries.size();
}

}  // namespace sessionlink
