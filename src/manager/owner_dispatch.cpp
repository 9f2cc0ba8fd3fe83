#include "manager/owner_dispatch.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "manager/incoming_side.h"
#include "manager/packet_lists.h"
#include "manager/session_manager.h"
#include "manager/session_map.h"
#include "packet/recycling/packet_returns.h"
#include "platform/event_log.h"
#include "platform/thread.h"
#include "session/session.h"

namespace sessionlink {

namespace {

// Dispatch waits in slices of at most this, so that a manager stopped by
// another thread ends an unbounded wait.
constexpr int kDispatchSliceMs = 100;

// Runs `undo` when the scope it guards is left by an exception (a handler
// that threw), and not on a normal exit.
template <typename Undo>
class OnThrow {
  public:
    explicit OnThrow(Undo undo) : undo(std::move(undo)) {}
    ~OnThrow() {
        if (std::uncaught_exceptions() > entered) undo();
    }
    OnThrow(const OnThrow&) = delete;
    OnThrow& operator=(const OnThrow&) = delete;

  private:
    Undo undo;
    int entered = std::uncaught_exceptions();
};

}  // namespace

OwnerDispatch::OwnerDispatch(ManagerCore& core, IncomingSide& incoming, SessionMap& sessions)
    : core(core),
      incoming(incoming),
      sessions(sessions),
      ownerThreadId(platform::Thread::CurrentId()) {}

int OwnerDispatch::Dispatch(int timeoutMs) {
    if (!OnOwnerThread() || !core.Started()) return -1;
    // A handler that throws ends the call, and the exception goes on to the
    // caller with the manager as it was before the call: watching ends (with
    // the wake-up that work queued meanwhile did not get), and a manager that
    // a handler destroyed is freed, the last thing done with it.
    const OnThrow unwound([this] {
        LeaveDispatch(0);
        FreeIfDestroyed();
    });
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // From here until it sleeps or returns, this call looks at the
        // incoming list again before either, so the receive worker posts no
        // wake-up (two system calls: its post, the read below). Set before
        // the wake-ups are taken: a worker that queues after the drain's
        // look either saw the flag (the look after it is cleared finds its
        // packet) or posts.
        wakeup.Watch();
        wakeup.Consume();
        int handed = 0;
        // After kDestroyed the manager is gone: nothing of it is touched.
        const DispatchResult drained = DispatchIncoming(&handed);
        if (drained == kDestroyed) return handed;
        if (handed > 0 || timeoutMs == 0 || DestroyRequested()) return LeaveDispatch(handed);
        if (!AwaitWork(timeoutMs, deadline)) return 0;
    }
}

bool OwnerDispatch::AwaitWork(int timeoutMs, std::chrono::steady_clock::time_point deadline) {
    using Clock = std::chrono::steady_clock;
    // Spin first (see SpinBudget), still watching, and no longer than
    // the time-out leaves.
    uint64_t spinMostNs = UINT64_MAX;
    if (timeoutMs > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
        spinMostNs = left.count() > 0 ? static_cast<uint64_t>(left.count()) : 0;
    }
    const uint64_t spinStart = SpinBudget::NowNs();
    const bool caught = ownerSpin.Spin(
        [this] { return incoming.Queued(std::memory_order_acquire) != 0 || !core.Started(); },
        spinMostNs);
    // Cleared before the last look, both sequentially consistent with the
    // worker's count and its look at the flag, so a packet queued
    // meanwhile is seen here or wakes us.
    wakeup.StopWatching();
    if (incoming.Queued(std::memory_order_seq_cst) != 0) {
        ownerSpin.NoteArrival(spinStart, caught);
        return true;
    }
    if (!core.Started() || DestroyRequested()) return false;
    int slice = kDispatchSliceMs;
    if (timeoutMs > 0) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        slice = static_cast<int>(std::min<int64_t>(left.count(), kDispatchSliceMs));
    }
    const uint64_t slept = SpinBudget::NowNs();
    if (wakeup.Wait(slice)) {
        SpinBudget::NoteWake(wakeup.TakePostedNs(), slept);
        ownerSpin.NoteArrival(spinStart, false);
    } else {
        ownerSpin.NoteIdle();
    }
    return core.Started() && !DestroyRequested();
}

int OwnerDispatch::LeaveDispatch(int handed) {
    wakeup.StopWatching();
    // What was queued while this call watched got no wake-up: post one now,
    // so that a poll of the descriptor (or a message loop) sees it pending.
    if (incoming.Queued(std::memory_order_seq_cst) != 0) wakeup.Post();
    return handed;
}

