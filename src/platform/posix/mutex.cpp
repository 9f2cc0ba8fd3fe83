#include "platform/mutex.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/cpu_relax.h"
#include "platform/posix/futex.h"
#include "platform/posix/holder_keeper.h"
#include "platform/posix/object_file.h"

namespace sessionlink::platform {

using posix::LockState;
using posix::ObjectFile;
using posix::ObjectHeader;

// A recursive mutex of our own on a futex word in the object's header, with
// no pointer in shared memory: any process of the user can write that page,
// and a lock whose state held list links (as the C library's robust mutexes
// do) would have its unlock write through whatever was written there.
//
// The 64-bit word: in its low half, the futex word (the owner thread's id,
// with FUTEX_WAITERS while someone sleeps on it; 0 when free), in its high
// half the owner thread's start time (its clock ticks since boot, from
// /proc), so that one compare-and-swap takes the lock and says who has it.
// The owner ended (alone, or with its process, SIGKILL included) when its
// id names no live thread that started at that time. A waiter asks each
// time kOwnerCheckMs of sleep on an unchanged word went by, once more before
// it reports a time-out, and at once on a try with no wait; it then takes
// the lock as abandoned. So an ended owner's lock is taken within about
// kOwnerCheckMs. The start time tells a reused id apart (ids wrap at
// pid_max, 32768 on many machines). `depth` is the owner's count of Locks
// not yet matched, written by the owner only.
//
// Processes in different pid namespaces (containers sharing the namespace
// directory) cannot look up each other's ids. From an owner whose namespace
// (pidNamespace) is not the waiter's, the lock is taken as abandoned only
// when the holder mark of the owner's process (ownerMark, see
// holder_keeper.h) has been cleared by the kernel: that process has ended.
// A thread of it that ended alone, or a process that had no mark, is not
// seen: the lock is waited for, as a live owner's.
//
// A writer of the page can still: free the lock under its owner (a second
// owner then comes in, as when the writer ignores the lock altogether), make
// it look held by a live thread (lockers wait until their time-outs, as when
// the writer holds it), or make it look abandoned. None of it makes this
// code touch memory outside the lock's state (and read the one mark slot).
//
// Uncontended, Lock is one compare-and-swap and three plain stores, Unlock
// one exchange: no system call.
struct Mutex::Impl {
    std::shared_ptr<ObjectFile> file;
    LockState* state = nullptr;
    uint32_t ownerMark = 0;  // what Lock writes in LockState::ownerMark
    // When a try with no wait may next ask about the owner (monotonic ms).
    std::atomic<int64_t> nextTryCheckMs{0};
};

namespace {

constexpr uint64_t kTidMask = FUTEX_TID_MASK;
constexpr uint64_t kWaiters = FUTEX_WAITERS;
constexpr uint32_t kOwnerCheckMs = 10;

std::atomic_ref<uint64_t> Word(LockState& s) {
    return std::atomic_ref<uint64_t>(s.word);
}

std::atomic_ref<uint32_t> Depth(LockState& s) {
    return std::atomic_ref<uint32_t>(s.depth);
}

// The futex word: the low half of the word (little-endian).
uint32_t* FutexWord(LockState& s) {
    return reinterpret_cast<uint32_t*>(&s.word);
}

// From /proc/<tid>/stat: whether the thread runs (is not a zombie) and its
// start time. False when it cannot be read (no such thread, or no /proc).
bool ReadStart(uint32_t tid, bool& running, uint32_t& start) {
    char path[48];
    (void)std::snprintf(path, sizeof path, "/proc/%u/stat", tid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[1024];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return false;
    text[n] = '\0';
    // "tid (name) state ..."; the name may hold anything, so from the last ')'.
    const char* p = std::strrchr(text, ')');
    if (p == nullptr || p[1] != ' ' || p[2] == '\0') return false;
    running = p[2] != 'Z' && p[2] != 'X';
    // The start time is the 20th field after the name, counting the state.
    for (int field = 1; field < 20 && p != nullptr; ++field) p = std::strchr(p + 2, ' ');
    if (p == nullptr) return false;
    start = static_cast<uint32_t>(std::strtoull(p + 1, nullptr, 10));
    return true;
}

// The calling thread's word as an owner, and its pid namespace. Kept per
// thread, and forgotten in a forked child, whose only thread has another id
// than the one that forked (and maybe another namespace).
struct OwnerIdentity {
    uint32_t tid = 0;  // 0: not read yet
    uint32_t start = 0;
    uint32_t pidNamespace = 0;
};
thread_local OwnerIdentity tOwner;

void ForgetInChild() {
    tOwner = OwnerIdentity{};
}

uint32_t ReadPidNamespace() {
    struct stat st {};
    return stat("/proc/self/ns/pid", &st) == 0 ? static_cast<uint32_t>(st.st_ino) : 0;
}

// The calling thread's, read on its first call.
const OwnerIdentity& Owner() {
    OwnerIdentity& me = tOwner;
    if (me.tid == 0) {
        static const int forkHandler = pthread_atfork(nullptr, nullptr, &ForgetInChild);
        (void)forkHandler;
        bool running = true;
        uint32_t start = 0;
        const auto tid = static_cast<uint32_t>(syscall(SYS_gettid));
        if (!ReadStart(tid, running, start)) start = 0;  // then the id alone tells
        me.start = start;
        me.pidNamespace = ReadPidNamespace();
        me.tid = tid;
    }
    return me;
}

uint64_t OwnerWord() {
    const OwnerIdentity& me = Owner();
    return (uint64_t{me.start} << 32) | me.tid;
}

// Whether the owner named by `word` has ended. One or two system calls. An
// owner in another pid namespace has an id this process cannot look up:
// never taken for ended (its lock is waited for, as a live owner's).
bool OwnerEnded(const ObjectFile& file, LockState& s, uint64_t word) {
    const uint32_t theirs =
        std::atomic_ref<uint32_t>(s.pidNamespace).load(std::memory_order_relaxed);
    if (theirs != 0 && Owner().pidNamespace != 0 && theirs != Owner().pidNamespace) {
        const uint32_t mark =
            std::atomic_ref<uint32_t>(s.ownerMark).load(std::memory_order_relaxed);
        if (mark == 0 || mark > posix::kHolderSlots) return false;
        return !posix::HolderKeeper::MarkedByLiveProcess(file.Header().slots[mark - 1]);
    }
    const auto tid = static_cast<uint32_t>(word & kTidMask);
    const auto start = static_cast<uint32_t>(word >> 32);
    if (syscall(SYS_tkill, tid, 0) != 0) return errno == ESRCH || errno == EINVAL;
    bool running = true;
    uint32_t now = 0;
    if (!ReadStart(tid, running, now)) return false;  // it lives, but we cannot look closer
    return !running || (start != 0 && now != start);
}

bool InitMutex(ObjectHeader& header, const void*) {
    header.payload.lock = LockState{};
    return true;
}

// Tries of a lock that is held before the wait sleeps in the kernel: a
// writer holds a queue's mutex for one run of records and its reader for
// one drain, mostly far shorter than a sleep and wake-up (tens of
// microseconds on a virtual machine). A receiver that saw records arrive
// meets the writer still releasing the lock.
constexpr int kSpinTries = 256;

// Takes the lock when it is free, keeping the waiters' bit.
bool TakeFree(LockState& s, uint64_t& seen, uint64_t me) {
    if ((seen & kTidMask) != 0) return false;
    return Word(s).compare_exchange_strong(seen, me | (seen & kWaiters), std::memory_order_acquire,
                                           std::memory_order_relaxed);
}

// Whether a try with no wait asks about the owner now: once per
// kOwnerCheckMs per handle, the first try at once.
bool TryMayCheckOwner(Mutex::Impl& impl) {
    const timespec now = posix::Now(CLOCK_MONOTONIC);
    const int64_t nowMs = int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
    int64_t next = impl.nextTryCheckMs.load(std::memory_order_relaxed);
    if (nowMs < next) return false;
    return impl.nextTryCheckMs.compare_exchange_strong(next, nowMs + kOwnerCheckMs,
                                                       std::memory_order_relaxed);
}

Status Adopt(Status s, std::shared_ptr<ObjectFile> file, ImplPtr<Mutex::Impl>& impl) {
    if (file) {
        impl = MakeImpl<Mutex::Impl>();
        impl->state = &file->Header().payload.lock;
        impl->ownerMark = static_cast<uint32_t>(file->MarkIndex() + 1);
        impl->file = std::move(file);
    }
    return s;
}

// Lock's contended path, once the spin did not take the lock: waits on the
// futex word in slices, asking after the owner between them, until the lock
// is taken (kSignalled, or kAbandoned from an owner that ended) or the wait
// is over (kTimedOut).
WaitResult WaitContended(Mutex::Impl& impl, LockState& s, uint64_t me, uint32_t timeoutMs) {
    posix::Deadline deadline(timeoutMs);
    // The owner is asked about only when a wait went by without a
    // change (or there is no wait): a lock held for a moment, the
    // common contention, costs no more than the futex calls.
    bool checkOwner = timeoutMs == 0 && TryMayCheckOwner(impl);
    for (;;) {
        uint64_t seen = Word(s).load(std::memory_order_relaxed);
        // Taken with the waiters' bit set: Unlock cleared it as it woke
        // one sleeper, and this one cannot tell whether others still
        // sleep; without the bit its own Unlock would wake none of them,
        // and they would wait out their slice.
        if (TakeFree(s, seen, me | kWaiters)) return WaitResult::kSignalled;
        if ((seen & kTidMask) == 0) continue;  // changed under the try
        if (checkOwner && OwnerEnded(*impl.file, s, seen)) {
            if (Word(s).compare_exchange_strong(seen, me | (seen & kWaiters),
                                                std::memory_order_acquire,
                                                std::memory_order_relaxed)) {
                return WaitResult::kAbandoned;
            }
            continue;
        }
        if (timeoutMs == 0) return WaitResult::kTimedOut;  // looked, or not yet due
        if (deadline.Passed()) {
            if (checkOwner) return WaitResult::kTimedOut;
            checkOwner = true;  // once more before the time-out
            continue;
        }
        if ((seen & kWaiters) == 0) {
            if (!Word(s).compare_exchange_strong(seen, seen | kWaiters,
                                                 std::memory_order_relaxed)) {
                continue;
            }
            seen |= kWaiters;
        }
        // Sleeps while the word is unchanged, a slice at most: the owner
        // may end without anyone waking us.
        timespec slice = posix::AddMs(posix::Now(CLOCK_MONOTONIC), kOwnerCheckMs);
        if (const timespec* at = deadline.At(); at != nullptr && posix::Before(*at, slice)) {
            slice = *at;
        }
        checkOwner = !posix::FutexWaitUntil(FutexWord(s), static_cast<uint32_t>(seen), &slice);
    }
}

}  // namespace

Status Mutex::Create(const char* name, Mutex& out) {
    out.Close();
    std::shared_ptr<ObjectFile> file;
    Status s = ObjectFile::Create(ObjectKind::kMutex, name, 0, &InitMutex, nullptr, file);
    return Adopt(s, std::move(file), out.impl);
}

Status Mutex::Open(const char* name, Mutex& out) {
    out.Close();
    std::shared_ptr<ObjectFile> file;
    Status s = ObjectFile::Open(ObjectKind::kMutex, name, file);
    return Adopt(s, std::move(file), out.impl);
}

WaitResult Mutex::Lock(uint32_t timeoutMs) {
    if (!impl) return WaitResult::kFailed;
    LockState& s = *impl->state;
    const uint64_t me = OwnerWord();
    uint64_t seen = Word(s).load(std::memory_order_relaxed);
    if ((seen & kTidMask) == (me & kTidMask)) {
        // Ours already (or made to look so by a writer of the page).
        const uint32_t depth = Depth(s).load(std::memory_order_relaxed);
        if (depth == UINT32_MAX) return WaitResult::kFailed;
        Depth(s).store(depth + 1, std::memory_order_relaxed);
        return WaitResult::kSignalled;
    }
    bool taken = TakeFree(s, seen, me);
    for (int i = 1; !taken && timeoutMs != 0 && i < kSpinTries; ++i) {
        CpuRelax();
        seen = Word(s).load(std::memory_order_relaxed);
        taken = TakeFree(s, seen, me);
    }
    WaitResult result = WaitResult::kSignalled;
    if (!taken) {
        result = WaitContended(*impl, s, me, timeoutMs);
        if (result == WaitResult::kTimedOut) return result;
    }
    Depth(s).store(1, std::memory_order_relaxed);
    std::atomic_ref<uint32_t>(s.pidNamespace)
        .store(Owner().pidNamespace, std::memory_order_relaxed);
    std::atomic_ref<uint32_t>(s.ownerMark).store(impl->ownerMark, std::memory_order_relaxed);
    return result;
}

bool Mutex::Unlock() {
    if (!impl) return false;
    LockState& s = *impl->state;
    const uint64_t me = OwnerWord();
    if ((Word(s).load(std::memory_order_relaxed) & kTidMask) != (me & kTidMask)) return false;
    const uint32_t depth = Depth(s).load(std::memory_order_relaxed);
    if (depth > 1) {
        Depth(s).store(depth - 1, std::memory_order_relaxed);
        return true;
    }
    Depth(s).store(0, std::memory_order_relaxed);
    const uint64_t was = Word(s).exchange(0, std::memory_order_release);
    if ((was & kWaiters) != 0) posix::FutexWake(FutexWord(s), 1);
    return true;
}

}  // namespace sessionlink::platform
