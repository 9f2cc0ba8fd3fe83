#include "manager/dest_stats_table.h"

#include <algorithm>

namespace sessionlink {

void DestStatsTable::Add(std::string_view dest, Outcome outcome, uint64_t n,
                         uint64_t nowMs) noexcept {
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

void DestStatsTable::Latest(size_t most, std::vector<Named>& out) const {
    std::vector<Entries::const_iterator> order;
    std::lock_guard<std::mutex> held(lock);
    order.reserve(entries.size());
    for (auto it = entries.begin(); it != entries.end(); ++it) order.push_back(it);
    const size_t n = std::min(most, order.size());
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n), order.end(),
                      [](auto a, auto b) { return a->second.lastMs > b->second.lastMs; });
    out.resize(n);
    for (size_t i = 0; i < n; ++i) {
        out[i].name.assign(order[i]->first);
        out[i].counts = order[i]->second;
    }
}

size_t DestStatsTable::Size() const {
    std::lock_guard<std::mutex> held(lock);
    return entries.size();
}

}  // namespace sessionlink
