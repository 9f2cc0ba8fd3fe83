#include "manager/manager_thread.h"

#include "manager/incoming_side.h"
#include "manager/outgoing_side.h"
#include "manager/session_manager.h"
#include "manager/spin_budget.h"
#include "platform/thread.h"

namespace sessionlink {

using platform::WaitResult;

uint32_t ManagerThread::Run() {
    while (!StopRequested()) {
        // Before the wait, so that a manager is published as soon as it
        // starts.
        manager.PublishIfDue(SpinBudget::NowNs() / 1'000'000);
        // Exactly one of the two is set, by the constructor.
        WaitResult result = WaitResult::kFailed;
        if (send != nullptr) {
            const OutgoingSide::Turn turn = send->SendTurn(*this);
            if (turn.drained) drains.fetch_add(1, std::memory_order_relaxed);
            if (turn.swept) sweeps.fetch_add(1, std::memory_order_relaxed);
            result = turn.wait;
        } else if (receive != nullptr) {
            const IncomingSide::Turn turn = receive->ReceiveTurn(*this);
            if (turn.drained) drains.fetch_add(1, std::memory_order_relaxed);
            result = turn.wait;
        }
        if (result == WaitResult::kFailed) platform::Thread::Sleep(kFailedWaitPauseMs);
    }
    // The manager stopped: its publication goes with it.
    if (send != nullptr) manager.ClosePublication();
    return 0;
}

}  // namespace sessionlink
