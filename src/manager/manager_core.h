#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "manager/locked.h"
#include "manager/manager_counters.h"
#include "manager/peer_list.h"
#include "platform/thread_annotations.h"

namespace sessionlink {

// What every part of one manager shares: its name and whether it runs, the
// counts of what became of its packets, and the peers it exchanged packets
// with. The manager owns it; its outgoing side, incoming side and owner
// dispatch each hold a reference.
struct ManagerCore {
    // Acquire pairs with Start's release: whoever sees the manager started
    // also sees its name.
    bool Started() const { return started.load(std::memory_order_acquire); }

    // Both take peerLock, the innermost lock but incomingLock.
    void AddPeer(const std::string& peerManager, const std::string& sessionName,
                 PeerList::Source source) SL_EXCLUDES(peerLock) {
        Locked lock(peerLock);
        peers.Add(peerManager, sessionName, source);
    }
    void RemovePeer(const std::string& peerManager, const std::string& sessionName)
        SL_EXCLUDES(peerLock) {
        Locked lock(peerLock);
        peers.Remove(peerManager, sessionName);
    }

    // Written by Start under its stateLock before `started` is set; read by
    // any thread that sees the manager started.
    std::string name;
    std::atomic<bool> started{false};
    // What became of the packets (see ManagerCounters).
    ManagerCounters counters;
    // Probes of a destination's liveness that could not look (the delivery
    // then dropped its packet, the sweep kept its pair); any thread.
    std::atomic<uint64_t> livenessUnknown{0};
    ManagerLock peerLock;
    PeerList peers SL_GUARDED_BY(peerLock);
};

}  // namespace sessionlink
