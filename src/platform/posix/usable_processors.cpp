#include "platform/usable_processors.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <string>

namespace sessionlink::platform {

namespace {

// A small kernel file's text, or empty.
std::string ReadSmallFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char text[4096];
    const ssize_t n = ::read(fd, text, sizeof text);
    ::close(fd);
    return n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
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

// The smallest quota of a cgroup and its ancestors up to the hierarchy's
// mount: a limit set on any of them holds for the process (0: none). In a
// container whose cgroup namespace hides the path, the walk reaches the
// mount's root, which is the container's own cgroup.
template <typename QuotaAt>
unsigned SmallestQuotaUp(std::string dir, const std::string& mount, QuotaAt&& quotaAt) {
    unsigned smallest = 0;
    for (;;) {
        const unsigned quota = quotaAt(dir);
        if (quota != 0 && (smallest == 0 || quota < smallest)) smallest = quota;
        if (dir.size() <= mount.size()) return smallest;
        dir.erase(dir.rfind('/'));
        if (dir.size() < mount.size()) dir = mount;
    }
}

std::string Trimmed(std::string_view path) {
    std::string p(path);
    while (!p.empty() && (p.back() == '/' || p.back() == '\n')) p.pop_back();
    return p;
}

}  // namespace

unsigned QuotaProcessorsIn(std::string_view procSelfCgroup, const std::string& cgroupRoot) {
    const std::string_view unifiedPath = CgroupPathOf(procSelfCgroup, true);
    if (!unifiedPath.empty()) {
        // Mounted at the root alone, or beside v1 hierarchies under unified/.
        for (const std::string& mount : {cgroupRoot, cgroupRoot + "/unified"}) {
            if (::access((mount + "/cgroup.controllers").c_str(), F_OK) != 0) continue;
            const unsigned quota =
                SmallestQuotaUp(mount + Trimmed(unifiedPath), mount, [](const std::string& dir) {
                    return ProcessorsOfCpuMax(ReadSmallFile(dir + "/cpu.max"));
                });
            if (quota != 0) return quota;
            break;
        }
    }
    const std::string_view v1Path = CgroupPathOf(procSelfCgroup, false);
    if (v1Path.empty()) return 0;
    for (const char* name : {"/cpu,cpuacct", "/cpu"}) {
        const std::string mount = cgroupRoot + name;
        if (::access((mount + "/cpu.cfs_quota_us").c_str(), R_OK) != 0) continue;
        return SmallestQuotaUp(mount + Trimmed(v1Path), mount, [](const std::string& dir) {
            return ProcessorsOfCfsQuota(ReadSmallFile(dir + "/cpu.cfs_quota_us"),
                                        ReadSmallFile(dir + "/cpu.cfs_period_us"));
        });
    }
    return 0;
}

unsigned UsableProcessors() {
    return UsableOf(AffinityProcessors(),
                    QuotaProcessorsIn(ReadSmallFile("/proc/self/cgroup"), "/sys/fs/cgroup"));
}

}  // namespace sessionlink::platform
