#include "platform/posix/object_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/posix/holder_keeper.h"
#include "platform/posix/namespace_dir.h"
#include "platform/posix/posix_calls.h"

namespace sessionlink::platform::posix {

namespace {

constexpr off_t kGateByte = 0;
constexpr off_t kHolderByte = 1;
// Rounds of "the name is taken" / "it was reclaimed meanwhile" before Create
// gives up; only a neighbour that keeps swapping files could use them up.
constexpr int kCreateAttempts = 64;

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

class Gate {
  public:
    explicit Gate(int fd) : fd(fd) { LockByte(fd, F_WRLCK, kGateByte, true); }
    ~Gate() { LockByte(fd, F_UNLCK, kGateByte, false); }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

  private:
    int fd;
};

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
    // Opens the file under `fileName` and, under its gate, reclaims it when
    // its holders have all gone, or else (as `mode` says) becomes a holder
    // or hands back a non-holding look at it. kNotFound: absent or
    // reclaimed. `retry`: the file changed under us; look again.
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
        int fd = openat(dirfd, fileName.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return errno == ENOENT ? Status::kNotFound : FromErrno(errno);

        std::shared_ptr<ObjectFile> file(new ObjectFile());
        file->fd = fd;
        file->dir = dir;
        Gate gate(fd);
        struct stat st {};
        if (fstat(fd, &st) != 0) return FromErrno(errno);
        if (st.st_dev != before.st_dev || st.st_ino != before.st_ino || st.st_nlink == 0) {
            retry = true;  // replaced or reclaimed since we looked
            return Status::kNotFound;
        }
        if (Status s = CheckFile(st); s != Status::kOk) return s;

        const size_t page = PageSize();
        void* map = file->Map(MapPurpose::kOpen, page, 0);
        if (map == MAP_FAILED) return FromErrno(errno);
        file->header = static_cast<ObjectHeader*>(map);
        file->headerBytes = page;
        ObjectKind kind{};
        if (Status s = CheckHeader(*file->header, name, fileName, st.st_size, kind, file->dataSize,
                                   file->dataOffset);
            s != Status::kOk) {
            return s;
        }

        int test = LockByte(fd, F_WRLCK, kHolderByte, false);
        if (test == 0) {
            // No holder is left: the object died with its last holder.
            // Retire it for probers that still map it, and free the name.
            std::atomic_ref<uint32_t>(file->header->state)
                .store(kStateRetired, std::memory_order_release);
            unlinkat(dirfd, fileName.c_str(), 0);
            return Status::kNotFound;
        }
        if (!Conflict(test)) return FromErrno(test);
        file->kind = kind;
        if (mode == Mode::kReclaim) return Status::kOk;
        if (mode == Mode::kHold) {
            if (kind != wanted) return Status::kWrongKind;
            // Only shared locks are held outside the gate, so this succeeds.
            if (int r = LockByte(fd, F_RDLCK, kHolderByte, false); r != 0) {
                retry = Conflict(r);
                return retry ? Status::kNotFound : FromErrno(r);
            }
            file->fileName = fileName;
            file->MarkSlot();
        }
        if (out != nullptr) *out = std::move(file);
        return Status::kOk;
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
        void* map = file.Map(purpose, page, 0);
        if (map == MAP_FAILED) return Status::kNoResources;
        file.header = static_cast<ObjectHeader*>(map);
        file.headerBytes = page;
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
    // Through a description opened for the mapping alone and closed at once,
    // never through the one that carries this holder's locks. A mapping
    // keeps its description alive, and Linux may tear down the memory of a
    // killed process after its parent has reaped it (seen for ~100 ms with
    // processes of many threads under ThreadSanitizer's runtime): locks on a
    // mapped description would make a dead holder look alive that long.
    // Without /proc the holder's own description is mapped.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const int own = open(path.c_str(), O_RDWR | O_CLOEXEC);
    void* map = Calls().mapObject(purpose, length, PROT_READ | PROT_WRITE, MAP_SHARED,
                                  own >= 0 ? own : fd, offset);
    if (own >= 0) {
        const int error = errno;
        close(own);
        errno = error;
    }
    return map;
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
    int fd = memfd_create("sessionlink", MFD_CLOEXEC);
    if (fd < 0) return FromErrno(errno);
    std::shared_ptr<ObjectFile> file(new ObjectFile());
    file->fd = fd;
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
    int fd = openat(dirfd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return FromErrno(errno);
    std::shared_ptr<ObjectFile> made(new ObjectFile());
    made->fd = fd;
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
    out.reset();
    std::string fileName;
    if (!NamespaceDir::EncodeName(name, fileName)) return Status::kInvalidName;
    NamespaceDir::Ref dir;
    if (Status s = NamespaceDir::Get(dir); s != Status::kOk) return s;
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        bool retry = false;
        Status s = ObjectFileAccess::Visit(dir, fileName, name, kind, Mode::kHold, &out, retry);
        if (!retry) return s;
    }
    return Status::kFailed;
}

std::shared_ptr<ObjectFile> ObjectFile::Peek(const char* name) {
    std::string fileName;
    if (!NamespaceDir::EncodeName(name, fileName)) return nullptr;
    NamespaceDir::Ref dir;
    if (NamespaceDir::Get(dir) != Status::kOk) return nullptr;
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        bool retry = false;
        std::shared_ptr<ObjectFile> look;
        Status s = ObjectFileAccess::Visit(dir, fileName, name, ObjectKind::kSection,
                                           Mode::kInspect, &look, retry);
        if (!retry) return s == Status::kOk ? look : nullptr;
    }
    return nullptr;
}

bool ObjectFile::HolderLockHeld() const {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kHolderByte;
    fl.l_len = 1;
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
    return fl.l_type != F_UNLCK;
}

void ObjectFile::ReclaimIfDead(const NamespaceDir::Ref& dir, const std::string& fileName) {
    bool retry = false;
    ObjectFileAccess::Visit(dir, fileName, nullptr, ObjectKind::kSection, Mode::kReclaim, nullptr,
                            retry);
}

ObjectFile::~ObjectFile() {
    if (mark != nullptr) HolderKeeper::Unmark(mark);
    if (!fileName.empty()) {
        Gate gate(fd);
        // Upgrading our shared lock succeeds only when no other holder is
        // left: then the object ends here, as on Windows.
        if (LockByte(fd, F_WRLCK, kHolderByte, false) == 0) {
            header->state = kStateRetired;
            struct stat mine {
            }, named{};
            if (fstat(fd, &mine) == 0 &&
                fstatat(dir->fd, fileName.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                mine.st_dev == named.st_dev && mine.st_ino == named.st_ino) {
                unlinkat(dir->fd, fileName.c_str(), 0);
            }
        }
        // Explicitly: without /proc the header is mapped through this
        // description, and a mapping kept keeps it (and its locks) alive.
        LockByte(fd, F_UNLCK, kHolderByte, false);
    }
    if (header != nullptr && !keepMapped) munmap(header, headerBytes);
    if (fd >= 0) close(fd);
}

}  // namespace sessionlink::platform::posix