OwnerDispatch::DispatchResult OwnerDispatch::DispatchIncoming(int* handed) {
    if (!core.Started()) return kKept;
    incoming.TakeForDispatch(dispatchBatch, dispatchedNodes);
    // The nodes of the packets handed over, given back to incomingSpare by
    // the next drain (or at the end, when there are many). Should a handler
    // throw, the packet it was given is released with them.
    std::list<PacketPtr> done;
    // The packets handed over go back to the pool a few dozen at a time.
    PacketReturns returns;
    ++dispatchDepth;
    // A handler that throws leaves every drain it unwinds: each lowers the
    // depth again, and the outermost leaves what it had not handed over
    // pending, in order, with a wake-up for it (a poll or message loop would
    // otherwise sleep with packets waiting). Unless the manager goes: a
    // handler destroyed it, and the deletion releases the rest.
    const OnThrow unwound([this] {
        if (--dispatchDepth == 0 && !pendingSelf && !DestroyRequested() && !dispatchBatch.empty())
            wakeup.Post();
    });
    // After a handler asked to destroy the manager the rest is only released,
    // by the deletion; after a stop (by a handler or by another thread) it is
    // released here, handed to nobody.
    while (!pendingSelf && !DestroyRequested() && !dispatchBatch.empty()) {
        if (!core.Started()) {
            core.counters.discardedIncoming.AddShared(dispatchBatch.size());
            dispatchBatch.clear();
            incoming.ForgetTaken();
            break;
        }
        // Off dispatchBatch before the handler runs: a nested drain goes on
        // with the next one.
        done.splice(done.end(), dispatchBatch, dispatchBatch.begin());
        incoming.HandingOver(*done.back());
        if (handed != nullptr) ++*handed;
        DispatchPacket(*done.back());
        returns.Add(done.back());
    }
    --dispatchDepth;
    if (pendingSelf && dispatchDepth == 0) {
        // Freed as this returns.
        const std::unique_ptr<SessionManager> last = std::move(pendingSelf);
        return kDestroyed;
    }
    dispatchedNodes.splice(dispatchedNodes.end(), done);
    if (dispatchedNodes.size() > kNodesHeldBack) incoming.KeepNodes(dispatchedNodes);
    return kDispatched;
}

namespace {

// Undoes what DispatchPacket took for one handler call, also should the
// handler throw.
class HandlerCall {
  public:
    HandlerCall(Session* session, SessionMap& sessions) : session(session), sessions(sessions) {}
    ~HandlerCall() {
        session->Release();
        sessions.HandlerEnds();
    }
    HandlerCall(const HandlerCall&) = delete;
    HandlerCall& operator=(const HandlerCall&) = delete;

  private:
    Session* session;
    SessionMap& sessions;
};

}  // namespace

bool OwnerDispatch::ChooseHandler(const SharePacket& packet, Chosen& chosen) {
    const bool failNotice = packet.kind == SharePacket::kKindSendFailNotice;
    const bool undelivered = packet.kind == SharePacket::kKindUndeliveredNotice;
    // The handler is chosen under sessionLock and called without it (or
    // any other lock of the manager), so that it may stop the manager
    // while another thread stops it too. The reference taken keeps the
    // session alive through the call, whatever the handler does to it or
    // to the manager; running is counted before the lock is left, so a
    // Stop whose Clear of the map comes after this waits for the call.
    Locked lock(sessions.Lock());
    Session* session = sessions.FindLocked(packet.sessionName);
    chosen.session = session;
    if (session != nullptr) chosen.userData = session->UserData();
    if (chosen.userData != nullptr) {
        if (failNotice)
            chosen.sendFail = session->SendFailHandler();
        else if (undelivered)
            chosen.untold = session->UndeliveredHandler();
        else
            chosen.recv = session->RecvHandler();
    }
    if (chosen.sendFail == nullptr && chosen.recv == nullptr && chosen.untold == nullptr) {
        // An undelivered-packet notice is raised for every session once
        // any asks for them: one that did not is not told, nor counted.
        if (undelivered) return false;
        core.counters.droppedNoHandler.Add();
        // A registered session set up without user data or a handler
        // gets no call at all: said once, by the caller, with no lock held.
        chosen.tell = session != nullptr && session->FirstDropForNoHandler();
        return false;
    }
    if (chosen.recv != nullptr) core.counters.handed.Add();
    session->AddRef();
    sessions.HandlerBegins();
    return true;
}

void OwnerDispatch::DispatchPacket(SharePacket& packet) {
    Chosen chosen;
    if (!ChooseHandler(packet, chosen)) {
        if (chosen.tell)
            platform::Log(platform::kLogWarning, platform::kEventNoHandler,
                          "manager '%s': session '%s' has no %s, so its %s are dropped",
                          core.name.c_str(), packet.sessionName.c_str(),
                          chosen.userData == nullptr ? "user data" : "handler for them",
                          packet.kind == SharePacket::kKindSendFailNotice ? "send-failure notices"
                                                                          : "packets");
        return;
    }
    HandlerCall call(chosen.session, sessions);
    if (chosen.sendFail != nullptr) {
        chosen.sendFail(chosen.userData, packet.destManager.c_str());
    } else if (chosen.untold != nullptr) {
        chosen.untold(chosen.userData, packet.destManager.c_str(), packet.sessionName.c_str(),
                      packet.msgType, packet.undeliveredReason);
    } else {
        tagSharePacketData record = packet.ToData();
        chosen.recv(chosen.userData, &record);
    }
}

void OwnerDispatch::FreeIfDestroyed() {
    if (!pendingSelf || dispatchDepth != 0) return;
    const std::unique_ptr<SessionManager> last = std::move(pendingSelf);
}

bool OwnerDispatch::DrainFromLoop() {
    // The exception goes on to the window procedure, which lets none pass
    // into the system's message dispatch; the wake-up the drain posted for
    // what it had not handed over brings the rest at the loop's next turn.
    const OnThrow unwound([this] { FreeIfDestroyed(); });
    return DispatchIncoming() == kDestroyed;
}

bool OwnerDispatch::HoldWhileDraining(std::unique_ptr<SessionManager>& self) {
    if (dispatchDepth == 0) return false;
    // A second Destroy meanwhile finds it held there already.
    if (!pendingSelf) pendingSelf = std::move(self);
    (void)self.release();
    return true;
}

bool OwnerDispatch::OnOwnerThread() const {
    return platform::Thread::CurrentId() == ownerThreadId;
}

}  // namespace sessionlink
