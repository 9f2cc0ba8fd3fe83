// The limits of a hand-off: a single-producer single-consumer byte ring per
// direction in shared memory (a memfd the driver makes and both processes
// inherit). In the futex row the reader never spins: with nothing to read
// it marks itself asleep and sleeps on a futex; the writer makes the wake
// system call only when it finds that mark (the limit of a sleeping
// hand-off). In the spin row the reader only ever watches the ring (the
// limit of one that never sleeps: what is left is the machine's own, the
// cache lines' trip between cores and whatever stops a running thread). A
// full ring puts the writer to sleep the same way, woken by the reader. Each
// message is a 32-bit length and its bytes, padded to 8, and may wrap
// around the ring's end.
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "channel.h"
#include "clock.h"
#include "message.h"
#include "transports.h"

namespace peerbench {
namespace {

constexpr size_t kRingData = 1 << 20;  // bytes of ring per direction, a power of two

struct RingHeader {
    alignas(64) std::atomic<uint64_t> head;  // bytes ever written; the writer's
    alignas(64) std::atomic<uint64_t> tail;  // bytes ever read; the reader's
    alignas(64) std::atomic<uint32_t> readerAsleep;
    alignas(64) std::atomic<uint32_t> writerAsleep;
};
static_assert(std::atomic<uint64_t>::is_always_lock_free);
constexpr size_t kRingStride = 4096 + kRingData;  // header page, then data
constexpr size_t kMemfdBytes = 2 * kRingStride;

void FutexWait(std::atomic<uint32_t>* word, uint32_t expected, int timeoutMs) {
    timespec t{timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, expected, &t, nullptr, 0);
}
void FutexWake(std::atomic<uint32_t>* word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

// Sleeps on *asleep until ready() holds or the time is up; the Dekker pair
// (mark, fence, check here; publish, fence, read the mark in the waker)
// means a wake is never lost.
template <typename Ready>
bool SleepUntil(std::atomic<uint32_t>* asleep, Ready ready, long long endMs) {
    while (!ready()) {
        long long left = endMs - NowMs();
        if (left <= 0) return false;
        asleep->store(1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (ready()) {
            asleep->store(0, std::memory_order_relaxed);
            return true;
        }
        FutexWait(asleep, 1, static_cast<int>(std::min(left, 1000LL)));
    }
    return true;
}

// Watches until ready() holds or the time is up, never sleeping.
template <typename Ready>
bool SpinUntil(Ready ready, long long endMs) {
    for (uint32_t turn = 1; !ready(); ++turn) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        if (turn % 1024 == 0 && NowMs() >= endMs) return ready();
    }
    return true;
}

void WakeIfAsleep(std::atomic<uint32_t>* asleep) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (asleep->load(std::memory_order_relaxed) != 0 && asleep->exchange(0) != 0) FutexWake(asleep);
}

class FutexRingChannel final : public Channel {
  public:
    FutexRingChannel(uint8_t* base, uint8_t* out, uint8_t* in, bool spin)
        : spin_(spin),
          base_(base),
          out_(Header(out)),
          outData_(out + 4096),
          in_(Header(in)),
          inData_(in + 4096),
          scratch_(kMaxMessage) {}
    ~FutexRingChannel() override { munmap(base_, kMemfdBytes); }

    bool Send(const uint8_t* data, size_t size) override {
        uint64_t need = Padded(size);
        uint64_t h = out_->head.load(std::memory_order_relaxed);
        auto room = [&] {
            return kRingData - (h - out_->tail.load(std::memory_order_acquire)) >= need;
        };
        if (!room() && !SleepUntil(&out_->writerAsleep, room, NowMs() + 5000)) return false;
        uint32_t len = static_cast<uint32_t>(size);
        CopyIn(outData_, h, &len, sizeof len);
        CopyIn(outData_, h + sizeof len, data, size);
        out_->head.store(h + need, std::memory_order_release);
        WakeIfAsleep(&out_->readerAsleep);
        return true;
    }

