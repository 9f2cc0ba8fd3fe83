#pragma once

#include <atomic>
#include <cstdint>

#include "object_holders/worker_thread.h"
#include "platform/status.h"

namespace sessionlink {

class SessionManager;

// One of a manager's two workers, given its role and its manager when it is
// made. The send worker waits on the manager's sendSignal and drains outgoing
// (or sweeps peers after an idle second); the receive worker waits on the
// receive queue's semaphore and drains that queue. Each counts the turns it
// has completed.
class ManagerThread : public WorkerThread {
  public:
    enum class Role { kSend, kReceive };

    static constexpr uint32_t kWaitMs = 1000;
    // Pause after a wait that failed outright, so a broken handle cannot
    // make the loop spin at full speed.
    static constexpr uint32_t kFailedWaitPauseMs = 50;
    // How often the send worker gives back what the flow kept and did not
    // use (SessionManager::TrimReserves).
    static constexpr uint64_t kTrimPeriodNs = uint64_t{kWaitMs} * 1'000'000;

    ManagerThread(Role role, SessionManager& owner) : role(role), owner(owner) {}

    Role GetRole() const { return role; }
    // Completed drains (send: of outgoing; receive: of the queue) and, for
    // the send worker, completed sweeps. A drain that threw is not counted.
    uint32_t Drains() const { return drains.load(std::memory_order_relaxed); }
    uint32_t Sweeps() const { return sweeps.load(std::memory_order_relaxed); }

  protected:
    uint32_t Run() override;

  private:
    // One wait and what follows it; returns the wait's result.
    platform::WaitResult SendTurn();
    platform::WaitResult ReceiveTurn();

    const Role role;
    SessionManager& owner;
    std::atomic<uint32_t> drains{0};
    std::atomic<uint32_t> sweeps{0};
    // The send worker's last TrimReserves; its own.
    uint64_t lastTrimNs = 0;
};

}  // namespace sessionlink
