#include "platform/posix/object_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/event_log.h"
#include "platform/fork_guard.h"
#include "platform/posix/holder_keeper.h"
#include "platform/posix/namespace_dir.h"
#include "platform/posix/posix_calls.h"
#include "platform/thread_annotations.h"
#include "platform/thread_mutex.h"
#include "platform/thread_mutex_lock.h"

namespace sessionlink::platform::posix {

namespace {

constexpr off_t kGateByte = 0;
constexpr off_t kHolderByte = 1;
// Rounds of "the name is taken" / "it was reclaimed meanwhile" before Create
// gives up; only a neighbour that keeps swapping files could use them up.
constexpr int kCreateAttempts = 64;
// Longest waits for another process's hold on a file's gate. Open and Create
// wait as long as a delivery waits for a queue mutex: a time-out fails the
// call (kTimedOut). Close waits less: without the gate it only lets go of
// its own holder lock, and a file whose last holder left that way is
// reclaimed by the next process that looks at the name.
constexpr uint32_t kOpenGateWaitMs = 500;
constexpr uint32_t kCloseGateWaitMs = 100;
// How long a gate that outlasted a whole wait is tried only once.
constexpr uint64_t kStuckGateMs = 2000;
constexpr long kLongestGateNapNs = 1000000;

// An OFD lock on one byte; 0, or the errno of the refusal.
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

bool Conflict(int error) {
    return error == EAGAIN || error == EACCES;
}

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
    if (!Conflict(r) || waitMs == 0) return false;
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
        if (!Conflict(r)) return false;
    }
}

// The gate, taken for the scope when Held().
class Gate {
  public:
    Gate(int fd, uint32_t waitMs) : fd(fd), held(TakeGate(fd, waitMs)) {}
    ~Gate() {
        if (held) LockByte(fd, F_UNLCK, kGateByte, false);
    }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;
    bool Held() const { return held; }

  private:
    int fd;
    bool held;
};

// Whether the name still leads to the file `st` describes.
bool StillNamed(int dirfd, const std::string& fileName, const struct stat& st) {
    struct stat named {};
    return fstatat(dirfd, fileName.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           named.st_dev == st.st_dev && named.st_ino == st.st_ino;
}

Status FromErrno(int error) {
    switch (error) {
        case ENOMEM:
        case ENOSPC:
        case EMFILE:
        case ENFILE:
        case EDQUOT:
            return Status::kNoResources;
        case EACCES:
        case EPERM:
            return Status::kAccessDenied;
        case ENAMETOOLONG:
            return Status::kInvalidName;
        default:
            return Status::kFailed;
    }
}

// What a file under a name must be before this layer opens or trusts it.
Status CheckFile(const struct stat& st) {
    if (S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode)) return Status::kCorrupt;
    if (st.st_uid != geteuid()) return Status::kAccessDenied;
    if ((st.st_mode & 07777) != 0600) return Status::kAccessDenied;
    if (static_cast<uint64_t>(st.st_size) < PageSize()) return Status::kCorrupt;
    return Status::kOk;
}

