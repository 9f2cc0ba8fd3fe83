/*
 * Merges the repeated runs of one row into a single row, and looks up phases and quantiles in it.
 * CombineRuns passes each list of phases to Each, which gathers the phases at one position from
 * every run and hands them to Pool or MedianRun. Matching goes by position, so the runs must list
 * their phases in the same order, and there must be at least one run.
 */
#include "results.h"

#include <algorithm>
#include <cmath>

namespace peerbench {

double Phase::RttUs(double q) const {
    if (rttNs.empty()) return -1;
    // Rounds to the nearest rank, so q must lie in 0 to 1 and rttNs must be sorted. With 100
    // samples, q = 0.99 gives floor(98.01 + 0.5) = 98.
    size_t i = static_cast<size_t>(std::floor(q * static_cast<double>(rttNs.size() - 1) + 0.5));
    return rttNs[i] / 1000.0;
}

const Phase* Row::Rtt(size_t size) const {
    for (const auto& p : rtt)
        if (p.size == size) return &p;
    return nullptr;
}

const Phase* Row::Stream(size_t size) const {
    for (const auto& p : stream)
        if (p.size == size) return &p;
    return nullptr;
}

namespace {

void AddCounts(Phase& to, const Phase& from) {
    to.packets += from.packets;
    to.sent += from.sent;
    to.seconds += from.seconds;
    // An uncounted run makes the whole sum uncounted; plain adding would turn 10 and -1 into a
    // believable 9.
    to.syscalls = to.syscalls < 0 || from.syscalls < 0 ? -1 : to.syscalls + from.syscalls;
    to.cpuUs += from.cpuUs;
    to.csw += from.csw;
}

// The phases at one place of every run; the first failed one if any failed.
const Phase* FirstFailed(const std::vector<const Phase*>& runs) {
    for (const Phase* p : runs)
        if (!p->ran || !p->ok) return p;
    return nullptr;
}

Phase Pool(const std::vector<const Phase*>& runs) {
    if (const Phase* bad = FirstFailed(runs)) return *bad;
    // Keeps the kind, size and flags of the first run. Its figures are cleared because the loop
    // adds that run again.
    Phase all = *runs[0];
    all.rttNs.clear();
    all.packets = all.sent = 0;
    all.seconds = 0;
    all.syscalls = all.cpuUs = all.csw = 0;
    for (const Phase* p : runs) {
        AddCounts(all, *p);
        all.rttNs.insert(all.rttNs.end(), p->rttNs.begin(), p->rttNs.end());
    }
    std::sort(all.rttNs.begin(), all.rttNs.end());
    return all;
}

Phase MedianRun(const std::vector<const Phase*>& runs) {
    std::vector<double> rates;
    for (const Phase* p : runs) rates.push_back(p->ran && p->ok ? p->Rate() : -1);
    if (const Phase* bad = FirstFailed(runs)) {
        Phase b = *bad;
        b.repeatRates = rates;
        return b;
    }
    std::vector<const Phase*> byRate(runs);
    std::sort(byRate.begin(), byRate.end(),
              [](const Phase* x, const Phase* y) { return x->Rate() < y->Rate(); });
    // The lower middle for an even number: index 1 of 4 runs, as of 3. Taking a real run keeps its
    // counts and rate consistent.
    Phase m = *byRate[(byRate.size() - 1) / 2];
    m.repeatRates = rates;
    return m;
}

template <typename Pick>
std::vector<Phase> Each(const std::vector<Row>& runs, std::vector<Phase> Row::*list, Pick pick) {
    std::vector<Phase> out;
    for (size_t k = 0; k < (runs[0].*list).size(); ++k) {
        std::vector<const Phase*> at;
        for (const Row& r : runs)
            if (k < (r.*list).size()) at.push_back(&(r.*list)[k]);
        if (at.size() == runs.size()) {
            out.push_back(pick(at));
        } else {
            // Keeps the kind and size, so the report still has an entry for the phase, marked as
            // failed.
            Phase missing = (runs[0].*list)[k];
            missing.ok = false;
            missing.error = "not run in every run";
            out.push_back(missing);
        }
    }
    return out;
}

}  // namespace

Row CombineRuns(const std::vector<Row>& runs) {
    Row row = runs[0];
    for (const Row& r : runs)
        if (row.error.empty() && !r.error.empty()) row.error = r.error;
    // A row that broke in one run has fewer phases there.
    row.rtt = Each(runs, &Row::rtt, Pool);
    row.stream = Each(runs, &Row::stream, MedianRun);
    std::vector<const Phase*> idle;
    for (const Row& r : runs) idle.push_back(&r.idle);
    row.idle = Pool(idle);
    return row;
}

}  // namespace peerbench
