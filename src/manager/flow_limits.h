#pragma once

#include <cstddef>
#include <cstdint>

namespace sessionlink {

// What a manager holds on behalf of other processes, and how long it waits for
// them, is bounded: a slow owner thread or a stalled or hostile peer costs a
// bounded amount of memory and time, never all of it. The defaults leave
// normal traffic untouched: a receive ring holds about half a megabyte, so the
// incoming cap lets dozens of ring-fulls wait for a merely slow owner thread.
struct FlowLimits {
    // Packets waiting for the owner thread to dispatch them. At either cap
    // the receive drain leaves records in the ring (senders then find it full
    // and drop, as for any full ring) and send-failure notices are dropped;
    // draining resumes as soon as the owner thread dispatches.
    static constexpr size_t kIncomingBytes = 16u << 20;
    static constexpr size_t kIncomingPackets = 32768;
    // Packets posted and not yet taken by the send worker. At either cap
    // SessionPostPacket returns false and the packet is not queued.
    static constexpr size_t kOutgoingBytes = 16u << 20;
    static constexpr size_t kOutgoingPackets = 32768;
    // After a wait for a destination's queue mutex timed out, packets to that
    // destination only try the mutex, without waiting, for this long: a hung
    // destination costs the others one time-out (SharePacketQueue::
    // kLockWaitMs) per period, not one per packet.
    static constexpr uint64_t kStallRetryMs = 2000;
    // Consecutive packets of a send batch for one destination written under
    // one hold of its queue mutex and announced by one release of its
    // semaphore, at most: its receive drain waits for the mutex meanwhile.
    static constexpr size_t kMostPerRun = 256;
};

}  // namespace sessionlink
