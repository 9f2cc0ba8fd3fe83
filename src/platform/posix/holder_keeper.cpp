#include "platform/posix/holder_keeper.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>

namespace sessionlink::platform::posix {

namespace {

// The kernel's robust-list ABI (linux/futex.h): a circular list of nodes
// whose futex word sits futex_offset bytes after the node.
struct RobustHead {
    robust_list list;
    long futexOffset;
    robust_list* pending;
};

enum class Op { kNone, kMark, kUnmark };

struct Keeper {
    std::mutex lock;
    std::condition_variable changed;
    bool started = false;
    bool failed = false;
    uint32_t tid = 0;
    Op op = Op::kNone;
    HolderSlot* slot = nullptr;
    bool result = false;
    // Serialises requesters: one request at a time.
    std::mutex requests;
    RobustHead head{};
};

// Rebuilt in a forked child, which has no keeper thread: it makes its own on
// first use, and the marks it inherited stay its parent's.
Keeper* gKeeper = new Keeper();

std::atomic_ref<uint32_t> Word(HolderSlot* slot) {
    return std::atomic_ref<uint32_t>(slot->futex);
}

robust_list* Node(HolderSlot* slot) {
    return reinterpret_cast<robust_list*>(&slot->next);
}

// Runs on the keeper thread only: its own robust list is touched by nobody
// else, so the kernel's walk at its death always finds a consistent list (a
// step caught half-way is covered by `pending`, as the ABI intends).
bool DoMark(Keeper& k, HolderSlot* slot) {
    RobustHead& head = k.head;
    head.pending = Node(slot);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    uint32_t seen = Word(slot).load(std::memory_order_relaxed);
    bool taken = false;
    // Free: never marked (0), or marked by a thread that has died.
    if ((seen & FUTEX_TID_MASK) == 0) {
        taken = Word(slot).compare_exchange_strong(seen, k.tid, std::memory_order_acq_rel);
    }
    if (taken) {
        slot->next = reinterpret_cast<uint64_t>(head.list.next);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        head.list.next = Node(slot);
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    head.pending = nullptr;
    return taken;
}

void DoUnmark(Keeper& k, HolderSlot* slot) {
    RobustHead& head = k.head;
    robust_list* prev = &head.list;
    while (prev->next != &head.list && prev->next != Node(slot)) prev = prev->next;
    if (prev->next != Node(slot)) return;  // not ours (a forked child's inheritance)
    head.pending = Node(slot);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    prev->next = reinterpret_cast<robust_list*>(slot->next);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    Word(slot).store(0, std::memory_order_release);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    head.pending = nullptr;
}

void* KeeperMain(void* p) {
    auto& k = *static_cast<Keeper*>(p);
    k.head.list.next = &k.head.list;
    k.head.futexOffset = kHolderSlotFutexOffset;
    k.head.pending = nullptr;
    // Replaces the list the C library registered for this thread; the
    // keeper takes no robust mutex of the C library's.
    bool registered = syscall(SYS_set_robust_list, &k.head, sizeof k.head) == 0;
    std::unique_lock<std::mutex> lock(k.lock);
    k.tid = static_cast<uint32_t>(syscall(SYS_gettid));
    k.failed = !registered;
    k.started = true;
    k.changed.notify_all();
    if (!registered) return nullptr;
    for (;;) {
        k.changed.wait(lock, [&] { return k.op != Op::kNone && k.slot != nullptr; });
        k.result = k.op == Op::kMark ? DoMark(k, k.slot) : (DoUnmark(k, k.slot), true);
        k.op = Op::kNone;
        k.slot = nullptr;
        k.changed.notify_all();
    }
}

void ResetInChild() {
    gKeeper = new Keeper();  // the parent's, with its locks, is left as it was
}

bool EnsureStarted(Keeper& k, std::unique_lock<std::mutex>& lock) {
    if (k.started) return !k.failed;
    static bool atforkRegistered = false;
    if (!atforkRegistered) {
        pthread_atfork(nullptr, nullptr, &ResetInChild);
        atforkRegistered = true;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, 64 * 1024);
    pthread_t thread;
    // Not through the fault table: a refused keeper would only cost the
    // probe its shortcut, and tests that refuse thread creation mean the
    // library's own threads. A refusal is retried on the next request.
    int r = pthread_create(&thread, &attr, &KeeperMain, &k);
    pthread_attr_destroy(&attr);
    if (r != 0) return false;
    k.changed.wait(lock, [&] { return k.started; });
    return !k.failed;
}

bool Request(Op op, HolderSlot* slot) {
    Keeper& k = *gKeeper;
    std::lock_guard<std::mutex> one(k.requests);
    std::unique_lock<std::mutex> lock(k.lock);
    if (!EnsureStarted(k, lock)) return false;
    k.op = op;
    k.slot = slot;
    k.changed.notify_all();
    k.changed.wait(lock, [&] { return k.op == Op::kNone; });
    return k.result;
}

}  // namespace

bool HolderKeeper::Mark(HolderSlot* slot) {
    return Request(Op::kMark, slot);
}

void HolderKeeper::Unmark(HolderSlot* slot) {
    Request(Op::kUnmark, slot);
}

bool HolderKeeper::MarkedByLiveProcess(const HolderSlot& slot) {
    uint32_t v = std::atomic_ref<uint32_t>(const_cast<uint32_t&>(slot.futex))
                     .load(std::memory_order_acquire);
    return (v & FUTEX_TID_MASK) != 0;
}

}  // namespace sessionlink::platform::posix
