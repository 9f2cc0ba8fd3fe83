#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>

#include "manager/manager_core.h"
#include "manager/owner_wakeup.h"
#include "manager/spin_budget.h"
#include "packet/share_packet.h"
#include "platform/owner_wake.h"
#include "session/session.h"

namespace sessionlink {

class IncomingSide;
class Session;
class SessionManager;
class SessionMap;

// A manager's owner dispatch: on the thread that made the manager (the
// owner), hands what the incoming side received to the sessions' handlers,
// from Dispatch or from the owner's message loop (through the wake-up's
// hooks); the wake-up that tells the owner work waits; and the deferred
// destruction of a manager that a handler destroyed while a drain ran.
//
// Handlers run with no lock of the manager held: the handler is chosen under
// the session map's lock and called without it. Everything here but the
// wake-up's Wake, Fd and the destroy request is the owner thread's.
class OwnerDispatch {
  public:
    OwnerDispatch(ManagerCore& core, IncomingSide& incoming, SessionMap& sessions);
    OwnerDispatch(const OwnerDispatch&) = delete;
    OwnerDispatch& operator=(const OwnerDispatch&) = delete;

    // Makes the wake-up, whose hooks (context: the manager) the owner's
    // message loop runs; see SessionManager::Constructed.
    void CreateWake(void* context, const platform::OwnerWakeHooks& hooks) {
        wakeup.Create(context, hooks);
    }
    OwnerWakeup& Wakeup() { return wakeup; }
    const OwnerWakeup& Wakeup() const { return wakeup; }

    // See SessionManager::Dispatch.
    int Dispatch(int timeoutMs);

    enum DispatchResult { kKept, kDispatched, kDestroyed };
    // The owner thread's dispatch drain; adds to *handed (when given) the
    // packets and notices it handed to a handler. After kDestroyed the
    // manager (and this object) is gone.
    DispatchResult DispatchIncoming(int* handed = nullptr);
    // The message loop's drain (the wake-up's hook): true once it deleted
    // the manager. A handler that throws: the drain has put the manager back
    // as it was, and one that a handler destroyed is freed here.
    bool DrainFromLoop();

    // Owner thread, in Destroy: while a drain runs, takes the manager over
    // (self ends empty), to be freed by the outermost drain as it unwinds;
    // false when no drain runs, and self is left to the caller.
    bool HoldWhileDraining(std::unique_ptr<SessionManager>& self);

    bool OnOwnerThread() const;
    uint32_t OwnerThreadId() const { return ownerThreadId; }
    // A destroy asked for on another thread (any thread); the owner's
    // dispatch hands nothing more over and returns.
    void RequestDestroy() { destroyRequested.store(true, std::memory_order_release); }
    bool DestroyRequested() const { return destroyRequested.load(std::memory_order_acquire); }

  private:
    // Dispatch's return with `handed` once it drained: stops watching, and
    // posts the wake-up a packet queued meanwhile did not get.
    int LeaveDispatch(int handed);
    // Deletes the manager if a handler destroyed it and no drain runs any
    // more; for the paths an exception from a handler takes out of the
    // drain. Nothing of the manager may be touched after it.
    void FreeIfDestroyed();
    // Dispatch's spin and sleep after a drain that handed nothing: false
    // when the call is to return 0 rather than drain again.
    bool AwaitWork(int timeoutMs, std::chrono::steady_clock::time_point deadline);
    // The handler one packet or notice goes to, chosen under the session
    // map's lock.
    struct Chosen {
        Session* session = nullptr;
        void* userData = nullptr;
        SendFailHandler sendFail = nullptr;
        UndeliveredHandler untold = nullptr;
        RecvPacketHandler recv = nullptr;
        bool tell = false;  // no handler: the first such drop of a session, to log
    };
    // True with a handler chosen, its session's reference and the call
    // counted (the caller makes the call and undoes both); false when there
    // is none (counted).
    bool ChooseHandler(const SharePacket& packet, Chosen& chosen);
    // Hands one packet or notice to its session's handler, if any.
    void DispatchPacket(SharePacket& packet);

    ManagerCore& core;
    IncomingSide& incoming;
    SessionMap& sessions;
    OwnerWakeup wakeup;
    // The owner thread's spin budget.
    SpinBudget ownerSpin;
    // Owner-thread only: the packets taken from incoming and not yet handed
    // over, shared by nested drains so that a nested one goes on where the
    // outer one was; the manager itself once a handler destroyed it while
    // the drain ran (the outermost drain frees it as it unwinds); the
    // nesting depth of the dispatch drain.
    std::list<PacketPtr> dispatchBatch;
    std::unique_ptr<SessionManager> pendingSelf;
    int dispatchDepth = 0;
    // Owner-thread only: the nodes of packets handed over, given back to
    // the incoming side's reserve by the next drain.
    std::list<PacketPtr> dispatchedNodes;
    const uint32_t ownerThreadId;
    // A destroy asked for on another thread, carried out by the owner.
    std::atomic<bool> destroyRequested{false};
};

}  // namespace sessionlink
