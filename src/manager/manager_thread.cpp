#include "manager/manager_thread.h"

#include "manager/session_manager.h"
#include "platform/thread.h"

namespace sessionlink {

using platform::WaitResult;

namespace {

// Runs one drain. Out of memory inside it loses what that drain had taken
// (released, never leaked) and the loop goes on; false then.
template <typename Drain>
bool Completed(Drain&& drain) {
    try {
        drain();
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

uint32_t ManagerThread::Run() {
    while (!StopRequested()) {
        const WaitResult result = role == Role::kSend ? SendTurn() : ReceiveTurn();
        if (result == WaitResult::kFailed) platform::Thread::Sleep(kFailedWaitPauseMs);
    }
    return 0;
}

WaitResult ManagerThread::SendTurn() {
    const WaitResult result = owner.sendSignal.Wait(kWaitMs);
    if (result == WaitResult::kSignalled) {
        if (Completed([this] { owner.SendOutgoing(); }))
            drains.fetch_add(1, std::memory_order_relaxed);
    } else if (result == WaitResult::kTimedOut) {
        if (Completed([this] { owner.SweepPeers(); }))
            sweeps.fetch_add(1, std::memory_order_relaxed);
    }
    return result;
}

WaitResult ManagerThread::ReceiveTurn() {
    const WaitResult result = owner.recvQueue.WakeSemaphore().Wait(kWaitMs);
    // A drain that could not get its queue's mutex in time is tried again on
    // the next turn, even without a wake-up.
    const bool due =
        result == WaitResult::kSignalled || (result == WaitResult::kTimedOut && owner.receiveRetry);
    if (due && Completed([this] { owner.ReceiveIncoming(); }))
        drains.fetch_add(1, std::memory_order_relaxed);
    return result;
}

}  // namespace sessionlink
