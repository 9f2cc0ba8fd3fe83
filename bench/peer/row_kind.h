#pragma once

// What a row runs: a transport, with both of its processes confined to the
// first `cpus` processors the bench may use (0: all of them, as started), and
// for sessionlink with its spinning off (SESSIONLINK_SPIN_US=0). A confined
// row beside the same row with spinning off, in one run, shows whether
// spinning pays where few processors are free for it.

#include <string>
#include <vector>

#include "channel.h"

namespace peerbench {

struct RowKind {
    Transport transport = Transport::SessionlinkPoll;
    int cpus = 0;
    bool spinOff = false;
};

// "sessionlink-poll", "sessionlink-poll-2cpu", "sessionlink-poll-2cpu-nospin".
std::string RowName(const RowKind& k);
std::string RowTitle(const RowKind& k);
bool ParseRowName(const std::string& name, RowKind* k);
// Every transport as started, then sessionlink's two rows and Boost's under
// one and two processors, sessionlink's each beside itself with spinning
// off.
std::vector<RowKind> DefaultRows();

}  // namespace peerbench
