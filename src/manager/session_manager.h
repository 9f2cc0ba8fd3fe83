#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "manager/dest_stats_table.h"
#include "manager/incoming_side.h"
#include "manager/locked.h"
#include "manager/manager_core.h"
#include "manager/manager_counters.h"
#include "manager/manager_thread.h"
#include "manager/outgoing_side.h"
#include "manager/owner_dispatch.h"
#include "manager/session_map.h"
#include "manager/stats_publisher.h"
#include "object_holders/named_mutex.h"
#include "packet/share_packet.h"
#include "queue/share_packet_queue.h"

namespace sessionlink {

class Session;
namespace testing {
class ManagerInternals;
}

// One process's endpoint under one machine-wide name. The manager keeps the
// lifecycle (Start, Stop, WaitForEnd, Destroy), the "_ACTIVE_MUTEX" that
// tells others it is alive, and the session map; the rest is in three parts
// along its threads, each of its own file pair:
// - OutgoingSide: posts (any thread), the send worker's drain into the
//   destinations' rings, the destinations' queues and stalls, the peers'
//   sweep;
// - IncomingSide: its own receive queue, the receive worker's drain of it
//   into the incoming list, the notices, the caps on what waits for the
//   owner;
// - OwnerDispatch: the owner thread's (the thread that constructed it)
//   dispatch of that list to the handlers, the owner's wake-up (a
//   message-only window on Windows, an event elsewhere, see
//   platform/owner_wake.h), and the deletion a handler asked for.
// Each worker's loop (ManagerThread) calls one function of its side.
//
// Lock order, outer first, on every path:
//   stateLock (here), sessionLock (SessionMap), outgoingLock, queueLock
//   (OutgoingSide), the destinations' named queue mutexes, peerLock
//   (ManagerCore), incomingLock (IncomingSide).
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
    bool DestroyRequested() const { return dispatch.DestroyRequested(); }

    // Whether the owner wake-up and sendSignal could be made; a manager
    // without them could never work, so creation reports failure instead.
    bool Constructed() const { return dispatch.Wakeup().Valid() && outgoing.Constructed(); }

    // While no manager runs under the name but the receive ring of one that
    // ran is still held (by that manager before its WaitForEnd, or by a
    // sender, in any process, that has not yet found it gone), Start tries
    // again for up to this long before it refuses.
    static constexpr uint32_t kHeldRingWaitMs = 1000;
    // A manager found alive under the name all this long ends that wait.
    static constexpr uint32_t kHeldRingAliveMs = 100;
    // What Start did, told by the step that refused; tests as a bool.
    struct StartResult {
        enum class Refusal : uint8_t {
            kNone,            // running
            kAlreadyStarted,  // running already
            kRanOnce,         // it ran, or an earlier Start got as far as
                              // the receive ring's mutex: a manager runs once
            kRefused,         // `why` says why
        };
        Refusal refusal = Refusal::kNone;
        // kRefused: kInvalidArgument (null name), kInvalidName (empty, or
        // too long for an object's name), kNoResources (not Constructed()),
        // kFailed (a worker did not start), or what the platform layer said
        // of the named object that refused.
        platform::Status why = platform::Status::kOk;
        explicit operator bool() const { return refusal == Refusal::kNone; }
    };
    StartResult Start(const char* name);
    // Any thread, a handler of this manager's included. On another thread
    // than the owner, returns only once no handler runs (see above).
    bool Stop();
    int WaitForEnd();

    // What InitSession did, told under the lock that decided it; tests as a
    // bool.
    struct Registration {
        enum class Refusal : uint8_t {
            kNone,        // registered
            kNoSession,   // a null session
            kNoName,      // a null name
            kNotStarted,  // not started, or Stop began
            kNameInUse,   // the name has a session, or the session is
                          // registered (here or elsewhere)
        };
        Refusal refusal = Refusal::kNone;
        explicit operator bool() const { return refusal == Refusal::kNone; }
    };
    Registration InitSession(Session* session, const char* name);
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
    int DispatchFd() const { return dispatch.Wakeup().Fd(); }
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

    // For the publication of its state (StatsPublisher), any thread: the
    // names of at most `most` of its sessions into the first places of out
    // (grown as need be, its strings reused), and how many it has; what
    // became of the posts to each destination.
    uint32_t SessionNames(size_t most, std::vector<std::string>& out) {
        return sessions.Names(most, out);
    }
    const DestStatsTable& DestOutcomes() const { return outgoing.DestOutcomes(); }
    // The workers, at the top of each turn: publishes if due (see
    // StatsPublisher::PublishIfDue); the send worker, as it ends: gives the
    // publication's name up.
    void PublishIfDue(uint64_t nowMs) noexcept { publication.PublishIfDue(*this, nowMs); }
    void ClosePublication() { publication.Close(); }

  private:
    // Tests reach the internals through their one door.
    friend class testing::ManagerInternals;

    // Stop's work under stateLock; false when not started.
    bool StopUnderLock();
    // The wake-up's hooks (context: the manager), run from the owner
    // thread's message loop: its drain, true once it deleted the manager,
    // and a deletion another thread handed over. Plain hooks rather than an
    // interface the manager implements: a worker may still post while
    // ~SessionManager joins it, and a virtual call through a base of an
    // object being destroyed would race with the destructor's update of its
    // vtable pointer.
    static bool DrainFromLoop(void* manager);
    static void DestroyFromLoop(void* manager);

    // Made in this order: each part after those it holds a reference to
    // and uses at construction (the dispatch's wake-up, which the incoming
    // side posts, before the incoming side), the workers after the parts
    // they drive.
    ManagerCore core;
    SessionMap sessions;
    OwnerDispatch dispatch{core, incoming, sessions};
    IncomingSide incoming{core, dispatch.Wakeup()};
    OutgoingSide outgoing{core, incoming};
    ManagerThread sendThread{outgoing, *this};
    ManagerThread recvThread{incoming, *this};
    // Start and Stop's lock, and WaitForEnd's while it closes the ring that
    // OwnRingFill reads. Re-entrant: a Start whose worker did not start
    // undoes itself with Stop and WaitForEnd, each of which takes it again;
    // and Start's first publication reads the ring's fill (OwnRingFill's
    // TryEnter) while Start holds it.
    ManagerLock stateLock{ManagerLock::kReentrant};
    NamedMutex activeMutex;
    // Whether this manager counts as a user of the PacketPool (from a
    // started Start to WaitForEnd).
    std::atomic<bool> poolUser{false};
    // Their publication for other processes (see StatsPublisher): by Start,
    // then by the workers at the top of their turns.
    StatsPublisher publication;
};

}  // namespace sessionlink
