#pragma once

#include <string>
#include <vector>

#include "results.h"

namespace peerbench {

// The run's tables in Markdown: the summary (round trips, one-way rates,
// system calls, context switches and CPU per packet, idle CPU) and the
// throughput by size, under a line naming the machine.
std::string MarkdownTables(const Machine& m, const Settings& s, const std::vector<Row>& rows);

// Every figure: results.json (the run as a tree), results.csv (one figure
// a line: row, phase, size, metric, value, unit), rtt_samples.csv (every
// measured round trip) and tables.md, into dir. False when a file cannot
// be written.
bool WriteResults(const std::string& dir, const Machine& m, const Settings& s,
                  const std::vector<Row>& rows);

}  // namespace peerbench
