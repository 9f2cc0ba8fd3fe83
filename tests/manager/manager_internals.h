// The one door through which white-box tests reach a manager's internals:
// its workers and their counters, its lists, its peers, its window, and the
// operations its workers call. Nothing else of the tests names a private
// member of SessionManager.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "manager/session_manager.h"

namespace sessionlink::testing {

class ManagerInternals {
  public:
    static ManagerThread& SendThread(SessionManager& m) { return m.sendThread; }
    static ManagerThread& RecvThread(SessionManager& m) { return m.recvThread; }
    static uint32_t SendDrains(const SessionManager& m) { return m.sendThread.Drains(); }
    static uint32_t Sweeps(const SessionManager& m) { return m.sendThread.Sweeps(); }
    static uint32_t ReceiveDrains(const SessionManager& m) { return m.recvThread.Drains(); }
    // Deliveries and sweeps whose liveness probe could not tell.
    static uint64_t LivenessUnknown(const SessionManager& m) {
        return m.core.livenessUnknown.load(std::memory_order_relaxed);
    }

    static const NamedSemaphore& SendSignal(const SessionManager& m) {
        return m.outgoing.SendSignal();
    }
    // The send worker sleeps on sendSignal (or is about to), rather than
    // spinning or draining.
    static bool SendWorkerSleeps(const SessionManager& m) { return m.outgoing.SendWorkerSleeps(); }
    // The message window (an HWND) on Windows; null elsewhere.
    static void* MsgWindow(const SessionManager& m) { return m.dispatch.Wakeup().Window(); }
    static uint32_t OwnerThreadId(const SessionManager& m) { return m.dispatch.OwnerThreadId(); }
    // Its counters are published for other processes.
    static bool Published(SessionManager& m) { return m.publication.Published(); }
    // A wake-up of the owner thread is pending (natively the descriptor is
    // readable, on Windows the wake message is queued); looking leaves it.
    static bool OwnerWakePending(SessionManager& m) { return m.dispatch.Wakeup().Wait(0); }

    static std::vector<Peer> Peers(SessionManager& m) {
        Locked lock(m.core.peerLock);
        return m.core.peers.Pairs();
    }
    static size_t PeerNameBytes(SessionManager& m) {
        Locked lock(m.core.peerLock);
        return m.core.peers.NameBytes();
    }
    // Held by the send worker through each delivery run.
    static ManagerLock& QueueLock(SessionManager& m) { return m.outgoing.QueueLock(); }
    static size_t DestQueueCount(SessionManager& m) { return m.outgoing.DestQueueCount(); }
    static size_t IncomingCount(SessionManager& m) { return m.incoming.QueuedCount(); }
    static size_t OutgoingCount(SessionManager& m) { return m.outgoing.QueuedCount(); }

    // What the send thread does when a destination is found gone.
    static void QueueSendFailNotice(SessionManager& m, const std::string& sessionName,
                                    const std::string& goneManager) {
        m.incoming.QueueSendFailNotice(sessionName, goneManager);
    }
};

}  // namespace sessionlink::testing
