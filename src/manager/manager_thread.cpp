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
    // The manager stopped: its publication goes with it.
    if (role == Role::kSend) owner.publication.Close();
    return 0;
}

WaitResult ManagerThread::SendTurn() {
    const uint64_t start = SpinBudget::NowNs();
    // Before the wait, so that a manager is published as soon as it starts.
    owner.publication.PublishIfDue(owner, start / 1'000'000);
    // Posts written at once by PostPacket never wake this worker: a wait
    // that saw one is not idle, and runs no sweep, as if it had been woken.
    const uint64_t writtenAtPost = owner.counters.writtenAtPost.Get();
    auto posted = [this] {
        return owner.outgoingQueued.load(std::memory_order_acquire) != 0 || StopRequested();
    };
    WaitResult result = WaitResult::kSignalled;
    const bool caught = owner.sendSpin.Spin(posted);
    if (!caught) {
        // Sequentially consistent with PostPacket's count and its look at
        // the flag: a post after the look below sees the flag and releases.
        owner.sendSleeping.store(true, std::memory_order_seq_cst);
        if (owner.outgoingQueued.load(std::memory_order_seq_cst) == 0 && !StopRequested()) {
            const uint64_t slept = SpinBudget::NowNs();
            result = owner.sendSignal.Wait(kWaitMs);
            if (result == WaitResult::kSignalled) {
                SpinBudget::NoteWake(owner.sendPostedNs.exchange(0, std::memory_order_relaxed),
                                     slept);
            }
        }
        owner.sendSleeping.store(false, std::memory_order_relaxed);
    }
    if (result == WaitResult::kSignalled) {
        owner.sendSpin.NoteArrival(start, caught);
    } else {
        owner.sendSpin.NoteIdle();
    }
    // About once a second, busy or idle, what the flow kept and did not use
    // goes back (a flow that never pauses would otherwise keep its peak).
    const uint64_t now = SpinBudget::NowNs();
    if (now - lastTrimNs >= kTrimPeriodNs) {
        lastTrimNs = now;
        Completed([this] { owner.TrimReserves(); });
    }
    if (result == WaitResult::kSignalled) {
        if (Completed([this] { owner.SendOutgoing(); }))
            drains.fetch_add(1, std::memory_order_relaxed);
    } else if (result == WaitResult::kTimedOut &&
               owner.counters.writtenAtPost.Get() == writtenAtPost) {
        if (Completed([this] { owner.SweepPeers(); }))
            sweeps.fetch_add(1, std::memory_order_relaxed);
    }
    return result;
}

WaitResult ManagerThread::ReceiveTurn() {
    const uint64_t start = SpinBudget::NowNs();
    owner.publication.PublishIfDue(owner, start / 1'000'000);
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
