#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kernel/named_mutex.h"
#include "kernel/named_semaphore.h"
#include "manager/critical_section.h"
#include "manager/dest_stats_table.h"
#include "manager/flow_limits.h"
#include "manager/incoming_side.h"
#include "manager/manager_core.h"
#include "manager/manager_counters.h"
#include "manager/manager_thread.h"
#include "manager/outgoing_side.h"
#include "manager/peer_list.h"
#include "manager/spare_nodes.h"
#include "manager/spin_budget.h"
#include "packet/record_view.h"
#include "packet/share_packet.h"
#include "platform/owner_wake.h"
#include "queue/share_packet_queue.h"

namespace sessionlink {

class Session;
namespace testing {
class ManagerInternals;
}

// One process's endpoint under one machine-wide name: it owns its receive
// queue, the "_ACTIVE_MUTEX" that tells others it is alive, two worker
// threads, the wake-up of its owner thread (the thread that constructed it:
// a message-only window on Windows, an event elsewhere, see
// platform/owner_wake.h), and
// the lists between them.
//
// Lock order, outer first, on every path:
//   stateLock, sessionLock, outgoingLock, queueLock, the queues' named
//   mutexes, peerLock, incomingLock.
// Handlers run on the owner thread with no lock of the manager held, so a
// handler may call anything of its manager, stopping it included, while
// other threads call it too. A dispatch holds a reference on the session for
// the handler's call; a Stop on another thread returns only once a handler
// that began before it has returned, so nothing is handed to a handler after
// Stop returns.
class SessionManager {
  public:
    SessionManager();
    virtual ~SessionManager();

    // Ends the caller's ownership of a manager made with new: deletes it, or,
    // when called from a handler it is dispatching, hands it to the dispatch
    // drain, which deletes it once it has unwound. On another thread than
    // the owner it stops the manager first, and on Windows hands the
    // deletion to the owner thread (its message loop), which may be in a
    // drain at that moment.
    void Destroy();
    // Its handle's destroy began (any thread): dispatch hands nothing more
    // over and returns; on another thread than the owner, also Stop.
    void RequestDestroy();
    bool DestroyRequested() const { return destroyRequested.load(std::memory_order_acquire); }

    // Whether the owner wake-up and sendSignal could be made; a manager
    // without them could never work, so creation reports failure instead.
    bool Constructed() const { return wake.Valid() && outgoing.Constructed(); }

    // While no manager runs under the name but the receive ring of one that
    // ran is still held (by that manager before its WaitForEnd, or by a
    // sender, in any process, that has not yet found it gone), Start tries
    // again for up to this long before it refuses.
    static constexpr uint32_t kHeldRingWaitMs = 1000;
    // A manager found alive under the name all this long ends that wait.
    static constexpr uint32_t kHeldRingAliveMs = 100;
    bool Start(const char* name);
    // Any thread, a handler of this manager's included. On another thread
    // than the owner, returns only once no handler runs (see above).
    bool Stop();
    int WaitForEnd();

    bool InitSession(Session* session, const char* name);
    Session* GetSession(const char* name);

    // Takes the packet over and queues it for the send thread. False, with
    // the packet released, when the manager is not started (Stop began) or
    // the outgoing list is at its cap; should it throw, the packet is
    // released too.
    bool PostPacket(PacketPtr packet);
    // A post straight from the caller's record, without a packet: true once
    // written to the destination's ring (see WrittenAtOnce); false when that
    // cannot be done at once (not started, packets waiting to be sent, a
    // step that would wait), and the caller then posts a packet made from
    // it with PostPacket. The record is one SessionPostPacket accepted.
    bool PostRecordAtOnce(const tagSharePacketData& data);

    // One try of a post that waits for room (see waiting_post.h): writes the
    // record into its destination's ring now, opening the destination's
    // queue first if need be, or says why it could not. Any thread; every
    // lock it takes it only tries, and it holds none of the outgoing list's
    // while it opens or writes, so it holds up no other poster. A record
    // written is counted posted and written; nothing else is counted.
    using PostTry = OutgoingSide::PostTry;
    PostTry TryPostRecord(const tagSharePacketData& data);
    // Counts a post that waited for room and ended without writing, for the
    // manager and for its destination: at its deadline (kWaitTimedOut), or
    // refused (the destination gone, the record too large, liveness not
    // known).
    void NoteWaitEnded(std::string_view dest, DestStatsTable::Outcome outcome);

    // What became of the posts to dest (any thread): false when this manager
    // remembers none. counts->lastMs is then how long ago the last outcome
    // was; *fill the destination's ring as last seen, zeros when its queue is
    // not open here (or the send worker holds the queues at that moment).
    bool DestStats(std::string_view dest, DestStatsTable::Counts* counts,
                   SharePacketQueue::Fill* fill);
    // The manager's own ring, read without its mutex (any thread); zeros when
    // not started, or while another thread starts or ends the manager.
    SharePacketQueue::Fill OwnRingFill();
    // Packets received and not yet handed to a handler (any thread, no lock).
    size_t WaitingForOwner() const { return incoming.WaitingForOwner(); }