// The header's words are written by other processes: read each once, and
// accept the file only when they agree with its real size. `name` null:
// the name is taken from the header and must encode to `fileName`.
Status CheckHeader(const ObjectHeader& h, const char* name, const std::string& fileName,
                   uint64_t fileSize, ObjectKind& kind, uint64_t& dataSize, uint64_t& dataOffset) {
    const uint64_t page = PageSize();
    if (h.magic != kObjectMagic || h.version != kObjectVersion) return Status::kCorrupt;
    uint32_t k = h.kind;
    if (k < 1 || k > 3) return Status::kCorrupt;
    kind = static_cast<ObjectKind>(k);
    dataSize = h.dataSize;
    dataOffset = h.dataOffset;
    if (kind == ObjectKind::kSection) {
        if (dataSize == 0 || dataOffset != page || dataSize > fileSize ||
            fileSize != dataOffset + RoundUp(dataSize, page)) {
            return Status::kCorrupt;
        }
    } else if (dataSize != 0 || fileSize != page) {
        return Status::kCorrupt;
    }
    uint32_t nameLength = h.nameLength;
    if (nameLength == 0 || nameLength > kMaxNameLength) return Status::kCorrupt;
    if (name != nullptr) {
        // Another name whose hash gave the same file: refuse, never alias.
        if (std::strlen(name) != nameLength || std::memcmp(h.name, name, nameLength) != 0) {
            return Status::kFailed;
        }
    } else {
        std::string stored(h.name, nameLength), encoded;
        if (stored.find('\0') != std::string::npos ||
            !NamespaceDir::EncodeName(stored.c_str(), encoded) || encoded != fileName) {
            return Status::kCorrupt;
        }
    }
    if (kind == ObjectKind::kSemaphore && h.payload.semaphore.maximum == 0) {
        return Status::kCorrupt;
    }
    return Status::kOk;
}

enum class Mode {
    kHold,     // become a holder (Open)
    kInspect,  // only look: is it live? (the probe)
    kReclaim,  // only reclaim a dead one (Sweep)
};

}  // namespace

size_t PageSize() {
    static const size_t page = [] {
        long p = sysconf(_SC_PAGESIZE);
        return p < 4096 ? size_t{4096} : static_cast<size_t>(p);
    }();
    return page;
}

