#pragma once

#include <atomic>

#include "kernel/worker_thread.h"

namespace sessionlink {

class SessionManager;

// One of a manager's two workers. Each turn it finds out which of its owner's
// two threads it is and does that thread's job: the send thread waits on
// sendSignal and drains outgoing (or sweeps peers after an idle second); the
// receive thread waits on the receive queue's semaphore and drains it.
class ManagerThread : public WorkerThread {
  public:
    static constexpr DWORD kWaitMs = 1000;
    // Pause after a wait that failed outright, so a broken handle cannot
    // make the loop spin at full speed.
    static constexpr DWORD kFailedWaitPauseMs = 50;

    void SetOwner(SessionManager* manager) { owner.store(manager, std::memory_order_release); }

  protected:
    uint32_t Run() override;

  private:
    std::atomic<SessionManager*> owner{nullptr};
};

}  // namespace sessionlink
