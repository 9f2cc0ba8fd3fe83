#include "manager/manager_thread.h"

#include "manager/session_manager.h"
#include "platform/semaphore.h"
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
    const OutgoingSide::Turn turn = owner.outgoing.SendTurn(*this);
    if (turn.drained) drains.fetch_add(1, std::memory_order_relaxed);
    if (turn.swept) sweeps.fetch_add(1, std::memory_order_relaxed);
    return turn.wait;
}

WaitResult ManagerThread::ReceiveTurn() {
    const uint64_t start = SpinBudget::NowNs();
    const NamedSemaphore& semaphore = owner.recvQueue.WakeSemaphore();
    WaitResult result = WaitResult::kTimedOut;
    bool caught = false;
    // Writers, in any process, release the semaphore after each batch; the
    // spin watches the ring's count instead and leaves their units pending,
    // so each turn first takes one such unit. Only where taking one costs no
    // system call (a futex word; on Windows every try is a server call).
    if (platform::Semaphore::kTryWaitMakesNoCall) {
        result = semaphore.Wait(0);
        caught = result == WaitResult::kSignalled;
        if (result == WaitResult::kTimedOut && !owner.drainThrottled && owner.recvSpin.Spin([this] {
                return owner.recvQueue.HasRecords() || StopRequested();
            })) {
            result = WaitResult::kSignalled;
            caught = true;
        }
    }
    if (result == WaitResult::kTimedOut) result = semaphore.Wait(kWaitMs);
    if (result == WaitResult::kSignalled) {
        owner.recvSpin.NoteArrival(start, caught);
    } else {
        owner.recvSpin.NoteIdle();
    }
    // A drain that could not get its queue's mutex in time is tried again on
    // the next turn, even without a wake-up.
    const bool due =
        result == WaitResult::kSignalled || (result == WaitResult::kTimedOut && owner.receiveRetry);
    if (due && Completed([this] { owner.ReceiveIncoming(); }))
        drains.fetch_add(1, std::memory_order_relaxed);
    return result;
}

}  // namespace sessionlink