struct ObjectFileAccess {
    // Visit (below) of the file of `name`, looked at again while it changes
    // under the look, kCreateAttempts times at most; `unsettled` when it
    // changed under every one.
    static Status VisitName(const char* name, ObjectKind wanted, Mode mode,
                            std::shared_ptr<ObjectFile>& out, Status unsettled) {
        out.reset();
        std::string fileName;
        if (!NamespaceDir::EncodeName(name, fileName)) return Status::kInvalidName;
        NamespaceDir::Ref dir;
        if (Status s = NamespaceDir::Get(dir); s != Status::kOk) return s;
        for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
            bool retry = false;
            Status s = Visit(dir, fileName, name, wanted, mode, &out, retry);
            if (!retry) return s;
        }
        return unsettled;
    }

    // Opens the file under `fileName`, reclaims it when its holders have all
    // gone, or else (as `mode` says) becomes a holder or hands back a
    // non-holding look at it. kNotFound: absent or reclaimed. kTimedOut
    // (kHold only): another process kept the gate past the wait. `retry`:
    // the file changed under us; look again.
    //
    // Only becoming a holder and reclaiming take the gate. A look or a sweep
    // reads the holder byte alone: a shared lock there is a live holder, and
    // without one no holder is left for good, since a file never gains a
    // holder without one already there (Create takes its lock before it
    // links, Open joins only while another holder is there) and the last
    // holder's upgrade keeps the byte locked until the file is unlinked. So
    // a process that keeps a gate delays no probe and no sweep.
    static Status Visit(const NamespaceDir::Ref& dir, const std::string& fileName, const char* name,
                        ObjectKind wanted, Mode mode, std::shared_ptr<ObjectFile>* out,
                        bool& retry) {
        retry = false;
        const int dirfd = dir->fd;
        struct stat before {};
        if (fstatat(dirfd, fileName.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
            return errno == ENOENT ? Status::kNotFound : FromErrno(errno);
        }
        // Decided from the directory entry alone: a file of another user,
        // or one that is not a plain private file, is never opened.
        if (Status s = CheckFile(before); s != Status::kOk) return s;
        UniqueFd opened(
            openat(dirfd, fileName.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!opened.Valid()) return errno == ENOENT ? Status::kNotFound : FromErrno(errno);
        const int fd = opened.Get();

        std::shared_ptr<ObjectFile> file(new ObjectFile());
        file->fd = std::move(opened);
        file->dir = dir;
        if (mode == Mode::kHold) return Hold(file, fileName, before, name, wanted, out, retry);

        struct stat st {};
        if (Status s = Recheck(fd, before, st, retry); s != Status::kOk) return s;
        ObjectKind kind{};
        if (mode == Mode::kInspect) {
            Status s = MapHeader(*file, name, fileName, st, kind, MapPurpose::kProbe);
            if (s != Status::kOk) return s;
        }
        const Holders holders = HoldersOf(fd);
        if (holders == Holders::kUnknown) return FromErrno(errno);
        if (holders == Holders::kSome) {
            file->kind = kind;
            if (out != nullptr) *out = std::move(file);
            return Status::kOk;
        }
        if (holders == Holders::kNone) {
            // Dead: reclaimed now, unless another process is in a transition
            // of this file; that one (or a later look) finds it dead itself.
            // Nothing waits for this gate.
            Gate gate(fd, 0);
            if (gate.Held()) ReclaimUnderGate(*file, fileName);
        }
        // A new object may have taken the name since we opened this one.
        if (!StillNamed(dirfd, fileName, st)) retry = true;
        return Status::kNotFound;
    }

    // Visit's kHold: under the gate, joins the object's holders, or reclaims
    // it when none is left.
    static Status Hold(std::shared_ptr<ObjectFile>& file, const std::string& fileName,
                       const struct stat& before, const char* name, ObjectKind wanted,
                       std::shared_ptr<ObjectFile>* out, bool& retry) {
        const int fd = file->fd.Get();
        Gate gate(fd, kOpenGateWaitMs);
        if (!gate.Held()) return Status::kTimedOut;
        struct stat st {};
        if (Status s = Recheck(fd, before, st, retry); s != Status::kOk) return s;
        ObjectKind kind{};
        if (Status s = MapHeader(*file, name, fileName, st, kind); s != Status::kOk) return s;
        // No holder is left (an exclusive lock is free): the object died with
        // its last holder. Tested before we take a lock of our own, so that a
        // probe meanwhile never mistakes ours for a holder's.
        const int test = LockByte(fd, F_WRLCK, kHolderByte, false);
        if (test == 0) {
            ReclaimUnderGate(*file, fileName);
            return Status::kNotFound;
        }
        if (!Conflict(test)) return FromErrno(test);
        file->kind = kind;
        if (kind != wanted) return Status::kWrongKind;
        // Only shared locks are held outside the gate, so this succeeds.
        if (int r = LockByte(fd, F_RDLCK, kHolderByte, false); r != 0) {
            retry = Conflict(r);
            return retry ? Status::kNotFound : FromErrno(r);
        }
        // A holder whose Close found the gate taken lets go without it: when
        // the last one did so since the test, the object is dead after all.
        const Holders others = HoldersOf(fd);
        if (others == Holders::kUnknown) return FromErrno(errno);
        if (others != Holders::kSome) {
            ReclaimUnderGate(*file, fileName);
            return Status::kNotFound;
        }
        file->fileName = fileName;
        file->MarkSlot();
        if (out != nullptr) *out = std::move(file);
        return Status::kOk;
    }

    // The file opened by name still is the one we looked at, and linked.
    static Status Recheck(int fd, const struct stat& before, struct stat& st, bool& retry) {
        if (fstat(fd, &st) != 0) return FromErrno(errno);
        if (st.st_dev != before.st_dev || st.st_ino != before.st_ino || st.st_nlink == 0) {
            retry = true;  // replaced or reclaimed since we looked
            return Status::kNotFound;
        }
        return CheckFile(st);
    }

    // Maps the header page and checks it against the file.
    static Status MapHeader(ObjectFile& file, const char* name, const std::string& fileName,
                            const struct stat& st, ObjectKind& kind,
                            MapPurpose purpose = MapPurpose::kOpen) {
        if (!file.MapHeaderPage(purpose)) return FromErrno(errno);
        return CheckHeader(*file.header, name, fileName, st.st_size, kind, file.dataSize,
                           file.dataOffset);
    }

    // With the gate held: when the file is still linked and nobody but us
    // holds it, retires it for probers that still map it and frees the name.
    // A file this layer did not make is left alone.
    static void ReclaimUnderGate(ObjectFile& file, const std::string& fileName) {
        struct stat st {};
        if (fstat(file.fd.Get(), &st) != 0 || st.st_nlink == 0) return;
        if (file.header == nullptr) {
            ObjectKind kind{};
            if (MapHeader(file, nullptr, fileName, st, kind) != Status::kOk) return;
        }
        if (LockByte(file.fd.Get(), F_WRLCK, kHolderByte, false) != 0) return;
        std::atomic_ref<uint32_t>(file.header->state)
            .store(kStateRetired, std::memory_order_release);
        if (unlinkat(file.dir->fd, fileName.c_str(), 0) == 0)
            Log(kLogInfo, kEventStaleReclaimed,
                "reclaimed '%s', an object whose every holder ended without closing it",
                fileName.c_str());
    }

    static Status CreateUnnamed(ObjectKind kind, uint64_t dataSize, ObjectFile::Init init,
                                const void* arg, std::shared_ptr<ObjectFile>& out);
    // Maps the header page of a file just made (its size set, its kind in
    // `file.kind`) and fills it: the layout, `name` (null for an unnamed
    // object), then the kind's own state through `init`.
    static Status LayOut(ObjectFile& file, uint64_t dataSize, const char* name,
                         ObjectFile::Init init, const void* arg) {
        const uint64_t page = PageSize();
        const ObjectKind kind = file.kind;
        MapPurpose purpose = kind == ObjectKind::kSection ? MapPurpose::kCreateSection
                             : kind == ObjectKind::kMutex ? MapPurpose::kCreateMutex
                                                          : MapPurpose::kCreateSemaphore;
        if (!file.MapHeaderPage(purpose)) return Status::kNoResources;
        file.dataSize = kind == ObjectKind::kSection ? dataSize : 0;
        file.dataOffset = kind == ObjectKind::kSection ? page : 0;
        ObjectHeader& h = *file.header;
        h.magic = kObjectMagic;
        h.version = kObjectVersion;
        h.kind = static_cast<uint32_t>(kind);
        h.state = kStateLive;
        if (name != nullptr) {
            h.nameLength = static_cast<uint32_t>(std::strlen(name));
            std::memcpy(h.name, name, h.nameLength);
        }
        h.dataSize = file.dataSize;
        h.dataOffset = file.dataOffset;
        if (init != nullptr && !init(h, arg)) return Status::kNoResources;
        return Status::kOk;
    }
};

void* ObjectFile::Map(MapPurpose purpose, size_t length, off_t offset) const {
    return MapAt(purpose, nullptr, length, MAP_SHARED, offset);
}

void* ObjectFile::MapAt(MapPurpose purpose, void* addr, size_t length, int flags,
                        off_t offset) const {
    // Through a description opened for the mapping alone and closed at once,
    // never through the one that carries this holder's locks. A mapping
    // keeps its description alive, and Linux may tear down the memory of a
    // killed process after its parent has reaped it (seen for ~100 ms with
    // processes of many threads under ThreadSanitizer's runtime): locks on a
    // mapped description would make a dead holder look alive that long.
    // Without /proc the holder's own description is mapped.
    const std::string path = "/proc/self/fd/" + std::to_string(fd.Get());
    UniqueFd own(open(path.c_str(), O_RDWR | O_CLOEXEC));
    void* map = Calls().mapObject(purpose, addr, length, PROT_READ | PROT_WRITE, flags,
                                  own.Valid() ? own.Get() : fd.Get(), offset);
    // The caller reads errno after a failed mapping: the close keeps it.
    const int error = errno;
    own.Close();
    errno = error;
    return map;
}

bool ObjectFile::MapHeaderPage(MapPurpose purpose) {
    const size_t page = PageSize();
    // Reserved whole first, so that the private page and the file's page are
    // neighbours, and the file's page then mapped over the second half.
    void* reserved =
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (reserved == MAP_FAILED) return false;
    auto* shared = static_cast<unsigned char*>(reserved) + page;
    void* map = MapAt(purpose, shared, page, MAP_SHARED | MAP_FIXED, 0);
    if (map == MAP_FAILED) {
        const int error = errno;
        munmap(reserved, 2 * page);
        errno = error;
        return false;
    }
    header = static_cast<ObjectHeader*>(map);
    headerBytes = page;
    return true;
}

void ObjectFile::MarkSlot() {
    for (HolderSlot& slot : header->slots) {
        if (HolderKeeper::MarkedByLiveProcess(slot)) continue;
        if (HolderKeeper::Mark(&slot)) {
            mark = &slot;
            return;
        }
        // No keeper thread: no marks from this process at all.
        if (!HolderKeeper::MarkedByLiveProcess(slot)) return;
    }
}

Status ObjectFileAccess::CreateUnnamed(ObjectKind kind, uint64_t dataSize, ObjectFile::Init init,
                                       const void* arg, std::shared_ptr<ObjectFile>& out) {
    const uint64_t page = PageSize();
    const uint64_t fileSize = page + (kind == ObjectKind::kSection ? RoundUp(dataSize, page) : 0);
    UniqueFd made(memfd_create("sessionlink", MFD_CLOEXEC));
    if (!made.Valid()) return FromErrno(errno);
    const int fd = made.Get();
    std::shared_ptr<ObjectFile> file(new ObjectFile());
    file->fd = std::move(made);
    file->kind = kind;
    if (ftruncate(fd, static_cast<off_t>(fileSize)) != 0) return FromErrno(errno);
    if (Status st = LayOut(*file, dataSize, nullptr, init, arg); st != Status::kOk) return st;
    out = std::move(file);
    return Status::kOk;
}

Status ObjectFile::Create(ObjectKind kind, const char* name, uint64_t dataSize, Init init,
                          const void* arg, std::shared_ptr<ObjectFile>& out) {
    out.reset();
    if (kind == ObjectKind::kSection && dataSize == 0) return Status::kInvalidArgument;
    if (name == nullptr || name[0] == '\0') {
        return ObjectFileAccess::CreateUnnamed(kind, dataSize, init, arg, out);
    }
    std::string fileName;
    if (!NamespaceDir::EncodeName(name, fileName)) return Status::kInvalidName;
    NamespaceDir::Ref dir;
    if (Status s = NamespaceDir::Get(dir); s != Status::kOk) return s;
    const int dirfd = dir->fd;

    // The object, whole, in a file with no name yet: a process killed at any
    // step before linkat leaves nothing.
    const uint64_t page = PageSize();
    const uint64_t fileSize = page + (kind == ObjectKind::kSection ? RoundUp(dataSize, page) : 0);
    UniqueFd unnamed(openat(dirfd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!unnamed.Valid()) return FromErrno(errno);
    const int fd = unnamed.Get();
    std::shared_ptr<ObjectFile> made(new ObjectFile());
    made->fd = std::move(unnamed);
    made->dir = dir;
    made->kind = kind;
    if (fchmod(fd, 0600) != 0) return FromErrno(errno);
    // Every page is reserved now, so that running out of memory fails here
    // and never as a fault on a later write.
    int r = posix_fallocate(fd, 0, static_cast<off_t>(fileSize));
    if (r == EOPNOTSUPP || r == EINVAL) {
        r = ftruncate(fd, static_cast<off_t>(fileSize)) == 0 ? 0 : errno;
    }
    if (r != 0) return FromErrno(r);
    if (Status st = ObjectFileAccess::LayOut(*made, dataSize, name, init, arg); st != Status::kOk) {
        return st;
    }
    if (int e = LockByte(fd, F_RDLCK, kHolderByte, false); e != 0) return FromErrno(e);
    made->MarkSlot();

    const std::string procPath = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        int linked = linkat(AT_FDCWD, procPath.c_str(), dirfd, fileName.c_str(), AT_SYMLINK_FOLLOW);
        if (linked != 0 && errno == ENOENT) {
            // No /proc: the direct form, which needs CAP_DAC_READ_SEARCH.
            linked = linkat(fd, "", dirfd, fileName.c_str(), AT_EMPTY_PATH);
        }
        if (linked == 0) {
            made->fileName = fileName;
            out = std::move(made);
            return Status::kOk;
        }
        if (errno != EEXIST) return FromErrno(errno);
        bool retry = false;
        std::shared_ptr<ObjectFile> existing;
        Status s =
            ObjectFileAccess::Visit(dir, fileName, name, kind, Mode::kHold, &existing, retry);
        if (s == Status::kOk) {
            out = std::move(existing);
            return Status::kAlreadyExists;
        }
        if (s != Status::kNotFound) return s;
        // Absent now (reclaimed, or closed by its last holder): link again.
    }
    return Status::kFailed;
}

Status ObjectFile::Open(ObjectKind kind, const char* name, std::shared_ptr<ObjectFile>& out) {
    return ObjectFileAccess::VisitName(name, kind, Mode::kHold, out, Status::kFailed);
}

Status ObjectFile::Peek(const char* name, std::shared_ptr<ObjectFile>& out) {
    return ObjectFileAccess::VisitName(name, ObjectKind::kSection, Mode::kInspect, out,
                                       Status::kTimedOut);
}

Holders HoldersOf(int fd) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kHolderByte;
    fl.l_len = 1;
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return Holders::kUnknown;
    if (fl.l_type == F_UNLCK) return Holders::kNone;
    return fl.l_type == F_RDLCK ? Holders::kSome : Holders::kEnding;
}

