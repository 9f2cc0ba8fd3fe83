#include "platform/usable_processors.h"

#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <unistd.h>

#include <cstring>

namespace sessionlink::platform {

namespace {

// A path built in place, without allocating (the look runs on waiting
// threads, whose flow must allocate nothing once steady); too long a path
// reads as a file that is not there.
class PathBuffer {
  public:
    bool Set(std::string_view a, std::string_view b = {}, std::string_view c = {}) {
        length = 0;
        fits = true;
        Append(a);
        Append(b);
        Append(c);
        return fits;
    }
    void Append(std::string_view part) {
        if (part.empty()) return;
        if (part.size() >= sizeof text - length) {
            fits = false;
            return;
        }
        std::memcpy(text + length, part.data(), part.size());
        length += part.size();
        text[length] = '\0';
    }
    std::string_view View() const { return {text, length}; }
    const char* CStr() const { return fits ? text : ""; }
    size_t Length() const { return length; }
    // Cuts the path back to `size` characters.
    void CutTo(size_t size) {
        length = size;
        text[length] = '\0';
    }

  private:
    char text[PATH_MAX] = {};
    size_t length = 0;
    bool fits = true;
};

// A small kernel file's text in `text` (empty when it cannot be read).
std::string_view ReadSmallFile(const char* path, char* text, size_t capacity) {
    if (*path == '\0') return {};
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    const ssize_t n = ::read(fd, text, capacity);
    ::close(fd);
    return n > 0 ? std::string_view(text, static_cast<size_t>(n)) : std::string_view();
}

unsigned AffinityProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
    // A mask wider than cpu_set_t (over 1024 processors): no limit to see.
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}

bool Exists(std::string_view dir, const char* name) {
    PathBuffer path;
    return path.Set(dir, name) && ::access(path.CStr(), F_OK) == 0;
}

unsigned CpuMaxAt(std::string_view dir) {
    PathBuffer path;
    char text[128];
    if (!path.Set(dir, "/cpu.max")) return 0;
    return ProcessorsOfCpuMax(ReadSmallFile(path.CStr(), text, sizeof text));
}

unsigned CfsQuotaAt(std::string_view dir) {
    PathBuffer path;
    char quota[64];
    char period[64];
    if (!path.Set(dir, "/cpu.cfs_quota_us")) return 0;
    const std::string_view quotaText = ReadSmallFile(path.CStr(), quota, sizeof quota);
    if (!path.Set(dir, "/cpu.cfs_period_us")) return 0;
    return ProcessorsOfCfsQuota(quotaText, ReadSmallFile(path.CStr(), period, sizeof period));
}

// The smallest quota of a cgroup and its ancestors up to the hierarchy's
// mount: a limit set on any of them holds for the process (0: none). In a
// container whose cgroup namespace hides the path, the walk reaches the
// mount's root, which is the container's own cgroup.
unsigned SmallestQuotaUp(std::string_view mount, std::string_view path,
                         unsigned (*quotaAt)(std::string_view)) {
    while (!path.empty() && (path.back() == '/' || path.back() == '\n')) path.remove_suffix(1);
    PathBuffer dir;
    if (!dir.Set(mount, path)) dir.Set(mount);
    unsigned smallest = 0;
    for (;;) {
        const unsigned quota = quotaAt(dir.View());
        if (quota != 0 && (smallest == 0 || quota < smallest)) smallest = quota;
        if (dir.Length() <= mount.size()) return smallest;
        const size_t slash = dir.View().rfind('/');
        dir.CutTo(slash == std::string_view::npos || slash < mount.size() ? mount.size() : slash);
    }
}

}  // namespace

unsigned QuotaProcessorsIn(std::string_view procSelfCgroup, std::string_view cgroupRoot) {
    const std::string_view unifiedPath = CgroupPathOf(procSelfCgroup, true);
    if (!unifiedPath.empty()) {
        // Mounted at the root alone, or beside v1 hierarchies under unified/.
        for (const char* under : {"", "/unified"}) {
            PathBuffer mount;
            if (!mount.Set(cgroupRoot, under) || !Exists(mount.View(), "/cgroup.controllers"))
                continue;
            const unsigned quota = SmallestQuotaUp(mount.View(), unifiedPath, CpuMaxAt);
            if (quota != 0) return quota;
            break;
        }
    }
    const std::string_view v1Path = CgroupPathOf(procSelfCgroup, false);
    if (v1Path.empty()) return 0;
    for (const char* name : {"/cpu,cpuacct", "/cpu"}) {
        PathBuffer mount;
        if (!mount.Set(cgroupRoot, name) || !Exists(mount.View(), "/cpu.cfs_quota_us")) continue;
        return SmallestQuotaUp(mount.View(), v1Path, CfsQuotaAt);
    }
    return 0;
}

unsigned UsableProcessors() {
    char cgroups[4096];
    return UsableOf(AffinityProcessors(),
                    QuotaProcessorsIn(ReadSmallFile("/proc/self/cgroup", cgroups, sizeof cgroups),
                                      "/sys/fs/cgroup"));
}

}  // namespace sessionlink::platform
