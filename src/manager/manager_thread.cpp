#include "manager/manager_thread.h"

#include "manager/session_manager.h"
#include "platform/semaphore.h"
#include "platform/thread.h"

namespace sessionlink {

using platform::WaitResult;

uint32_t ManagerThread::Run() {
    while (!StopRequested()) {
        const WaitResult result = role == Role::kSend ? SendTurn() : ReceiveTurn();
        if (result == WaitResult::kFailed) platform::Thread::Sleep(kFailedWaitPauseMs);
    }
    return 0;
}

WaitResult ManagerThread::SendTurn() {
    const OutgoingSide::Turn turn = owner.outgoing.SendTurn(*this);
    if (turn.drained) drains.fetch_add(1, std::memory_order_relaxed);
    if (turn.swept) sweeps.fetch_add(1, std::memory_order_relaxed);
    return turn.wait;
}

WaitResult ManagerThread::ReceiveTurn() {
    const IncomingSide::Turn turn = owner.incoming.ReceiveTurn(*this);
    if (turn.drained) drains.fetch_add(1, std::memory_order_relaxed);
    return turn.wait;
}

}  // namespace sessionlink