    // The owner thread's dispatch without a message loop: runs the handlers
    // of every packet and notice pending; when none is, waits up to
    // timeoutMs (0: no wait; negative: no limit) for one and runs it.
    // Returns how many were handed to the dispatch (0 or more), 0 when the
    // wait ended or the manager was stopped meanwhile; -1 on another thread
    // than the owner or when not started. A handler may destroy the manager:
    // nothing of it is touched after that. Called from a handler (nested),
    // it goes on with the outer call's packets first, in order.
    int Dispatch(int timeoutMs);
    // A descriptor readable while dispatch is pending; -1 on Windows.
    int DispatchFd() const { return wake.Fd(); }
    // Whether the calling thread is the owner thread (Dispatch's condition).
    bool OnOwnerThread() const;

    // Waits until every packet posted before the call is settled (written to
    // its destination's ring or dropped, and counted), up to timeoutMs (0: a
    // look only; negative: no limit). Any thread; it takes no lock, so a
    // handler may call it too. kStopped when the manager is not started, or
    // was stopped meanwhile (Stop discards what waits to be sent).
    using FlushResult = OutgoingSide::FlushResult;
    FlushResult Flush(int timeoutMs);
    // The counts of what became of the packets; any thread, no lock.
    const ManagerCounters& Counters() const { return core.counters; }

    // Acquire pairs with Start's release: whoever sees the manager started also
    // sees its name.
    bool Started() const { return core.Started(); }
    const std::string& ManagerName() const { return core.name; }

    // Any thread: tells the owner thread that incoming work waits, unless it
    // watches the incoming list in Dispatch already.
    void WakeOwner();

  private:
    // The worker loops run the drains below, and the owner's message loop
    // (through the wake-up's hooks, below) or Dispatch runs DispatchIncoming
    // on the owner thread; nothing else outside the class calls them.
    // Friends and plain hooks rather than an interface the manager
    // implements: the workers still call in while ~SessionManager joins
    // them, and a virtual call through a base of an object being destroyed
    // would race with the destructor's update of its vtable pointer. Tests
    // reach the internals through their one door.
    friend class ManagerThread;
    friend class testing::ManagerInternals;

    enum DispatchResult { kKept, kDispatched, kDestroyed };

    // Stop's work under stateLock; false when not started.
    bool StopUnderLock();

    // The owner thread's dispatch drain; adds to *handed (when given) the
    // packets and notices it handed to DispatchPacket.
    DispatchResult DispatchIncoming(int* handed = nullptr);
    // Dispatch's return with `handed` once it drained: stops watching, and
    // posts the wake-up a packet queued meanwhile did not get.
    int LeaveDispatch(int handed);
    // Deletes the manager if a handler destroyed it and no drain runs any
    // more; for the paths an exception from a handler takes out of the
    // drain. Nothing of the manager may be touched after it.
    void FreeIfDestroyed();
    // The wake-up's hooks (context: the manager), run from the owner
    // thread's message loop: its drain, true once it deleted the manager,
    // and a deletion another thread handed over.
    static bool DrainFromLoop(void* manager);
    static void DestroyFromLoop(void* manager);

    void DispatchPacket(SharePacket& packet);
    void ClearSessions();

    // Declared before the parts that hold a reference to it, and the
    // workers after the parts they drive: members are made in this order.
    ManagerCore core;
    IncomingSide incoming{core, *this};
    OutgoingSide outgoing{core, incoming};
    ManagerThread sendThread{ManagerThread::Role::kSend, *this};
    ManagerThread recvThread{ManagerThread::Role::kReceive, *this};
    CriticalSection stateLock;
    CriticalSection sessionLock;
    NamedMutex activeMutex;
    // Set while the owner thread is in Dispatch and will look at the
    // incoming list again before it sleeps or returns (it drains, runs
    // handlers, spins): the workers then post it no wake-up.
    // ownerPostedNs: when the last wake-up was posted.
    std::atomic<bool> ownerWatching{false};
    std::atomic<uint64_t> ownerPostedNs{0};
    // The owner thread's spin budget.
    SpinBudget ownerSpin;
    std::map<std::string, Session*> sessions;  // under sessionLock
    platform::OwnerWake wake;
    // Owner-thread only: the packets taken from incoming and not yet handed
    // over, shared by nested drains so that a nested one goes on where the
    // outer one was; the manager itself once a handler destroyed it while
    // the drain ran (the outermost drain frees it as it unwinds); the
    // nesting depth of the dispatch drain.
    std::list<PacketPtr> dispatchBatch;
    // Owner-thread only: the nodes of packets handed over, given back to
    // incomingSpare by the next drain.
    std::list<PacketPtr> dispatchedNodes;
    std::unique_ptr<SessionManager> pendingSelf;

    uint32_t ownerThreadId;
    int dispatchDepth = 0;
    // A destroy asked for on another thread, carried out by the owner.
    std::atomic<bool> destroyRequested{false};
    // Whether this manager counts as a user of the PacketPool (from a
    // started Start to WaitForEnd).
    std::atomic<bool> poolUser{false};
    // Handler calls in progress on the owner thread; counted under
    // sessionLock, see DispatchPacket.
    std::atomic<int> handlersRunning{0};
};

}  // namespace sessionlink
