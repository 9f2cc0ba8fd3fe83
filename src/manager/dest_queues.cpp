#include "manager/dest_queues.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include "manager/dest_liveness.h"
#include "manager/flow_limits.h"
#include "manager/incoming_side.h"
#include "manager/packet_lists.h"
#include "object_holders/named_mutex.h"
#include "packet/packet_codec.h"
#include "platform/event_log.h"
#include "queue/queue_names.h"

namespace sessionlink {

namespace {

void SettleAll(DestQueues::Delivery* outcomes, size_t count, DestQueues::Delivery outcome) {
    for (size_t i = 0; i < count; ++i) outcomes[i] = outcome;
}

}  // namespace

size_t DestQueues::DeliverRun(BatchIt first, BatchIt last, Delivery* outcomes) {
    const std::string& dest = (*first)->destManager;
    const size_t count = static_cast<size_t>(std::distance(first, last));
    // Held for the whole delivery, so the lookup, the probe and the write are
    // one step with respect to SweepPeers and Clear. It also guards the name
    // buffers.
    Locked lock(queueLock);
    const std::string& queueName = deliverQueueName.assign(dest).append(kRecvQueueSuffix);
    auto cached = destQueues.find(queueName);
    const platform::Liveness liveness = ProbeDest(dest, deliverProbeName);
    if (liveness == platform::Liveness::kCannotTell) {
        // The probe could not look (no descriptor, no memory): the
        // destination may well be alive, so it is not declared gone. The
        // packets are dropped, as for a lock time-out; the next ones ask again.
        core.livenessUnknown.fetch_add(count, std::memory_order_relaxed);
        SettleAll(outcomes, count, Delivery::kCannotTell);
        return count;
    }
    if (liveness == platform::Liveness::kGone) {
        const bool known = cached != destQueues.end();
        if (known) {
            cached->second->Close();
            Forget(cached);
        }
        return SettleGone(queueName, first, last, known, outcomes);
    }
    NotePeers(dest, first, last);
    // A destination that keeps its queue mutex (hung, frozen, hostile) may be
    // alive, so it is not declared gone: its packets are dropped as for a full
    // ring, and it is not waited for again until the retry period has passed.
    const uint32_t wait = LockWaitFor(queueName);
    SharePacketQueue* queue = cached != destQueues.end()
                                  ? cached->second.get()
                                  : OpenForRun(queueName, wait, count, outcomes);
    if (queue == nullptr) return count;  // dropped; retried next packet
    // Outlives the lock below: a ring its owner closed is let go once the
    // mutex is (the handle stays until then).
    std::unique_ptr<SharePacketQueue> closedRing;
    // A holder that dies abandons the mutex, which counts as taken. Without
    // the lock (a time-out, or a wait that failed outright) nothing is
    // written.
    MutexLock write(queue->QueueMutex(), wait);
    if (!write.Held()) {
        LockFailed(queueName, wait, count, outcomes);
        return count;
    }
    if (queue->RingClosed()) {
        // Its owner ended between the probe and the lock, and gave the ring
        // up: the destination is gone, and holding its ring would keep the
        // name from the manager that starts next under it.
        auto held = destQueues.find(queueName);
        closedRing = Forget(held);
        return SettleGone(queueName, first, last, true, outcomes);
    }
    stalledDests.erase(queueName);
    return WriteRun(*queue, first, last, outcomes);
}

void DestQueues::NotePeers(const std::string& dest, BatchIt first, BatchIt last) {
    const std::string* added = nullptr;
    for (BatchIt it = first; it != last; ++it) {
        // A run mostly repeats one session: its pair is looked up once.
        if (added != nullptr && *added == (*it)->sessionName) continue;
        core.AddPeer(dest, (*it)->sessionName, PeerList::Source::kDelivery);
        added = &(*it)->sessionName;
    }
}

size_t DestQueues::SettleGone(const std::string& queueName, BatchIt first, BatchIt last, bool known,
                              Delivery* outcomes) {
    const std::string& dest = (*first)->destManager;
    stalledDests.erase(queueName);
    size_t i = 0;
    for (BatchIt it = first; it != last; ++it, ++i) {
        outcomes[i] = i == 0 && known ? Delivery::kGoneDeclared : Delivery::kGone;
        try {
            core.RemovePeer(dest, (*it)->sessionName);
            incoming.QueueSendFailNotice((*it)->sessionName, dest);
        } catch (...) {
            // Out of memory: that packet's notice only is lost.
        }
    }
    return i;
}

SharePacketQueue* DestQueues::OpenForRun(const std::string& queueName, uint32_t wait, size_t count,
                                         Delivery* outcomes) {
    auto opened = std::make_unique<SharePacketQueue>();
    if (!opened->Open(queueName.c_str(), wait)) {
        if (opened->LockTimedOut())
            LockFailed(queueName, wait, count, outcomes);
        else
            SettleAll(outcomes, count, Delivery::kOther);
        return nullptr;
    }
    SharePacketQueue* queue = opened.get();
    destQueues.emplace(queueName, std::move(opened));
    return queue;
}

void DestQueues::LockFailed(const std::string& queueName, uint32_t wait, size_t count,
                            Delivery* outcomes) {
    // Of a run that waited in vain, the first packet counts the time-out and
    // the others the busy lock, as when each tried after the first.
    if (wait != 0) NoteStall(queueName);
    SettleAll(outcomes, count, Delivery::kLockBusy);
    if (wait != 0) outcomes[0] = Delivery::kLockWaitTimedOut;
}

size_t DestQueues::WriteRun(SharePacketQueue& queue, BatchIt first, BatchIt last,
                            Delivery* outcomes) {
    // The run ends at the first record the ring has no room for: the mutex
    // is let go, so that the receiver may drain before the next record tries,
    // as it could between records delivered alone. That record is dropped
    // when it was the run's first (it had its own try), else it starts the
    // next run. Nothing here throws, so the release below follows every
    // record written.
    bool wrote = false;
    size_t settled = static_cast<size_t>(std::distance(first, last));
    size_t i = 0;
    for (BatchIt it = first; it != last; ++it, ++i) {
        const SharePacket& packet = **it;
        if (queue.WriteRecord(packet) != 0) {
            outcomes[i] = Delivery::kWritten;
            wrote = true;
        } else if (!FitsRecordLimits(packet) || RecordLength(packet) > queue.DataCapacity()) {
            // No ring of this size holds it even empty (or a field its reader
            // refuses): too large.
            outcomes[i] = queue.DataCapacity() == 0 ? Delivery::kOther : Delivery::kTooLarge;
        } else {
            if (i == 0) outcomes[i] = Delivery::kRingFull;
            settled = i == 0 ? 1 : i;
            break;
        }
    }
    if (wrote) queue.Announce();
    return settled;
}

uint32_t DestQueues::LockWaitFor(const std::string& queueName) {
    auto stall = stalledDests.find(queueName);
    if (stall == stalledDests.end()) return SharePacketQueue::kLockWaitMs;
    return NowMs() - stall->second < FlowLimits::kStallRetryMs ? 0 : SharePacketQueue::kLockWaitMs;
}

void DestQueues::NoteStall(const std::string& queueName) {
    const uint64_t now = NowMs();
    for (auto it = stalledDests.begin(); it != stalledDests.end();) {
        it = now - it->second >= FlowLimits::kStallRetryMs ? stalledDests.erase(it) : ++it;
    }
    stalledDests[queueName] = now;
}

bool DestQueues::WriteAtOnce(const RecordView& record) {
    // Every step only tries: a lock another thread holds, a queue not yet
    // opened (the worker opens it), a destination stalled, gone or unknown,
    // a full ring or a record too large leave the packet to the worker,
    // which decides what becomes of it as it does for every packet.
    if (!queueLock.TryEnter()) return false;
    Locked held(queueLock, kAdoptLock);
    const std::string& queueName =
        deliverQueueName.assign(record.destManager).append(kRecvQueueSuffix);
    auto cached = destQueues.find(queueName);
    if (cached == destQueues.end() || (!stalledDests.empty() && stalledDests.count(queueName) != 0))
        return false;
    // The probe's name is the destination's, as the worker's probe builds it.
    deliverDestName.assign(record.destManager);
    if (ProbeDest(deliverDestName, deliverProbeName) != platform::Liveness::kAlive) return false;
    // Whatever may allocate (and so throw) comes before the write: once the
    // record is in the ring, nothing may report the post as failed.
    deliverSessionName.assign(record.sessionName);
    core.AddPeer(deliverDestName, deliverSessionName, PeerList::Source::kDelivery);
    SharePacketQueue& queue = *cached->second;
    MutexLock write(queue.QueueMutex(), 0);
    if (!write.Held() || queue.WriteRecord(record) == 0) return false;
    queue.Announce();
    destStats.Add(record.destManager, DestStatsTable::kWritten, 1, NowMs());
    return true;
}

DestQueues::PostTry DestQueues::TryWrite(const RecordView& record) {
    if (!queueLock.TryEnter()) return PostTry::kBehind;
    Locked held(queueLock, kAdoptLock);
    return WriteUnderQueueLock(record);
}

DestQueues::PostTry DestQueues::WriteUnderQueueLock(const RecordView& record) {
    // The scratch names are queueLock's, as in DeliverRun. The probe runs at
    // every try, as the straight write at post does; what is kept from one
    // waiting post to the next is the way to its answer (waitLook) and the
    // queue, both dropped when the destination changes.
    if (waitDest != record.destManager) {
        waitDest.assign(record.destManager);
        waitQueue = nullptr;
        waitLook.kept.reset();
    }
    const platform::Liveness liveness = ProbeDest(waitDest, deliverProbeName, waitLook);
    if (liveness == platform::Liveness::kCannotTell) return PostTry::kCannotTell;
    if (liveness == platform::Liveness::kGone) {
        CloseQueue(QueueNameOf(record.destManager));
        stalledDests.erase(deliverQueueName);
        return PostTry::kGone;
    }
    PostTry refused = PostTry::kWritten;
    SharePacketQueue* queue = QueueForWaitingPost(record.destManager, &refused);
    if (queue == nullptr) return refused;
    // Whatever may allocate (and so throw) comes before the write.
    deliverSessionName.assign(record.sessionName);
    core.AddPeer(waitDest, deliverSessionName, PeerList::Source::kDelivery);
    // Let go of after the mutex below, should its owner have given it up.
    std::unique_ptr<SharePacketQueue> closedRing;
    MutexLock write(queue->QueueMutex(), 0);
    if (!write.Held()) return PostTry::kLockBusy;
    if (queue->RingClosed()) {
        // The run this queue was of has ended (since the probe, or before a
        // new run started under the name): the next try opens the name
        // again, and finds the new run or nobody.
        auto held = destQueues.find(QueueNameOf(record.destManager));
        closedRing = Forget(held);
        return PostTry::kBehind;
    }
    if (RecordLength(record) > queue->DataCapacity()) return PostTry::kTooLarge;
    if (queue->WriteRecord(record) == 0) return PostTry::kRingFull;
    queue->Announce();
    destStats.Add(record.destManager, DestStatsTable::kWritten, 1, NowMs());
    return PostTry::kWritten;
}

SharePacketQueue* DestQueues::QueueForWaitingPost(std::string_view dest, PostTry* refused) {
    // Consecutive waiting posts mostly go to one destination (waitDest): its
    // queue is remembered (Forget drops it with its entry), and no name is
    // built.
    if (waitQueue != nullptr) return waitQueue;
    const std::string& queueName = QueueNameOf(dest);
    auto cached = destQueues.find(queueName);
    if (cached == destQueues.end()) {
        auto opened = std::make_unique<SharePacketQueue>();
        if (!opened->Open(queueName.c_str(), 0)) {
            *refused = opened->LockTimedOut() ? PostTry::kLockBusy : PostTry::kGone;
            return nullptr;
        }
        cached = destQueues.emplace(queueName, std::move(opened)).first;
    }
    waitQueue = cached->second.get();
    return waitQueue;
}

const std::string& DestQueues::QueueNameOf(std::string_view dest) {
    return deliverQueueName.assign(dest).append(kRecvQueueSuffix);
}

void DestQueues::CloseQueue(const std::string& queueName) {
    auto cached = destQueues.find(queueName);
    if (cached == destQueues.end()) return;
    cached->second->Close();
    Forget(cached);
}

std::unique_ptr<SharePacketQueue> DestQueues::Forget(QueueMap::iterator entry) {
    std::unique_ptr<SharePacketQueue> queue = std::move(entry->second);
    if (waitQueue == queue.get()) waitQueue = nullptr;
    destQueues.erase(entry);
    return queue;
}

bool DestQueues::Fill(std::string_view dest, SharePacketQueue::Fill* fill) {
    // Not while the send worker holds the queues (a delivery may wait there
    // up to the lock wait).
    if (!queueLock.TryEnter()) return false;
    Locked held(queueLock, kAdoptLock);
    auto cached = destQueues.find(std::string(dest).append(kRecvQueueSuffix));
    if (cached == destQueues.end()) return false;
    *fill = cached->second->Snapshot();
    return true;
}

size_t DestQueues::Count() {
    Locked lock(queueLock);
    return destQueues.size();
}

void DestQueues::SweepPeers() {
    // Managers found gone, once each, reported when no lock is held.
    std::vector<std::string> goneNames;
    {
        // Queues of managers found gone are closed after peerLock is left:
        // Close waits for a queue's named mutex, which is never waited for
        // while peerLock is held.
        std::vector<std::unique_ptr<SharePacketQueue>> gone;
        Locked queues(queueLock);
        {
            Locked lock(core.peerLock);
            // Each pair is probed by itself, so a manager in several pairs
            // raises one notice for each of them. The list holds no pair with
            // an empty manager name.
            for (size_t i = 0; i < core.peers.Size();) {
                const Peer& peer = core.peers.At(i);
                const platform::Liveness liveness = ProbeDest(peer.managerName.c_str());
                // A probe that could not look keeps the pair for the next sweep.
                if (liveness != platform::Liveness::kGone) {
                    if (liveness == platform::Liveness::kCannotTell) {
                        core.livenessUnknown.fetch_add(1, std::memory_order_relaxed);
                    }
                    ++i;
                    continue;
                }
                auto cached = destQueues.find(RecvQueueBaseName(peer.managerName));
                if (cached != destQueues.end()) {
                    gone.push_back(Forget(cached));
                }
                if (std::find(goneNames.begin(), goneNames.end(), peer.managerName) ==
                    goneNames.end())
                    goneNames.push_back(peer.managerName);
                incoming.QueueSendFailNotice(peer.sessionName, peer.managerName);
                core.peers.EraseAt(i);
            }
        }
        for (auto& queue : gone) queue->Close();
    }
    for (const std::string& name : goneNames)
        platform::Log(platform::kLogInfo, platform::kEventDestGone,
                      "manager '%s': peer '%s' is gone; its sessions here were notified",
                      core.name.c_str(), name.c_str());
}

void DestQueues::Clear() {
    Locked lock(queueLock);
    for (auto& entry : destQueues) {
        if (entry.second) entry.second->Close();
    }
    destQueues.clear();
    waitQueue = nullptr;
    waitLook.kept.reset();
    stalledDests.clear();
}

}  // namespace sessionlink
