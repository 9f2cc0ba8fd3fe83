#include "manager/manager_thread.h"

#include "manager/session_manager.h"

namespace sessionlink {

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
        const DWORD result = role == Role::kSend ? SendTurn() : ReceiveTurn();
        if (result == WAIT_FAILED) Sleep(kFailedWaitPauseMs);
    }
    return 0;
}

DWORD ManagerThread::SendTurn() {
    const DWORD result = WaitForSingleObject(owner.sendSignal.Handle(), kWaitMs);
    if (result == WAIT_OBJECT_0) {
        if (Completed([this] { owner.SendOutgoing(); }))
            drains.fetch_add(1, std::memory_order_relaxed);
    } else if (result == WAIT_TIMEOUT) {
        if (Completed([this] { owner.SweepPeers(); }))
            sweeps.fetch_add(1, std::memory_order_relaxed);
    }
    return result;
}

DWORD ManagerThread::ReceiveTurn() {
    const DWORD result = WaitForSingleObject(owner.recvQueue.SemaphoreHandle(), kWaitMs);
    // A drain that could not get its queue's mutex in time is tried again on
    // the next turn, even without a wake-up.
    const bool due = result == WAIT_OBJECT_0 || (result == WAIT_TIMEOUT && owner.receiveRetry);
    if (due && Completed([this] { owner.ReceiveIncoming(); }))
        drains.fetch_add(1, std::memory_order_relaxed);
    return result;
}

}  // namespace sessionlink
