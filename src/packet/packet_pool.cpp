#include "packet/packet_pool.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "packet/share_packet.h"
#include "platform/cpu_relax.h"
#include "platform/memory_poison.h"

namespace sessionlink {

namespace {

// What a kept packet holds beyond itself: the storage of its names and body.
size_t StorageOf(const SharePacket& packet) {
    return packet.destManager.capacity() + packet.srcManager.capacity() +
           packet.sessionName.capacity() + packet.body.Capacity();
}

// Kept packets (a stack: the most recently given is taken first, its memory
// the warmest), the storage they hold, and the fewest held since the last
// Trim. Constant-initialised and trivially destructible, see the header.
struct State {
    std::atomic<bool> locked{false};
    uint32_t users = 0;
    size_t count = 0;
    size_t lowWater = 0;
    size_t bytes = 0;
    SharePacket* packets[PacketPool::kMostPackets] = {};
    size_t storage[PacketPool::kMostPackets] = {};
};
constinit State state;

class Held {
  public:
    Held() {
        for (uint32_t turn = 1; state.locked.exchange(true, std::memory_order_acquire); ++turn) {
            // A holder that was preempted: let it run.
            if (turn % 64 == 0)
                std::this_thread::yield();
            else
                platform::CpuRelax();
        }
    }
    ~Held() { state.locked.store(false, std::memory_order_release); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
};

// Deletes packets taken out of the pool, after its lock is left.
void DeleteAll(SharePacket* const* packets, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        platform::UnpoisonKept(packets[i], sizeof(SharePacket));
        delete packets[i];
    }
}

}  // namespace

SharePacket* PacketPool::Take() {
    Held held;
    if (state.count == 0) return nullptr;
    --state.count;
    state.lowWater = std::min(state.lowWater, state.count);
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

void PacketPool::Trim() {
    SharePacket* unused[kMostPackets];
    size_t n = 0;
    {
        Held held;
        // The bottom of the stack: the packets that waited longest.
        n = state.lowWater;
        for (size_t i = 0; i < n; ++i) {
            unused[i] = state.packets[i];
            state.bytes -= state.storage[i];
        }
        std::copy(state.packets + n, state.packets + state.count, state.packets);
        std::copy(state.storage + n, state.storage + state.count, state.storage);
        state.count -= n;
        state.lowWater = state.count;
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
        state.lowWater = 0;
        state.bytes = 0;
    }
    DeleteAll(kept, n);
}

size_t PacketPool::Kept() {
    Held held;
    return state.count;
}

}  // namespace sessionlink
