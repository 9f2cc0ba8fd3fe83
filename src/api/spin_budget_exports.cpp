// The process's spin budget, for every manager's waiting threads (see
// manager/spin_budget.h).
#include "api/last_error.h"
#include "manager/spin_budget.h"
#include "sessionlink/sessionlink.h"

extern "C" {

int SESSIONLINK_CALL SessionLinkSetSpinBudget(int microseconds) {
    // The mode is at most kLongestMicroseconds, so it fits an int.
    return sessionlink::Succeed(static_cast<int>(sessionlink::SpinBudget::SetMode(microseconds)));
}

}  // extern "C"
