/*
 * Finds the tracepoint's number in tracefs, opens a perf event on it for one process and reads the
 * running total from that descriptor, which stays negative while nothing is counted.
 */
#include "syscall_counter.h"

#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace peerbench {
namespace {

long long TracepointId() {
    for (const char* dir : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"}) {
        std::string path = std::string(dir) + "/events/raw_syscalls/sys_enter/id";
        if (FILE* f = std::fopen(path.c_str(), "r")) {
            long long id = -1;
            if (std::fscanf(f, "%lld", &id) != 1) id = -1;
            std::fclose(f);
            if (id >= 0) return id;
        }
    }
    return -1;
}

}  // namespace

SyscallCounter::~SyscallCounter() {
    if (fd_ >= 0) close(fd_);
}

bool SyscallCounter::Attach(pid_t pid) {
    // Looked up once, on the first call; a failed lookup (-1) is kept too, so later calls fail
    // without trying again.
    static const long long id = TracepointId();
    if (id < 0) {
        error_ = "no raw_syscalls:sys_enter id in tracefs (not mounted or not readable)";
        return false;
    }
    perf_event_attr a{};
    a.size = sizeof a;
    a.type = PERF_TYPE_TRACEPOINT;
    a.config = static_cast<unsigned long long>(id);
    a.inherit = 1;
    // pid with cpu -1 follows the task on whichever CPU it runs; counting starts at once because
    // a.disabled stays 0.
    fd_ = static_cast<int>(syscall(SYS_perf_event_open, &a, pid, -1, -1, PERF_FLAG_FD_CLOEXEC));
    if (fd_ < 0) {
        error_ = std::string("perf_event_open: ") + std::strerror(errno) +
                 " (needs root or a lower kernel.perf_event_paranoid)";
        return false;
    }
    return true;
}

long long SyscallCounter::Read() const {
    if (fd_ < 0) return -1;
    uint64_t v = 0;
    // With read_format left 0, the kernel returns one 64-bit value, so any other length is a
    // failure.
    if (read(fd_, &v, sizeof v) != sizeof v) return -1;
    return static_cast<long long>(v);
}

}  // namespace peerbench
