#include "manager/waiting_post.h"

#include <cstdint>
#include <thread>

#include "manager/session_manager.h"
#include "manager/spin_budget.h"
#include "platform/thread.h"

namespace sessionlink {

namespace {

// Tries that follow at once, yielding between them, before the waiter naps.
constexpr uint32_t kQuickTries = 64;

WaitedPost AtDeadline(SessionManager::PostTry last) {
    switch (last) {
        case SessionManager::PostTry::kLockBusy:
            return WaitedPost::kBusy;
        case SessionManager::PostTry::kCannotTell:
            return WaitedPost::kCannotTell;
        default:
            return WaitedPost::kTimedOut;
    }
}

}  // namespace

WaitedPost PostWaitingForRoom(SessionManager& manager, const tagSharePacketData& data,
                              int timeoutMs) {
    using Try = SessionManager::PostTry;
    // The deadline is set when the first try fails: a post that finds room
    // at once (the common case in a stream) reads no clock. The wait thus
    // starts after that try, which took no wait of its own.
    uint64_t deadline = 0;
    for (uint32_t tries = 0;; ++tries) {
        const Try tried = manager.TryPostRecord(data);
        switch (tried) {
            case Try::kWritten:
                return WaitedPost::kWritten;
            case Try::kGone:
                manager.NoteWaitEnded(data.destManager, DestStatsTable::kGone);
                return WaitedPost::kGone;
            case Try::kTooLarge:
                manager.NoteWaitEnded(data.destManager, DestStatsTable::kTooLarge);
                return WaitedPost::kTooLarge;
            case Try::kStopped:
                return WaitedPost::kStopped;
            case Try::kRingFull:
            case Try::kLockBusy:
            case Try::kBehind:
            case Try::kCannotTell:
                break;
        }
        if (tries == 0)
            deadline = SpinBudget::NowNs() +
                       static_cast<uint64_t>(timeoutMs > 0 ? timeoutMs : 0) * 1'000'000;
        else if (timeoutMs >= 0 && SpinBudget::NowNs() >= deadline) {
            const WaitedPost outcome = AtDeadline(tried);
            manager.NoteWaitEnded(data.destManager, outcome == WaitedPost::kCannotTell
                                                        ? DestStatsTable::kCannotTell
                                                        : DestStatsTable::kWaitTimedOut);
            return outcome;
        }
        if (tries < kQuickTries)
            std::this_thread::yield();
        else
            platform::Thread::Sleep(1);
    }
}

}  // namespace sessionlink
