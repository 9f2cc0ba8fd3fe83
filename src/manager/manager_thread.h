#pragma once

#include <atomic>
#include <cstdint>

#include "object_holders/worker_thread.h"
#include "platform/status.h"

namespace sessionlink {

class IncomingSide;
class OutgoingSide;
class SessionManager;

// One of a manager's two workers, given the side it drives when it is made:
// its loop runs that side's turn (OutgoingSide::SendTurn: a wait on
// sendSignal, then a drain of the outgoing list or, after an idle second, a
// sweep of the peers; IncomingSide::ReceiveTurn: a wait on the receive
// queue's semaphore, then a drain of that queue) until asked to stop, and
// counts the drains and sweeps completed. Before each turn it has its
// manager publish its state if that is due (SessionManager::PublishIfDue).
class ManagerThread : public WorkerThread {
  public:
    enum class Role { kSend, kReceive };

    static constexpr uint32_t kWaitMs = 1000;
    // Pause after a wait that failed outright, so a broken handle cannot
    // make the loop spin at full speed.
    static constexpr uint32_t kFailedWaitPauseMs = 50;
    // How often the send worker gives back what the flow kept and did not
    // use (OutgoingSide::TrimReserves).
    static constexpr uint64_t kTrimPeriodNs = uint64_t{kWaitMs} * 1'000'000;

    ManagerThread(OutgoingSide& side, SessionManager& manager)
        : role(Role::kSend), manager(manager), send(&side) {}
    ManagerThread(IncomingSide& side, SessionManager& manager)
        : role(Role::kReceive), manager(manager), receive(&side) {}

    Role GetRole() const { return role; }
    // Completed drains (send: of outgoing; receive: of the queue) and, for
    // the send worker, completed sweeps. A drain that threw is not counted.
    uint32_t Drains() const { return drains.load(std::memory_order_relaxed); }
    uint32_t Sweeps() const { return sweeps.load(std::memory_order_relaxed); }

  protected:
    uint32_t Run() override;

  private:
    const Role role;
    SessionManager& manager;
    OutgoingSide* const send = nullptr;
    IncomingSide* const receive = nullptr;
    std::atomic<uint32_t> drains{0};
    std::atomic<uint32_t> sweeps{0};
};

}  // namespace sessionlink