bool ObjectFile::HolderLockHeld() const {
    return HoldersOf(fd.Get()) == Holders::kSome;
}

void ObjectFile::ReclaimIfDead(const NamespaceDir::Ref& dir, const std::string& fileName) {
    bool retry = false;
    ObjectFileAccess::Visit(dir, fileName, nullptr, ObjectKind::kSection, Mode::kReclaim, nullptr,
                            retry);
}

ObjectFile::~ObjectFile() {
    // A child that inherited this across fork() shares our description, and
    // with it our locks: it only closes its descriptor (and unmaps its copy
    // of the header), so that the hold stays the parent's.
    if (creator == getpid()) {
        if (mark != nullptr) HolderKeeper::Unmark(mark);
        if (!fileName.empty()) Leave();
    }
    if (header != nullptr) {
        munmap(reinterpret_cast<unsigned char*>(header) - headerBytes, 2 * headerBytes);
    }
    // The descriptor (fd) closes after this, with the members.
}

void ObjectFile::Leave() {
    {
        Gate gate(fd.Get(), kCloseGateWaitMs);
        // Upgrading our shared lock succeeds only when no other holder is
        // left: then the object ends here, as on Windows. Without the gate
        // (another process keeps it) we only let go; a file whose last
        // holder left that way is reclaimed by the next look at the name.
        if (gate.Held() && LockByte(fd.Get(), F_WRLCK, kHolderByte, false) == 0) {
            std::atomic_ref<uint32_t>(header->state)
                .store(kStateRetired, std::memory_order_release);
            struct stat mine {};
            if (fstat(fd.Get(), &mine) == 0 && StillNamed(dir->fd, fileName, mine)) {
                unlinkat(dir->fd, fileName.c_str(), 0);
            }
        }
        // Explicitly, and before the gate goes: without /proc the header is
        // mapped through this description, and a mapping kept keeps it (and
        // its locks) alive.
        LockByte(fd.Get(), F_UNLCK, kHolderByte, false);
    }
}

}  // namespace sessionlink::platform::posix
