#pragma once

// What one run measures, row by row, as the driver collects it and the
// report writes it out.

#include <cstdint>
#include <string>
#include <vector>

#include "channel.h"
#include "row_kind.h"

namespace peerbench {

struct Phase {
    std::string kind;  // "rtt", "stream" or "idle"
    size_t size = 0;   // message bytes (0 for idle)
    bool ran = false;  // false: not run (the transport does not carry this size)
    bool ok = false;   // ran and delivered exactly what it claims
    std::string error;
    uint64_t packets = 0;  // rtt: measured round trips; stream: data messages delivered, checked
    uint64_t sent = 0;     // stream: data messages a sent
    double seconds = 0;    // stream: a's first send to b's final count; idle: its length
    std::vector<long long> rttNs;  // sorted
    long long syscalls = -1;       // both processes over the phase; -1: not counted
    long long cpuUs = 0;           // both processes, user and system
    long long csw = 0;             // both processes, voluntary and involuntary
    uint64_t window = 0;           // stream over a dropping transport: unacknowledged at most
    uint64_t ackEvery = 0;
    std::vector<double> repeatRates;  // stream: every run's rate, in run order

    double PerPacket(long long total) const {
        return packets == 0 || total < 0 ? -1 : static_cast<double>(total) / packets;
    }
    double Rate() const { return seconds > 0 ? packets / seconds : 0; }
    double RttUs(double q) const;  // quantile of the round-trip times, in µs; -1 when none
};

struct Row {
    RowKind kind;
    std::string note;   // the transport's set-up
    std::string error;  // why the row did not run, or what broke it
    size_t maxMessage = 0;
    std::vector<Phase> rtt, stream;
    Phase idle;
    const Phase* Rtt(size_t size) const;
    const Phase* Stream(size_t size) const;
};

// One row's runs as one: round trips pooled (every sample, the counts
// summed), each stream the run of median rate (with that run's counts),
// idle summed. A phase is ok only when it was ok in every run; otherwise the
// first failed run stands, with its error.
Row CombineRuns(const std::vector<Row>& runs);

struct Machine {
    std::string cpuModel, kernel, dateUtc, build, syscallCounting;
    int cpus = 0, cores = 0;
    std::string loadBefore, loadAfter;
};

struct Settings {
    uint64_t rttRounds = 5000;
    long long rttMs = 1000;
    uint64_t streamCount = 2000000;
    long long streamMs = 500;
    long long idleMs = 2000;
    bool countSyscalls = true;  // a perf counter on each process
    int repeat = 3;             // runs of every row, taken in turns
    std::vector<size_t> rttSizes{64, 4096};
    std::vector<size_t> streamSizes{16, 64, 256, 1024, 4096, 16384, 65536};
};

}  // namespace peerbench
