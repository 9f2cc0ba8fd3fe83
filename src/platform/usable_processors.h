#pragma once

#include <string_view>

namespace sessionlink::platform {

// How many processors this process can really keep busy at once: the ones
// its affinity mask lets it run on, fewer when its control group's CPU
// quota allows less time than that. A quota counts in whole processors,
// rounded down (1.5 processors' time leaves no whole one beside a thread
// that works), and never below one. These are the pure rules over the
// texts the kernel gives; UsableProcessors() reads them.

// A quota's whole processors from a cgroup v2 `cpu.max` ("150000 100000":
// 1; "max 100000": 0, no limit); 0 too for text it cannot read.
unsigned ProcessorsOfCpuMax(std::string_view cpuMax);
// The same from cgroup v1's `cpu.cfs_quota_us` and `cpu.cfs_period_us`
// ("-1": no limit).
unsigned ProcessorsOfCfsQuota(std::string_view quotaUs, std::string_view periodUs);
// The process's cgroup path in `/proc/self/cgroup` text: the unified
// hierarchy's ("0::/a/b") when unified, else the v1 hierarchy whose
// controllers include cpu ("4:cpu,cpuacct:/a/b"); empty when none.
std::string_view CgroupPathOf(std::string_view procSelfCgroup, bool unified);
// The processors of an affinity mask of `affinity` processors under a quota
// of `quota` (0: no quota): at least one.
unsigned UsableOf(unsigned affinity, unsigned quota);

// This process's usable processors now: its affinity mask (posix:
// sched_getaffinity; Windows: GetProcessAffinityMask), then on posix its
// cgroup's quota and every ancestor's (v2 cpu.max, v1 cfs quota). A few
// system calls and no allocation (the look runs on waiting threads):
// callers look now and then, never per packet.
unsigned UsableProcessors();
#ifndef _WIN32
// The quota part of it, for a process whose /proc/self/cgroup reads
// procSelfCgroup, with the cgroup file systems mounted under cgroupRoot
// (/sys/fs/cgroup: v2 there or at unified/, v1 at cpu,cpuacct/ or cpu/);
// 0: no quota.
unsigned QuotaProcessorsIn(std::string_view procSelfCgroup, std::string_view cgroupRoot);
#endif

}  // namespace sessionlink::platform