    int Receive(Sink& sink, int timeoutMs) override {
        uint64_t t = in_->tail.load(std::memory_order_relaxed);
        auto ready = [&] { return in_->head.load(std::memory_order_acquire) != t; };
        const long long end = NowMs() + timeoutMs;
        if (!ready() &&
            !(spin_ ? SpinUntil(ready, end) : SleepUntil(&in_->readerAsleep, ready, end)))
            return 0;
        uint64_t h = in_->head.load(std::memory_order_acquire);
        int n = 0;
        while (t != h) {
            uint32_t len;
            CopyOut(&len, inData_, t, sizeof len);
            if (len > kMaxMessage || Padded(len) > h - t) return -1;
            size_t at = (t + sizeof len) & (kRingData - 1);
            if (at + len <= kRingData) {
                sink.OnMessage(inData_ + at, len);
            } else {
                CopyOut(scratch_.data(), inData_, t + sizeof len, len);
                sink.OnMessage(scratch_.data(), len);
            }
            t += Padded(len);
            in_->tail.store(t, std::memory_order_release);
            WakeIfAsleep(&in_->writerAsleep);
            ++n;
        }
        return n;
    }

    size_t Window(size_t) const override { return 0; }
    size_t MaxMessage() const override { return kMaxMessage; }
    std::string Note() const override {
        return spin_ ? "1 MiB ring per direction; the reader watches it without ever sleeping; "
                       "blocks when full"
                     : "1 MiB ring per direction; the reader sleeps on a futex, the writer wakes "
                       "it only when it sleeps; blocks when full";
    }

  private:
    static RingHeader* Header(uint8_t* p) { return reinterpret_cast<RingHeader*>(p); }
    static uint64_t Padded(size_t size) { return (4 + size + 7) & ~uint64_t{7}; }
    static void CopyIn(uint8_t* ring, uint64_t pos, const void* src, size_t n) {
        size_t at = pos & (kRingData - 1), first = std::min(n, kRingData - at);
        std::memcpy(ring + at, src, first);
        std::memcpy(ring, static_cast<const uint8_t*>(src) + first, n - first);
    }
    static void CopyOut(void* dst, const uint8_t* ring, uint64_t pos, size_t n) {
        size_t at = pos & (kRingData - 1), first = std::min(n, kRingData - at);
        std::memcpy(dst, ring + at, first);
        std::memcpy(static_cast<uint8_t*>(dst) + first, ring, n - first);
    }

    bool spin_;
    uint8_t* base_;
    RingHeader* out_;
    uint8_t* outData_;
    RingHeader* in_;
    uint8_t* inData_;
    std::vector<uint8_t> scratch_;
};

}  // namespace

bool MakeFutexRings(Rendezvous& r, std::string* error) {
    int fd = memfd_create("peerbench-rings", 0);
    if (fd < 0 || ftruncate(fd, kMemfdBytes) != 0) {
        *error = std::string("memfd: ") + std::strerror(errno);
        if (fd >= 0) close(fd);
        return false;
    }
    // A fresh memfd reads as zeros: both rings empty, nobody asleep.
    r.fdA = fd;
    return true;
}

std::unique_ptr<Channel> OpenFutexRing(Role role, const Rendezvous& r, bool spin,
                                       std::string* error) {
    void* p = mmap(nullptr, kMemfdBytes, PROT_READ | PROT_WRITE, MAP_SHARED, r.fdA, 0);
    close(r.fdA);
    if (p == MAP_FAILED) {
        *error = std::string("mmap: ") + std::strerror(errno);
        return nullptr;
    }
    auto* base = static_cast<uint8_t*>(p);
    uint8_t* ab = base;
    uint8_t* ba = base + kRingStride;
    return role == Role::A ? std::make_unique<FutexRingChannel>(base, ab, ba, spin)
                           : std::make_unique<FutexRingChannel>(base, ba, ab, spin);
}

}  // namespace peerbench
