#pragma once

#include <atomic>
#include <cstdint>

#include "manager/spin_budget.h"
#include "platform/owner_wake.h"

namespace sessionlink {

// The wake-up of a manager's owner thread (see platform/owner_wake.h), and
// whether the owner is watching for incoming work already: while it is in
// Dispatch and will look at the incoming list again before it sleeps or
// returns (it drains, runs handlers, spins), the workers post it nothing,
// which spares two system calls (the post, the read that takes it).
//
// The flag and the incoming list's count are both sequentially consistent,
// on both sides: a worker that queues after the owner's last look either
// sees the owner watching (and the owner's look after it stops watching
// finds the packet) or posts.
class OwnerWakeup {
  public:
    // On the owner thread; Valid() tells whether the system made one.
    void Create(void* context, const platform::OwnerWakeHooks& hooks) {
        (void)platform::OwnerWake::Create(wake, context, hooks);
    }
    bool Valid() const { return wake.Valid(); }

    // Any thread: tells the owner that incoming work waits, unless it
    // watches already.
    void Wake() {
        if (watching.load(std::memory_order_seq_cst)) return;
        postedNs.store(SpinBudget::NowNs(), std::memory_order_relaxed);
        wake.Post();
    }
    // Owner thread: it watches from here until StopWatching.
    void Watch() { watching.store(true, std::memory_order_seq_cst); }
    void StopWatching() { watching.store(false, std::memory_order_seq_cst); }
    // When the last wake-up was posted (0 if none since the last take), for
    // the wake cost.
    uint64_t TakePostedNs() { return postedNs.exchange(0, std::memory_order_relaxed); }

    // The OwnerWake's own calls (see there).
    void Post() { wake.Post(); }
    void Consume() { wake.Consume(); }
    bool Wait(int timeoutMs) { return wake.Wait(timeoutMs); }
    bool PostDestroy() { return wake.PostDestroy(); }
    int Fd() const { return wake.Fd(); }
    void* Window() const { return wake.Window(); }
    void Close() { wake.Close(); }

  private:
    platform::OwnerWake wake;
    std::atomic<bool> watching{false};
    std::atomic<uint64_t> postedNs{0};
};

}  // namespace sessionlink
