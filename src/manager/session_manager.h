#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kernel/named_mutex.h"
#include "kernel/named_semaphore.h"
#include "manager/critical_section.h"
#include "manager/manager_thread.h"
#include "platform/win32.h"
#include "queue/share_packet_queue.h"

namespace sessionlink {

class Session;
class SharePacket;

// One process's endpoint under one machine-wide name: it owns its receive
// queue, the "_ACTIVE_MUTEX" that tells others it is alive, two worker
// threads, a message-only window on its owner thread (the thread that
// constructed it), and the lists between them.
//
// Lock order, outer first, on every path:
//   stateLock, sessionLock, outgoingLock, queueLock, the queues' named
//   mutexes, peerLock, incomingLock.
// Handlers run on the owner thread with sessionLock held; the locks are
// re-entrant, so a handler may post, register and look up on that thread.
class SessionManager {
  public:
    using Peer = std::pair<std::string, std::string>;  // (manager name, session name)
    enum DispatchResult { kKept, kDispatched, kDestroyed };

    SessionManager();
    virtual ~SessionManager();

    // Deletes the manager, or, when called from a handler it is dispatching,
    // defers the deletion until the dispatch drain has unwound.
    void Destroy();

    // Whether the window and sendSignal could be made; a manager without
    // them could never work, so creation reports failure instead.
    bool Constructed() const { return msgWindow != nullptr && sendSignal.Owned(); }

    bool Start(const char* name);
    bool Stop();
    int WaitForEnd();

    bool InitSession(Session* session, const char* name);
    Session* GetSession(const char* name);

    // Takes over the packet's reference; queues it for the send thread. False,
    // with the packet released, when the outgoing list is at its cap.
    bool PostPacket(SharePacket* packet);

    // Worker drains (send thread: SendOutgoing, SweepPeers; receive thread:
    // ReceiveIncoming) and the owner thread's dispatch drain.
    void SendOutgoing();
    void SweepPeers();
    void ReceiveIncoming();
    DispatchResult DispatchIncoming();
    // Set when the last receive drain could not get the queue mutex in time:
    // the worker then drains on its next turn even without a wake-up.
    bool ReceiveRetryPending() const { return receiveRetry; }

    void AddPeer(const std::string& managerName, const std::string& sessionName);
    void RemovePeer(const std::string& managerName, const std::string& sessionName);
    void QueueSendFailNotice(const std::string& sessionName, const std::string& goneManager);
    void NotifyWindow();

    // What the worker loop needs.
    const ManagerThread& SendThread() const { return sendThread; }
    const ManagerThread& RecvThread() const { return recvThread; }
    HANDLE SendSignalHandle() const { return sendSignal.Handle(); }
    HANDLE RecvSemaphoreHandle() const { return recvQueue.SemaphoreHandle(); }

    // Observers for tests and diagnostics.
    // Acquire pairs with Start's release: whoever sees the manager started also
    // sees its name.
    bool Started() const { return started.load(std::memory_order_acquire); }
    const std::string& ManagerName() const { return managerName; }
    HWND MsgWindow() const { return msgWindow; }
    DWORD OwnerThreadId() const { return ownerThreadId; }
    std::vector<Peer> Peers();
    size_t DestQueueCount();
    size_t IncomingCount();
    size_t OutgoingCount();
    struct WorkerCounters {
        std::atomic<uint32_t> sendDrains{0};
        std::atomic<uint32_t> sweeps{0};
        std::atomic<uint32_t> receiveDrains{0};
    };
    const WorkerCounters& Counters() const { return counters; }
    WorkerCounters& MutableCounters() { return counters; }

  private:
    void DeliverPacket(SharePacket& packet);
    // How long a delivery may wait for the queue mutex of that destination;
    // caller holds queueLock.
    DWORD LockWaitFor(const std::string& queueName);
    void NoteStall(const std::string& queueName);
    // Caller holds incomingLock.
    bool IncomingFull() const;
    void DispatchPacket(SharePacket& packet);
    void ClearSessions();
    void ClearDestQueues();
    void ClearOutgoing();
    void ClearIncoming();

    ManagerThread sendThread;
    ManagerThread recvThread;
    std::string managerName;
    SharePacketQueue recvQueue;
    CriticalSection stateLock;
    CriticalSection outgoingLock;
    CriticalSection incomingLock;
    CriticalSection sessionLock;
    CriticalSection queueLock;
    CriticalSection peerLock;
    NamedSemaphore sendSignal;
    NamedMutex activeMutex;
    std::list<SharePacket*> outgoing;
    size_t outgoingBytes = 0;  // under outgoingLock
    std::list<SharePacket*> incoming;
    size_t incomingBytes = 0;  // under incomingLock
    // Under incomingLock: the receive drain stopped at the incoming cap with
    // records left in the ring; the dispatch drain that empties the list
    // wakes the receive worker again.
    bool receiveThrottled = false;
    bool receiveRetry = false;  // receive worker only
    // Destinations whose queue mutex wait timed out, and when (under
    // queueLock). Entries older than the retry period are pruned on every
    // insert, so a time-out per entry bounds the map's size.
    std::map<std::string, ULONGLONG> stalledDests;
    std::map<std::string, Session*> sessions;
    std::map<std::string, std::unique_ptr<SharePacketQueue>> destQueues;
    std::vector<Peer> peers;
    std::atomic<bool> started{false};
    HWND msgWindow = nullptr;

    DWORD ownerThreadId;
    // Owner-thread only: nesting depth of the dispatch drain, and a destroy
    // requested by a handler while it ran.
    int dispatchDepth = 0;
    bool destroyPending = false;
    WorkerCounters counters;
};

}  // namespace sessionlink
