#include "platform/posix/namespace_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/fork_guard.h"
#include "platform/posix/object_file.h"
#include "platform/thread_annotations.h"
#include "platform/thread_mutex.h"
#include "platform/thread_mutex_lock.h"

namespace sessionlink::platform::posix {

namespace {

// One file-name component holds 255 bytes; stay below with room to spare.
constexpr size_t kMaxReadableFileName = 240;

struct Registered {
    std::string path;
    NamespaceDir::Ref dir;
};

// Guards gDirs. Never destroyed: threads that still run at exit may use it
// after Release.
ThreadMutex gDirsLock;
// The directories this process has opened, made on first use; objects keep
// using the one they were made in, through their own reference.
std::vector<Registered>* gDirs SL_GUARDED_BY(gDirsLock) SL_PT_GUARDED_BY(gDirsLock) = nullptr;

// Held across fork(), so that the child's copy of the list of directories is whole.
void LockDirsForFork() SL_ACQUIRE(gDirsLock) {
    gDirsLock.Lock();
}
void UnlockDirsAfterFork() SL_RELEASE(gDirsLock) {
    gDirsLock.Unlock();
}
[[maybe_unused]] const bool forkHandlersSet =
    AtFork(ForkOrder::kNamespaceDirs, &LockDirsForFork, &UnlockDirsAfterFork, &UnlockDirsAfterFork);

bool Private(const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

uint64_t Fnv1a(const char* bytes, size_t n, uint64_t basis) {
    uint64_t h = basis;
    for (size_t i = 0; i < n; ++i) {
        h ^= static_cast<unsigned char>(bytes[i]);
        h *= 0x100000001b3ull;
    }
    return h;
}

void AppendHex(std::string& out, uint64_t v) {
    static const char kDigits[] = "0123456789abcdef";
    for (int shift = 60; shift >= 0; shift -= 4) out += kDigits[(v >> shift) & 0xF];
}

// A relative path would name another directory in each working directory:
// never a namespace, whatever it names now.
bool Absolute(const std::string& path) {
    return !path.empty() && path[0] == '/';
}

// Opens the directory at path for reading if it is private to this user;
// kOk and no descriptor when it does not exist.
Status OpenIfPrivate(const std::string& path, UniqueFd& fd) {
    if (!Absolute(path)) return Status::kNamespaceInvalid;
    UniqueFd dir(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.Valid()) {
        const int why = errno;
        if (why == ENOENT) return Status::kOk;
        if (why == EMFILE || why == ENFILE) return Status::kNoResources;
        // ENOTDIR: the path itself is something else than a directory (not
        // ours to use), or a component above it is (no directory can be
        // there).
        struct stat st {};
        if (why == ENOTDIR && lstat(path.c_str(), &st) != 0) return Status::kNamespaceInvalid;
        return Status::kAccessDenied;
    }
    struct stat st {};
    if (fstat(dir.Get(), &st) != 0 || !Private(st)) return Status::kAccessDenied;
    fd = std::move(dir);
    return Status::kOk;
}

Status OpenPrivateDir(const std::string& path, UniqueFd& fd) {
    if (!Absolute(path)) return Status::kNamespaceInvalid;
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        if (errno == ENOSPC || errno == ENOMEM) return Status::kNoResources;
        // No parent to make it in: a configuration fault, not a refusal.
        return errno == ENOENT || errno == ENOTDIR ? Status::kNamespaceInvalid
                                                   : Status::kAccessDenied;
    }
    const Status s = OpenIfPrivate(path, fd);
    // Removed again since it was made: not ours to use.
    return s == Status::kOk && !fd.Valid() ? Status::kAccessDenied : s;
}

}  // namespace

std::string NamespaceDir::Path() {
    const char* configured = std::getenv(kPathVariable);
    if (configured != nullptr && configured[0] != '\0') return configured;
    return "/dev/shm/sessionlink-" + std::to_string(geteuid());
}

Status NamespaceDir::OpenExisting(UniqueFd& fd) {
    return OpenIfPrivate(Path(), fd);
}

Status NamespaceDir::Get(Ref& dir) {
    std::string path = Path();
    Ref found;
    bool fresh = false;
    {
        ThreadMutexLock lock(gDirsLock);
        if (gDirs == nullptr) gDirs = new std::vector<Registered>();
        for (const Registered& r : *gDirs) {
            if (r.path == path) found = r.dir;
        }
        if (!found) {
            UniqueFd fd;
            Status s = OpenPrivateDir(path, fd);
            if (s != Status::kOk) return s;
            found = std::make_shared<const Descriptor>(std::move(fd));
            gDirs->push_back({path, found});
            fresh = true;
        }
    }
    // Checked on every use: a directory someone opened up to others since is
    // no longer a private namespace.
    struct stat st {};
    if (fstat(found->fd, &st) != 0 || !Private(st)) return Status::kAccessDenied;
    if (fresh) Sweep(found);
    dir = std::move(found);
    return Status::kOk;
}

void NamespaceDir::Release() {
    std::vector<Registered>* dirs = nullptr;
    {
        ThreadMutexLock lock(gDirsLock);
        std::swap(dirs, gDirs);
    }
    delete dirs;
}

bool NamespaceDir::EncodeName(const char* name, std::string& fileName) {
    if (name == nullptr) return false;
    size_t n = std::strlen(name);
    if (n == 0 || n > kMaxNameLength) return false;
    static const char kDigits[] = "0123456789ABCDEF";
    fileName.clear();
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     c == '_' || c == '-';
        if (plain) {
            fileName += static_cast<char>(c);
        } else {
            fileName += '%';
            fileName += kDigits[c >> 4];
            fileName += kDigits[c & 0xF];
        }
    }
    if (fileName.size() > kMaxReadableFileName) {
        fileName = "~";
        AppendHex(fileName, Fnv1a(name, n, 0xcbf29ce484222325ull));
        AppendHex(fileName, Fnv1a(name, n, 0x84222325cbf29ce4ull ^ n));
    }
    return true;
}

void NamespaceDir::Sweep(const Ref& where) {
    // A descriptor of its own: a dup would share (and move) its offset.
    UniqueFd listing(openat(where->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing.Valid()) return;
    DIR* dir = fdopendir(listing.Get());
    if (dir == nullptr) return;
    listing.Release();  // the DIR owns it now; closedir closes it
    // Names first, then the reclaim: the directory changes under readdir.
    std::vector<std::string> names;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        names.emplace_back(e->d_name);
    }
    closedir(dir);
    for (const std::string& fileName : names) ObjectFile::ReclaimIfDead(where, fileName);
}

}  // namespace sessionlink::platform::posix
