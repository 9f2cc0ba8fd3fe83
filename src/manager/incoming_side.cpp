#include "manager/incoming_side.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <utility>

#include "manager/manager_thread.h"
#include "manager/owner_wakeup.h"
#include "manager/packet_lists.h"
#include "packet/recycling/packet_supply.h"
#include "platform/event_log.h"
#include "platform/semaphore.h"

namespace sessionlink {

using platform::WaitResult;

namespace {

// A receive drain stopped at the incoming caps is woken again once they
// leave room for this much.
constexpr size_t kResumeRoomPackets = 64;
constexpr size_t kResumeRoomBytes = size_t{256} * 1024;

// The receive worker's longest wait for its semaphore.
constexpr uint32_t kReceiveWaitMs = ManagerThread::kWaitMs;

// Runs one drain. Out of memory inside it loses what that drain had taken
// (released, never leaked) and the worker goes on; false then.
template <typename Drain>
bool Completed(Drain&& drain) {
    try {
        drain();
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

size_t IncomingSide::IncomingRoomPackets() const {
    const size_t waiting = incoming.size() + dispatchPendingPackets.load(std::memory_order_relaxed);
    return waiting >= FlowLimits::kIncomingPackets ? 0 : FlowLimits::kIncomingPackets - waiting;
}

size_t IncomingSide::IncomingRoomBytes() const {
    const size_t waiting = incomingBytes + dispatchPendingBytes.load(std::memory_order_relaxed);
    return waiting >= FlowLimits::kIncomingBytes ? 0 : FlowLimits::kIncomingBytes - waiting;
}

bool IncomingSide::IncomingFull() const {
    return IncomingRoomPackets() == 0 || IncomingRoomBytes() == 0;
}

void IncomingSide::HandingOver(const SharePacket& packet) {
    // The owner thread is the one writer of both counts.
    const size_t footprint = Footprint(packet);
    dispatchPendingPackets.store(dispatchPendingPackets.load(std::memory_order_relaxed) - 1,
                                 std::memory_order_relaxed);
    const size_t bytes = dispatchPendingBytes.load(std::memory_order_relaxed);
    dispatchPendingBytes.store(bytes - std::min(bytes, footprint), std::memory_order_relaxed);
    if (receiveThrottledSeen.load(std::memory_order_relaxed)) ResumeReceiveIfRoom();
}

void IncomingSide::ResumeReceiveIfRoom() {
    {
        Locked lock(incomingLock);
        // A chunk's worth of records, or half a ring's bytes: the drain then
        // moves on by more than a record at each wake.
        if (!receiveThrottled || IncomingRoomPackets() < kResumeRoomPackets ||
            IncomingRoomBytes() < kResumeRoomBytes)
            return;
        receiveThrottled = false;
        receiveThrottledSeen.store(false, std::memory_order_relaxed);
    }
    // At the semaphore's maximum a wake-up is pending anyway.
    recvQueue.WakeSemaphore().Signal();
}

bool IncomingSide::HandOverReceived(ReceivedChunk& chunk, bool recordsLeft) {
    Locked lock(incomingLock);
    // Should a node allocation fail, what is left of the chunk is released
    // with it: the drain's loss on out of memory.
    for (size_t i = 0; i < chunk.size; ++i)
        incomingSpare.Append(incoming, std::move(chunk.packets[i]));
    incomingBytes += chunk.bytes;
    chunk.size = 0;
    chunk.bytes = 0;
    incomingQueued.store(incoming.size(), std::memory_order_seq_cst);
    receiveRoomPackets = IncomingRoomPackets();
    receiveRoomBytes = IncomingRoomBytes();
    // The stop at the caps is decided here, under incomingLock, where the
    // dispatch drain that empties the list also reads the flag: a stop is
    // never missed by the dispatch that would resume it.
    if (!recordsLeft || !IncomingFull()) return false;
    receiveThrottled = true;
    receiveThrottledSeen.store(true, std::memory_order_relaxed);
    drainThrottled = true;
    return true;
}

void IncomingSide::ReceiveIncoming() {
    // Read under the ring's mutex into a chunk and handed to the owner
    // thread a chunk at a time, under one hold of incomingLock: the owner,
    // which takes that lock to dispatch, is not met once per record.
    ReceivedChunk chunk;
    // Declared after the chunk, so that its unused packets go back first.
    PacketSupply supply;
    // Rare events met under the queue mutex, reported once it is let go.
    DrainEvents events;
    try {
        // Another process may keep our own queue mutex (or the wait fails
        // outright): unlocked, the ring is not ours to read, and the worker
        // tries again on its next turn.
        MutexLock read(recvQueue.QueueMutex(), SharePacketQueue::kLockWaitMs);
        const bool retrying = receiveRetry;
        receiveRetry = !read.Held();
        if (receiveRetry) {
            if (!retrying)
                platform::Log(platform::kLogWarning, platform::kEventLockTimedOut,
                              "manager '%s': another process kept this manager's own queue "
                              "locked past %u ms; its records are read once it lets go",
                              core.name.c_str(),
                              static_cast<unsigned>(SharePacketQueue::kLockWaitMs));
            return;
        }
        drainThrottled = false;
        ReadRing(chunk, supply, events);
        if (chunk.size != 0) HandOverReceived(chunk, false);
        // The ring was emptied: an incoming-cap episode is over.
        if (!drainThrottled) incomingCapped = false;
    } catch (...) {
        // Out of memory part-way: what was read is still handed over when it
        // can be, and the owner gets its wake-up.
        try {
            if (chunk.size != 0) HandOverReceived(chunk, false);
        } catch (...) {
        }
        wakeup.Wake();
        throw;
    }
    wakeup.Wake();
    ReportDrain(events);
}

void IncomingSide::ReadRing(ReceivedChunk& chunk, PacketSupply& supply, DrainEvents& events) {
    // A pair handed to AddPeer in this drain; records of one sender and
    // session mostly come in runs, and each pair is recorded once a drain.
    bool peerNoted = false;
    // No well-behaved writer can add records while we hold the mutex, so
    // the ring holds at most this many; the bound keeps a process that
    // ignores the mutex from holding this drain forever.
    uint32_t most = recvQueue.DataCapacity() / kRecordFixedSize;
    for (; most > 0 && recvQueue.Count() != 0; --most) {
        // The room last seen is used up (it only grows meanwhile, as the
        // owner dispatches; send-failure notices aside, which may pass the
        // caps by those raised during one chunk), or the chunk is full:
        // the chunk is handed over and the caps are looked at again.
        if (receiveRoomPackets == 0 || receiveRoomBytes == 0 ||
            chunk.size == chunk.packets.size()) {
            if (HandOverReceived(chunk, true)) {
                events.capReached = !incomingCapped;
                incomingCapped = true;
                return;
            }
        }
        PacketPtr packet = supply.Next(recvQueue.Count());
        if (!recvQueue.ReadPacket(*packet)) {
            // The count said a record was there: what lay there did not
            // decode, and the queue was reset.
            core.counters.corruptRecords.Add();
            events.reset = true;
            return;
        }
        core.counters.recordsRead.Add();
        // Notices are made only by this manager itself; one that arrives
        // through the queue is another process's forgery.
        if (packet->kind == SharePacket::kKindSendFailNotice ||
            packet->kind == SharePacket::kKindUndeliveredNotice) {
            core.counters.corruptRecords.Add();
            continue;
        }
        // Before the packet is handed over: the owner thread may dispatch
        // and release it as soon as incomingLock is left. (Not after, from
        // a copy of the names: two strings built per packet.)
        if (!peerNoted || packet->srcManager != notedPeerManager ||
            packet->sessionName != notedPeerSession) {
            core.AddPeer(packet->srcManager, packet->sessionName, PeerList::Source::kReceived);
            notedPeerManager = packet->srcManager;
            notedPeerSession = packet->sessionName;
            peerNoted = true;
        }
        const size_t footprint = Footprint(*packet);
        --receiveRoomPackets;
        receiveRoomBytes -= std::min(receiveRoomBytes, footprint);
        chunk.bytes += footprint;
        chunk.packets[chunk.size++] = std::move(packet);
    }
}

void IncomingSide::ReportDrain(const DrainEvents& events) {
    if (events.reset)
        platform::Log(platform::kLogError, platform::kEventQueueReset,
                      "manager '%s': a record in this manager's queue did not decode (another "
                      "process wrote it); the queue was reset and what it held is lost",
                      core.name.c_str());
    if (events.capReached)
        platform::Log(platform::kLogWarning, platform::kEventCapReached,
                      "manager '%s': %lu packets wait for the owner thread (the incoming cap); "
                      "records stay in the queue, whose senders drop when it is full, until "
                      "the owner thread dispatches",
                      core.name.c_str(),
                      static_cast<unsigned long>(incomingQueued.load(std::memory_order_relaxed)));
}

void IncomingSide::QueueSendFailNotice(const std::string& sessionName,
                                       const std::string& goneManager) {
    PacketPtr notice = SharePacket::Make();
    notice->kind = SharePacket::kKindSendFailNotice;
    notice->destManager = goneManager;
    notice->sessionName = sessionName;
    QueueNotice(std::move(notice));
}

void IncomingSide::QueueNotice(PacketPtr notice) {
    {
        Locked lock(incomingLock);
        // Notices wait for the owner thread like received packets and share
        // their cap; past it one is dropped (released) rather than the
        // process exhausted.
        if (IncomingFull()) {
            core.counters.droppedAtIncomingCap.Add();
            return;
        }
        core.counters.noticesRaised.Add();
        const size_t footprint = Footprint(*notice);
        incomingSpare.Append(incoming, std::move(notice));
        incomingBytes += footprint;
        incomingQueued.store(incoming.size(), std::memory_order_seq_cst);
    }
    wakeup.Wake();
}

void IncomingSide::QueueUndeliveredNotice(const SharePacket& packet,
                                          DestStatsTable::Outcome reason) {
    try {
        PacketPtr notice = SharePacket::Make();
        notice->kind = SharePacket::kKindUndeliveredNotice;
        notice->destManager = packet.destManager;
        notice->sessionName = packet.sessionName;
        notice->msgType = packet.msgType;
        notice->undeliveredReason = static_cast<int32_t>(reason);
        QueueNotice(std::move(notice));
    } catch (const std::bad_alloc&) {
        // Told to nobody, as a notice past the cap.
        Locked lock(incomingLock);
        core.counters.droppedAtIncomingCap.Add();
    }
}

void IncomingSide::TrimSpare() {
    Locked lock(incomingLock);
    incomingSpare.Trim();
}

void IncomingSide::Clear() {
    {
        // The packets are released when the list taken goes, outside the
        // lock.
        std::list<PacketPtr> taken;
        {
            Locked lock(incomingLock);
            taken.swap(incoming);
            incomingBytes = 0;
            incomingQueued.store(0, std::memory_order_relaxed);
        }
        core.counters.discardedIncoming.AddShared(taken.size());
    }
    Locked lock(incomingLock);
    incomingSpare.Clear();
}

IncomingSide::Turn IncomingSide::ReceiveTurn(const WorkerThread& worker) {
    const uint64_t start = SpinBudget::NowNs();
    const NamedSemaphore& semaphore = recvQueue.WakeSemaphore();
    WaitResult result = WaitResult::kTimedOut;
    bool caught = false;
    // Writers, in any process, release the semaphore after each batch; the
    // spin watches the ring's count instead and leaves their units pending,
    // so each turn first takes one such unit. Only where taking one costs no
    // system call (a futex word; on Windows every try is a server call).
    if (platform::Semaphore::kTryWaitMakesNoCall) {
        result = semaphore.Wait(0);
        caught = result == WaitResult::kSignalled;
        if (result == WaitResult::kTimedOut && !drainThrottled && recvSpin.Spin([this, &worker] {
                return recvQueue.HasRecords() || worker.StopRequested();
            })) {
            result = WaitResult::kSignalled;
            caught = true;
        }
    }
    if (result == WaitResult::kTimedOut) result = semaphore.Wait(kReceiveWaitMs);
    if (result == WaitResult::kSignalled) {
        recvSpin.NoteArrival(start, caught);
    } else {
        recvSpin.NoteIdle();
    }
    // A drain that could not get its queue's mutex in time is tried again on
    // the next turn, even without a wake-up.
    const bool due =
        result == WaitResult::kSignalled || (result == WaitResult::kTimedOut && receiveRetry);
    const bool drained = due && Completed([this] { ReceiveIncoming(); });
    return {result, drained};
}

void IncomingSide::TakeForDispatch(std::list<PacketPtr>& batch, std::list<PacketPtr>& spentNodes) {
    {
        Locked lock(incomingLock);
        // The nodes of the packets the last drains handed over go back to
        // the reserve in the same hold.
        incomingSpare.Keep(spentNodes);
        // Behind what an outer drain (this drain's caller, through a handler)
        // has still to hand over: one list, taken from the front by whichever
        // drain runs, keeps the order in which the packets arrived.
        // They still wait for the owner thread, and still count against the
        // caps until each is handed over.
        dispatchPendingPackets.store(
            dispatchPendingPackets.load(std::memory_order_relaxed) + incoming.size(),
            std::memory_order_relaxed);
        dispatchPendingBytes.store(
            dispatchPendingBytes.load(std::memory_order_relaxed) + incomingBytes,
            std::memory_order_relaxed);
        batch.splice(batch.end(), incoming);
        incomingBytes = 0;
        incomingQueued.store(0, std::memory_order_relaxed);
    }
    // The receive drain left records in the ring at the caps: woken as soon
    // as the handing over that follows (or an earlier one) made room.
    if (receiveThrottledSeen.load(std::memory_order_relaxed)) ResumeReceiveIfRoom();
}

void IncomingSide::ForgetTaken() {
    dispatchPendingPackets.store(0, std::memory_order_relaxed);
    dispatchPendingBytes.store(0, std::memory_order_relaxed);
}

void IncomingSide::KeepNodes(std::list<PacketPtr>& spentNodes) {
    Locked lock(incomingLock);
    incomingSpare.Keep(spentNodes);
}

size_t IncomingSide::QueuedCount() {
    Locked lock(incomingLock);
    return incoming.size();
}

}  // namespace sessionlink
