#include "platform/object_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/posix/namespace_dir.h"
#include "platform/posix/object_file.h"
#include "platform/posix/object_header.h"

namespace sessionlink::platform {

using posix::NamespaceDir;
using posix::ObjectFile;
using posix::ObjectHeader;

namespace {

// The holder lock's byte (see posix/object_file.h): a live holder keeps a
// shared lock on it.
constexpr off_t kHolderByte = 1;

// One file of the directory as List saw it, with what tells it from a file
// that later takes its name.
struct Seen {
    ObjectDirectory::Entry entry;
    std::string fileName;
    dev_t dev = 0;
    ino_t ino = 0;
    uint64_t dataOffset = 0;
};

bool PrivateDir(const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// Opens the namespace directory for reading, without making it. -1 with
// kOk when it does not exist.
Status OpenDirectory(int& fd) {
    fd = -1;
    const std::string path = NamespaceDir::Path();
    int dir = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return errno == ENOENT ? Status::kOk : Status::kAccessDenied;
    struct stat st {};
    if (fstat(dir, &st) != 0 || !PrivateDir(st)) {
        close(dir);
        return Status::kAccessDenied;
    }
    fd = dir;
    return Status::kOk;
}

// Whether some description holds the holder lock. Asks only (F_OFD_GETLK):
// nothing is taken.
bool HolderLockHeld(int fd) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kHolderByte;
    fl.l_len = 1;
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return true;  // cannot tell: never call it dead
    return fl.l_type != F_UNLCK;
}

// Reads one file's header through a read-only mapping of its first page.
// False for anything that is not a live or dead object of this layer.
bool Look(int dirfd, const char* fileName, Seen& out) {
    struct stat st {};
    if (fstatat(dirfd, fileName, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) return false;
    int fd = openat(dirfd, fileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = false;
    const size_t page = posix::PageSize();
    if (fstat(fd, &st) == 0 && st.st_nlink > 0 && static_cast<uint64_t>(st.st_size) >= page) {
        void* map = mmap(nullptr, page, PROT_READ, MAP_SHARED, fd, 0);
        if (map != MAP_FAILED) {
            // A private copy: the page is shared with processes that may be
            // writing it.
            ObjectHeader h;
            std::memcpy(&h, map, sizeof h);
            munmap(map, page);
            const bool known = h.magic == posix::kObjectMagic &&
                               h.version == posix::kObjectVersion && h.kind >= 1 && h.kind <= 3 &&
                               h.nameLength > 0 && h.nameLength <= kMaxNameLength &&
                               h.state == posix::kStateLive;
            if (known) {
                out.entry.name.assign(h.name, h.nameLength);
                out.entry.kind = static_cast<ObjectKind>(h.kind);
                out.entry.size = out.entry.kind == ObjectKind::kSection ? h.dataSize : 0;
                out.entry.held = HolderLockHeld(fd);
                out.fileName = fileName;
                out.dev = st.st_dev;
                out.ino = st.st_ino;
                out.dataOffset = h.dataOffset;
                ok = true;
            }
        }
    }
    close(fd);
    return ok;
}

// The file of the object `name` of that kind, looked at: kOk with `seen`
// and the directory's descriptor in dirfd, which the caller closes.
Status LookUp(const char* name, ObjectKind kind, int& dirfd, Seen& seen) {
    dirfd = -1;
    std::string fileName;
    if (!NamespaceDir::EncodeName(name, fileName)) return Status::kInvalidName;
    if (Status s = OpenDirectory(dirfd); s != Status::kOk) return s;
    if (dirfd < 0) return Status::kNotFound;
    if (Look(dirfd, fileName.c_str(), seen) && seen.entry.name == name && seen.entry.kind == kind)
        return Status::kOk;
    close(dirfd);
    dirfd = -1;
    return Status::kNotFound;
}

Status ListSeen(std::vector<Seen>& out) {
    out.clear();
    int dirfd = -1;
    if (Status s = OpenDirectory(dirfd); s != Status::kOk || dirfd < 0) return s;
    // Names first, then the looks: readdir's stream is not ours to share.
    std::vector<std::string> names;
    int listing = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (DIR* d = listing >= 0 ? fdopendir(listing) : nullptr) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') names.emplace_back(e->d_name);
        }
        closedir(d);
    } else if (listing >= 0) {
        close(listing);
    }
    for (const std::string& name : names) {
        Seen seen;
        if (Look(dirfd, name.c_str(), seen)) out.push_back(std::move(seen));
    }
    close(dirfd);
    return Status::kOk;
}

}  // namespace

void ObjectDirectory::View::Close() {
    if (base != nullptr) munmap(base, mapped);
    data = nullptr;
    size = 0;
    base = nullptr;
    mapped = 0;
}

std::string ObjectDirectory::Location() {
    return NamespaceDir::Path();
}

Status ObjectDirectory::List(std::vector<Entry>& out) {
    std::vector<Seen> seen;
    Status s = ListSeen(seen);
    out.clear();
    for (Seen& one : seen) out.push_back(std::move(one.entry));
    return s;
}

Status ObjectDirectory::Find(const char* name, ObjectKind kind, Entry& out) {
    int dirfd = -1;
    Seen seen;
    if (Status s = LookUp(name, kind, dirfd, seen); s != Status::kOk) return s;
    close(dirfd);
    out = std::move(seen.entry);
    return Status::kOk;
}

Status ObjectDirectory::ReclaimDead(std::vector<Entry>& removed) {
    removed.clear();
    std::vector<Seen> before;
    if (Status s = ListSeen(before); s != Status::kOk) return s;
    NamespaceDir::Ref dir;
    if (Status s = NamespaceDir::Get(dir); s != Status::kOk) return s;
    for (Seen& one : before) {
        if (one.entry.held) continue;
        // Decides again under the object's gate: it may have gained a
        // holder since the look, and then it stays.
        ObjectFile::ReclaimIfDead(dir, one.fileName);
        struct stat st {};
        const bool gone = fstatat(dir->fd, one.fileName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                          st.st_dev != one.dev || st.st_ino != one.ino;
        if (gone) removed.push_back(std::move(one.entry));
    }
    return Status::kOk;
}

Status ObjectDirectory::MapReadOnly(const char* name, View& out) {
    out.Close();
    int dirfd = -1;
    Seen seen;
    if (Status s = LookUp(name, ObjectKind::kSection, dirfd, seen); s != Status::kOk) return s;
    int fd = seen.entry.held
                 ? openat(dirfd, seen.fileName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)
                 : -1;
    close(dirfd);
    if (fd < 0) return Status::kNotFound;
    struct stat st {};
    const size_t page = posix::PageSize();
    Status result = Status::kNotFound;
    // The same file as looked at, and its data wholly inside it.
    if (fstat(fd, &st) == 0 && st.st_dev == seen.dev && st.st_ino == seen.ino &&
        seen.dataOffset % page == 0 && seen.dataOffset >= page &&
        seen.dataOffset < static_cast<uint64_t>(st.st_size)) {
        const uint64_t available = static_cast<uint64_t>(st.st_size) - seen.dataOffset;
        const size_t length = static_cast<size_t>(
            std::min<uint64_t>(available, posix::RoundUp(seen.entry.size, page)));
        void* map = length > 0 ? mmap(nullptr, length, PROT_READ, MAP_SHARED, fd,
                                      static_cast<off_t>(seen.dataOffset))
                               : MAP_FAILED;
        if (map != MAP_FAILED) {
            out.base = map;
            out.mapped = length;
            out.data = static_cast<const unsigned char*>(map);
            out.size = length;
            result = Status::kOk;
        } else {
            result = Status::kNoResources;
        }
    }
    close(fd);
    return result;
}

}  // namespace sessionlink::platform
