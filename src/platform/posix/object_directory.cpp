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
using posix::UniqueFd;

namespace {

// One file of the directory as List saw it, with what tells it from a file
// that later takes its name.
struct Seen {
    ObjectDirectory::Entry entry;
    std::string fileName;
    dev_t dev = 0;
    ino_t ino = 0;
    uint64_t dataOffset = 0;
};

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
                // A failed test counts as held: never call a live one dead.
                out.entry.held = posix::HoldersOf(fd) != posix::Holders::kNone;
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
// and the directory open in `dir`.
Status LookUp(const char* name, ObjectKind kind, UniqueFd& dir, Seen& seen) {
    std::string fileName;
    if (!NamespaceDir::EncodeName(name, fileName)) return Status::kInvalidName;
    if (Status s = NamespaceDir::OpenExisting(dir); s != Status::kOk) return s;
    const bool found = dir.Valid() && Look(dir.Get(), fileName.c_str(), seen) &&
                       seen.entry.name == name && seen.entry.kind == kind;
    return found ? Status::kOk : Status::kNotFound;
}

Status ListSeen(std::vector<Seen>& out) {
    out.clear();
    UniqueFd dir;
    if (Status s = NamespaceDir::OpenExisting(dir); s != Status::kOk || !dir.Valid()) return s;
    // Names first, then the looks: readdir's stream is not ours to share.
    std::vector<std::string> names;
    UniqueFd listing(openat(dir.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (DIR* d = listing.Valid() ? fdopendir(listing.Get()) : nullptr) {
        listing.Release();  // closedir closes it
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') names.emplace_back(e->d_name);
        }
        closedir(d);
    }
    for (const std::string& name : names) {
        Seen seen;
        if (Look(dir.Get(), name.c_str(), seen)) out.push_back(std::move(seen));
    }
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
    UniqueFd dir;
    Seen seen;
    if (Status s = LookUp(name, kind, dir, seen); s != Status::kOk) return s;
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
    UniqueFd fd;
    Seen seen;
    {
        UniqueFd dir;
        if (Status s = LookUp(name, ObjectKind::kSection, dir, seen); s != Status::kOk) return s;
        if (seen.entry.held)
            fd.Reset(openat(dir.Get(), seen.fileName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!fd.Valid()) return Status::kNotFound;
    struct stat st {};
    const size_t page = posix::PageSize();
    // The same file as looked at, and its data wholly inside it.
    if (fstat(fd.Get(), &st) != 0 || st.st_dev != seen.dev || st.st_ino != seen.ino ||
        seen.dataOffset % page != 0 || seen.dataOffset < page ||
        seen.dataOffset >= static_cast<uint64_t>(st.st_size)) {
        return Status::kNotFound;
    }
    const uint64_t available = static_cast<uint64_t>(st.st_size) - seen.dataOffset;
    const size_t length =
        static_cast<size_t>(std::min<uint64_t>(available, posix::RoundUp(seen.entry.size, page)));
    void* map = length > 0 ? mmap(nullptr, length, PROT_READ, MAP_SHARED, fd.Get(),
                                  static_cast<off_t>(seen.dataOffset))
                           : MAP_FAILED;
    if (map == MAP_FAILED) return Status::kNoResources;
    out = View(map, length);
    return Status::kOk;
}

}  // namespace sessionlink::platform
