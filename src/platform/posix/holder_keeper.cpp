#include "platform/posix/holder_keeper.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <new>
#include <utility>

#include "platform/posix/object_file.h"
#include "platform/thread_annotations.h"
#include "platform/thread_mutex.h"
#include "platform/thread_mutex_lock.h"

namespace sessionlink::platform::posix {

namespace {

// The kernel's robust-list ABI (linux/futex.h): a circular list of nodes
// whose futex word sits futex_offset bytes after the node.
//
// No link of the list is in shared memory: another process of the user can
// write a header page, and a link there would be followed by Unlink, and by
// the kernel's walk at the keeper's death, wherever it points. A slot's node
// is in the page private to this process that the header's mapping keeps
// right before the header (ObjectFile::MapHeaderPage), at the slot's own
// offset in that page, so that the one futex_offset of the list (a page and
// the word's offset in the slot) leads from every node to its slot's word.
// The keeper's list is then walked only through this process's private
// memory, by us and by the kernel. What a writer of the header can still do:
// change a slot's word, so that the kernel (which only acts on a word that
// holds the dying thread's id) leaves it alone or wakes a waiter on it, and
// so that the mark reads as set or clear to the probe, a hint and never the
// truth about lifetime (see holder_keeper.h).
struct RobustHead {
    robust_list list;
    long futexOffset;
    robust_list* pending;
};

enum class Op { kNone, kMark, kUnmark, kStop };

// The most marks the keeper's list carries. When a thread dies the kernel
// walks at most ROBUST_LIST_LIMIT (2048) entries of its list and leaves the
// rest as they were: a mark beyond that would outlive its process and make a
// dead holder look alive. Below the limit, with room to spare; a holder
// past the cap gets no mark, and the probe asks its holder lock instead.
constexpr size_t kMaxMarks = 2000;
static_assert(kMaxMarks < 2048, "below the kernel's walk of a robust list");

// The keeper thread holds `lock` but while it waits for a request, so what
// it does to its list is under the lock too; `head` is also the kernel's
// (read at the thread's death), and set up before the lock is first taken.
struct Keeper {
    ThreadMutex lock;
    std::condition_variable changed;
    pthread_t thread{};
    bool started SL_GUARDED_BY(lock) = false;
    bool failed SL_GUARDED_BY(lock) = false;
    uint32_t tid SL_GUARDED_BY(lock) = 0;
    Op op SL_GUARDED_BY(lock) = Op::kNone;
    HolderSlot* slot SL_GUARDED_BY(lock) = nullptr;
    bool result SL_GUARDED_BY(lock) = false;
    RobustHead head{};
    size_t marks SL_GUARDED_BY(lock) = 0;  // entries on head's list
};

// Guards gKeeper and gStopped, and serialises requesters: one request at a
// time. Never destroyed: threads that still run at exit may ask after Stop.
ThreadMutex gRequests;
// Made on first use; the keeper thread is started by the first request.
Keeper* gKeeper SL_GUARDED_BY(gRequests) = nullptr;
// After Stop no keeper is made again: later requests are refused.
bool gStopped SL_GUARDED_BY(gRequests) = false;
// In a forked child, the parent's (see ResetInChild).
Keeper* gInherited SL_GUARDED_BY(gRequests) = nullptr;

std::atomic_ref<uint32_t> Word(HolderSlot* slot) {
    return std::atomic_ref<uint32_t>(slot->futex);
}

robust_list* Node(HolderSlot* slot) {
    return reinterpret_cast<robust_list*>(reinterpret_cast<char*>(slot) - PageSize());
}

HolderSlot* SlotOf(robust_list* node) {
    return reinterpret_cast<HolderSlot*>(reinterpret_cast<char*>(node) + PageSize());
}

// Runs on the keeper thread only: its own robust list is touched by nobody
// else, so the kernel's walk at its death always finds a consistent list (a
// step caught half-way is covered by `pending`, as the ABI intends).
bool DoMark(Keeper& k, HolderSlot* slot) SL_REQUIRES(k.lock) {
    if (k.marks >= kMaxMarks) return false;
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
        Node(slot)->next = head.list.next;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        head.list.next = Node(slot);
        ++k.marks;
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    head.pending = nullptr;
    return taken;
}

// Takes the slot that follows `prev` off the list and clears its mark.
void Unlink(Keeper& k, robust_list* prev) SL_REQUIRES(k.lock) {
    RobustHead& head = k.head;
    robust_list* node = prev->next;
    HolderSlot* slot = SlotOf(node);
    head.pending = node;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    prev->next = node->next;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    Word(slot).store(0, std::memory_order_release);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    head.pending = nullptr;
    --k.marks;
}

void DoUnmark(Keeper& k, HolderSlot* slot) SL_REQUIRES(k.lock) {
    robust_list* prev = &k.head.list;
    while (prev->next != &k.head.list && prev->next != Node(slot)) prev = prev->next;
    if (prev->next != Node(slot)) return;  // not ours (a forked child's inheritance)
    Unlink(k, prev);
}

// Before the keeper ends: the objects still held then (handles the program
// never closed) keep their holder lock, which is the truth about their
// lifetime; they lose only the mark, as a holder without a slot has none.
// Cleared here rather than by the kernel's walk at the thread's death, so
// that no word is left with FUTEX_OWNER_DIED and the list is empty when the
// thread goes.
void UnmarkAll(Keeper& k) SL_REQUIRES(k.lock) {
    while (k.head.list.next != &k.head.list) Unlink(k, &k.head.list);
}

void* KeeperMain(void* p) {
    auto& k = *static_cast<Keeper*>(p);
    k.head.list.next = &k.head.list;
    k.head.futexOffset = static_cast<long>(PageSize()) + kHolderSlotFutexOffset;
    k.head.pending = nullptr;
    // Replaces the list the C library registered for this thread; the
    // keeper takes no robust mutex of the C library's.
    bool registered = syscall(SYS_set_robust_list, &k.head, sizeof k.head) == 0;
    ThreadMutexLock lock(k.lock);
    k.tid = static_cast<uint32_t>(syscall(SYS_gettid));
    k.failed = !registered;
    k.started = true;
    k.changed.notify_all();
    if (!registered) return nullptr;
    for (;;) {
        while (k.op == Op::kNone) lock.Wait(k.changed);
        const Op op = k.op;
        if (op == Op::kMark) k.result = DoMark(k, k.slot);
        if (op == Op::kUnmark) DoUnmark(k, k.slot);
        if (op == Op::kStop) UnmarkAll(k);
        k.op = Op::kNone;
        k.slot = nullptr;
        k.changed.notify_all();
        if (op == Op::kStop) return nullptr;
    }
}

// A forked child has no keeper thread: it makes its own on first use, and
// the marks it inherited stay its parent's. The parent's Keeper is left as it
// was (its lock may be taken, its condition variable waited on by a thread
// the child does not have), never used nor freed. gRequests is held across
// the fork, so no request is half-way in the child.
void LockForFork() SL_ACQUIRE(gRequests) {
    gRequests.Lock();
}
void UnlockAfterFork() SL_RELEASE(gRequests) {
    gRequests.Unlock();
}
void ResetInChild() SL_RELEASE(gRequests) {
    gInherited = gKeeper;
    gKeeper = nullptr;
    gRequests.Unlock();
}

bool EnsureStarted() SL_REQUIRES(gRequests) {
    if (gStopped) return false;
    if (gKeeper == nullptr) {
        static bool atforkRegistered = false;
        if (!atforkRegistered) {
            pthread_atfork(&LockForFork, &UnlockAfterFork, &ResetInChild);
            atforkRegistered = true;
        }
        gKeeper = new (std::nothrow) Keeper();
        if (gKeeper == nullptr) return false;
    }
    Keeper& k = *gKeeper;
    {
        ThreadMutexLock lock(k.lock);
        if (k.started) return !k.failed;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, size_t{64} * 1024);
    // Joinable: Stop joins it, so that it has left this library's code
    // before the library is unmapped.
    //
    // Not through the fault table: a refused keeper would only cost the
    // probe its shortcut, and tests that refuse thread creation mean the
    // library's own threads. A refusal is retried on the next request.
    int r = pthread_create(&k.thread, &attr, &KeeperMain, &k);
    pthread_attr_destroy(&attr);
    if (r != 0) return false;
    bool failed = false;
    {
        ThreadMutexLock lock(k.lock);
        while (!k.started) lock.Wait(k.changed);
        failed = k.failed;
    }
    if (failed) pthread_join(k.thread, nullptr);  // it has returned already
    return !failed;
}

bool Request(Op op, HolderSlot* slot) {
    ThreadMutexLock one(gRequests);
    if (!EnsureStarted()) return false;
    Keeper& k = *gKeeper;
    ThreadMutexLock lock(k.lock);
    k.op = op;
    k.slot = slot;
    k.changed.notify_all();
    while (k.op != Op::kNone) lock.Wait(k.changed);
    return k.result;
}

}  // namespace

bool HolderKeeper::Mark(HolderSlot* slot) {
    return Request(Op::kMark, slot);
}

void HolderKeeper::Unmark(HolderSlot* slot) {
    Request(Op::kUnmark, slot);
}

void HolderKeeper::Stop() {
    ThreadMutexLock one(gRequests);
    gStopped = true;
    Keeper* k = nullptr;
    std::swap(k, gKeeper);
    if (k == nullptr) return;
    bool running = false;
    {
        ThreadMutexLock lock(k->lock);
        running = k->started && !k->failed;
        if (running) {
            k->op = Op::kStop;
            k->changed.notify_all();
            while (k->op != Op::kNone) lock.Wait(k->changed);
        }
    }
    if (running) {
        // Returns once the kernel has walked the (empty) robust list, whose
        // head is in *k.
        pthread_join(k->thread, nullptr);
    }
    delete k;
}

bool HolderKeeper::MarkedByLiveProcess(const HolderSlot& slot) {
    uint32_t v = std::atomic_ref<uint32_t>(const_cast<uint32_t&>(slot.futex))
                     .load(std::memory_order_acquire);
    return (v & FUTEX_TID_MASK) != 0;
}

}  // namespace sessionlink::platform::posix
