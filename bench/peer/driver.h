#pragma once

#include <string>

#include "results.h"

namespace peerbench {

// Runs one row: starts this program (exe) twice, as b and as a, over
// the row's transport (confined as it says), runs every phase of the settings through them and ends
// them. A row that cannot run, or breaks, says why in Row::error; its
// processes are killed and reaped whatever happens. Round-trip samples go
// through files in scratchDir.
Row RunRow(const RowKind& kind, int index, const Settings& s, const std::string& exe,
           const std::string& scratchDir);

}  // namespace peerbench
