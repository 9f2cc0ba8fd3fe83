#include "packet/recycling/packet_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "packet/recycling/unused_mark.h"
#include "packet/share_packet.h"
#include "platform/cpu_relax.h"
#include "platform/fork_guard.h"
#include "platform/memory_poison.h"
#include "platform/thread_annotations.h"

namespace sessionlink {

namespace {

// What a kept packet holds beyond itself: the storage of its names and body.
size_t StorageOf(const SharePacket& packet) {
    return packet.destManager.capacity() + packet.srcManager.capacity() +
           packet.sessionName.capacity() + packet.body.Capacity();
}

// Kept packets (a stack: the most recently given is taken first, its memory
// the warmest, and those at the bottom lay unused longest), the storage they
// hold, and how many of them went unused (see UnusedMark).
// Constant-initialised and trivially destructible, see the
// header.
struct State {
    // The pool's spin lock (see Lock); a capability only to the analysis,
    // the flag is the lock.
    struct SL_CAPABILITY("mutex") Flag {
        std::atomic<bool> locked{false};
    } lock;
    uint32_t users SL_GUARDED_BY(lock) = 0;
    size_t count SL_GUARDED_BY(lock) = 0;
    UnusedMark unused SL_GUARDED_BY(lock);
    uint64_t trimmedNs SL_GUARDED_BY(lock) = 0;  // the last Trim that ended a period
    size_t bytes SL_GUARDED_BY(lock) = 0;
    SharePacket* packets[PacketPool::kMostPackets] SL_GUARDED_BY(lock) = {};
    size_t storage[PacketPool::kMostPackets] SL_GUARDED_BY(lock) = {};
};
constinit State state;

// Waiters read the flag and try to take it only when it looks free, so they
// do not fight over its cache line (or a checker's record of it) while the
// holder goes to release it. A holder that is not running (preempted on a
// machine with more busy threads than processors) is let run: first by
// yielding, then by sleeping a little, so a crowd of waiters can never keep
// it off the processor for long.
void Lock() SL_ACQUIRE(state.lock) SL_NO_THREAD_SAFETY_ANALYSIS {
    for (uint32_t turn = 1;; ++turn) {
        if (!state.lock.locked.load(std::memory_order_relaxed) &&
            !state.lock.locked.exchange(true, std::memory_order_acquire))
            return;
        if (turn < 64)
            platform::CpuRelax();
        else if (turn < 128)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

void Unlock() SL_RELEASE(state.lock) SL_NO_THREAD_SAFETY_ANALYSIS {
    state.lock.locked.store(false, std::memory_order_release);
}

class SL_SCOPED_CAPABILITY Held {
  public:
    Held() SL_ACQUIRE(state.lock) { Lock(); }
    ~Held() SL_RELEASE() { Unlock(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
};

// A trim ends a period of the pool's UnusedMark at most this often.
constexpr uint64_t kTrimPeriodNs = 900'000'000;

uint64_t NowNs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Deletes packets taken out of the pool, after its lock is left.
void DeleteAll(SharePacket* const* packets, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        platform::UnpoisonKept(packets[i], sizeof(SharePacket));
        delete packets[i];
    }
}

// Held across fork(), so that the child's copy is whole. No manager runs in
// a child (the parent's workers are not copied into it): it starts with no
// user, and so, like any process without a running manager, keeps nothing.
// The kept packets are valid copies of the parent's and are freed here.
void ResetInChild() SL_RELEASE(state.lock) {
    SharePacket* const* kept = state.packets;
    const size_t n = state.count;
    state.users = 0;
    state.count = 0;
    state.bytes = 0;
    state.unused.Emptied();
    Unlock();
    // Still the child's only thread: nothing can give to the pool meanwhile.
    DeleteAll(kept, n);
}

[[maybe_unused]] const bool forkHandlersSet =
    platform::AtFork(platform::ForkOrder::kPacketPool, &Lock, &Unlock, &ResetInChild);

}  // namespace

SharePacket* PacketPool::Take() {
    Held held;
    if (state.count == 0) return nullptr;
    --state.count;
    state.unused.Took(state.count);
    state.bytes -= state.storage[state.count];
    SharePacket* packet = state.packets[state.count];
    platform::UnpoisonKept(packet, sizeof(SharePacket));
    return packet;
}

bool PacketPool::Give(SharePacket* packet) {
    packet->Empty(kLargestBody);
    const size_t storage = StorageOf(*packet);
    Held held;
    if (state.users == 0 || state.count == kMostPackets || storage > kMostBytes - state.bytes)
        return false;
    // Before it can be taken: the taker unpoisons it under this lock.
    platform::PoisonKept(packet, sizeof(SharePacket));
    state.packets[state.count] = packet;
    state.storage[state.count] = storage;
    ++state.count;
    state.bytes += storage;
    return true;
}

size_t PacketPool::TakeSome(SharePacket** out, size_t most) {
    Held held;
    size_t n = 0;
    for (; n < most && state.count != 0; ++n) {
        --state.count;
        state.bytes -= state.storage[state.count];
        out[n] = state.packets[state.count];
        platform::UnpoisonKept(out[n], sizeof(SharePacket));
    }
    state.unused.Took(state.count);
    return n;
}

void PacketPool::GiveAll(SharePacket* const* packets, size_t n) {
    constexpr size_t kMostAtOnce = 64;
    size_t storage[kMostAtOnce];
    SharePacket* unkept[kMostAtOnce];
    size_t unkeptCount = 0;
    for (size_t done = 0; done < n;) {
        const size_t step = std::min(n - done, kMostAtOnce);
        for (size_t i = 0; i < step; ++i) {
            packets[done + i]->Empty(kLargestBody);
            storage[i] = StorageOf(*packets[done + i]);
        }
        {
            Held held;
            for (size_t i = 0; i < step; ++i) {
                SharePacket* packet = packets[done + i];
                if (state.users == 0 || state.count == kMostPackets ||
                    storage[i] > kMostBytes - state.bytes) {
                    unkept[unkeptCount++] = packet;
                    continue;
                }
                platform::PoisonKept(packet, sizeof(SharePacket));
                state.packets[state.count] = packet;
                state.storage[state.count] = storage[i];
                ++state.count;
                state.bytes += storage[i];
            }
        }
        for (size_t i = 0; i < unkeptCount; ++i) delete unkept[i];
        unkeptCount = 0;
        done += step;
    }
}

void PacketPool::Trim() {
    TrimAt(NowNs());
}

void PacketPool::TrimAt(uint64_t now) {
    SharePacket* unused[kMostPackets];
    size_t n = 0;
    {
        Held held;
        // A period lasts about a second, however many managers call.
        if (now - state.trimmedNs < kTrimPeriodNs) return;
        state.trimmedNs = now;
        // The bottom of the stack is what lay unused longest.
        n = state.unused.EndPeriod(state.count);
        size_t freed = 0;
        for (size_t i = 0; i < n; ++i) freed += state.storage[i];
        std::copy(state.packets, state.packets + n, unused);
        std::copy(state.packets + n, state.packets + state.count, state.packets);
        std::copy(state.storage + n, state.storage + state.count, state.storage);
        state.count -= n;
        state.bytes -= freed;
    }
    DeleteAll(unused, n);
}

void PacketPool::AddUser() {
    Held held;
    ++state.users;
}

void PacketPool::RemoveUser() {
    SharePacket* kept[kMostPackets];
    size_t n = 0;
    {
        Held held;
        if (state.users > 0) --state.users;
        if (state.users != 0) return;
        n = state.count;
        std::copy(state.packets, state.packets + n, kept);
        state.count = 0;
        state.unused.Emptied();
        state.bytes = 0;
    }
    DeleteAll(kept, n);
}

size_t PacketPool::Kept() {
    Held held;
    return state.count;
}

}  // namespace sessionlink
