#include "platform/posix/object_gate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "platform/fork_guard.h"
#include "platform/thread_annotations.h"
#include "platform/thread_mutex.h"
#include "platform/thread_mutex_lock.h"

namespace sessionlink::platform::posix {

int LockByte(int fd, short type, off_t byte, bool wait) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    for (;;) {
        if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

bool ByteLockConflict(int error) {
    return error == EAGAIN || error == EACCES;
}

namespace {

// How long a gate that outlasted a whole wait is tried only once.
constexpr uint64_t kStuckGateMs = 2000;
constexpr long kLongestGateNapNs = 1000000;

uint64_t NowMs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_nsec) / 1000000u;
}

// Gates that stayed taken for a whole wait, and when: a process stopped in
// the middle of a transition (SIGSTOP, a debugger) or one that takes the
// byte itself keeps it for as long as it likes. For kStuckGateMs after such
// a time-out, a transition of that file tries its gate once instead of
// waiting again, so a stuck file costs each process one wait per period,
// however many calls meet it.
struct StuckGate {
    dev_t dev = 0;
    ino_t ino = 0;
    uint64_t since = 0;  // 0: a free entry
};
constexpr size_t kStuckGates = 16;
ThreadMutex gStuckLock;
StuckGate gStuck[kStuckGates] SL_GUARDED_BY(gStuckLock);

// Held across fork(), so that the child's copy of the stuck gates is whole.
void LockStuckForFork() SL_ACQUIRE(gStuckLock) {
    gStuckLock.Lock();
}
void UnlockStuckAfterFork() SL_RELEASE(gStuckLock) {
    gStuckLock.Unlock();
}
[[maybe_unused]] const bool forkHandlersSet =
    AtFork(ForkOrder::kStuckGates, &LockStuckForFork, &UnlockStuckAfterFork, &UnlockStuckAfterFork);

bool RecentlyStuck(const struct stat& st, uint64_t now) {
    ThreadMutexLock lock(gStuckLock);
    for (const StuckGate& g : gStuck) {
        if (g.since != 0 && g.dev == st.st_dev && g.ino == st.st_ino &&
            now - g.since < kStuckGateMs) {
            return true;
        }
    }
    return false;
}

void NoteStuck(const struct stat& st, uint64_t now) {
    ThreadMutexLock lock(gStuckLock);
    StuckGate* slot = &gStuck[0];
    for (StuckGate& g : gStuck) {
        if (g.since == 0 || (g.dev == st.st_dev && g.ino == st.st_ino)) {
            slot = &g;
            break;
        }
        if (g.since < slot->since) slot = &g;  // else the oldest goes
    }
    *slot = StuckGate{st.st_dev, st.st_ino, now};
}

// The exclusive lock on the gate byte, waited for at most `waitMs` (0: one
// try). OFD locks have no timed wait, so a taken gate is polled with short
// naps; a gate is held for a few system calls, so the first naps usually
// find it free. False on time-out (or when the lock cannot be had at all).
bool TakeGate(int fd, uint32_t waitMs) {
    int r = LockByte(fd, F_WRLCK, kGateByte, false);
    if (r == 0) return true;
    if (!ByteLockConflict(r) || waitMs == 0) return false;
    struct stat st {};
    const bool known = fstat(fd, &st) == 0;
    const uint64_t start = NowMs();
    if (known && RecentlyStuck(st, start)) return false;
    long napNs = 20000;
    for (;;) {
        const uint64_t now = NowMs();
        if (now - start >= waitMs) {
            if (known) NoteStuck(st, now);
            return false;
        }
        timespec nap{0, napNs};
        nanosleep(&nap, nullptr);
        napNs = std::min<long>(napNs * 2, kLongestGateNapNs);
        r = LockByte(fd, F_WRLCK, kGateByte, false);
        if (r == 0) return true;
        if (!ByteLockConflict(r)) return false;
    }
}

}  // namespace

ObjectGate::ObjectGate(int fd, uint32_t waitMs) : fd(fd), held(TakeGate(fd, waitMs)) {}

ObjectGate::~ObjectGate() {
    if (held) LockByte(fd, F_UNLCK, kGateByte, false);
}

}  // namespace sessionlink::platform::posix
