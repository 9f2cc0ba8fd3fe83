// The backends' half of FaultScope (platform/fault_scope.h): the portable
// fault_scope.cpp keeps the armed points and their counts, each backend's
// fault_scope.cpp swaps its table of system calls.
#pragma once

#include "platform/fault_scope.h"

namespace sessionlink::platform::fault {

// Counts a call at `point`; true when this call is to be refused.
bool RefuseNow(FaultPoint point);

// Backend: puts in entries that ask RefuseNow before each call, once the
// first scope begins; puts the real ones back once the last scope ends.
void InstallTable();
void RestoreTable();

}  // namespace sessionlink::platform::fault
