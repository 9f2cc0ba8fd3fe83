#pragma once

// Counts the system calls a process and every thread it starts later
// make, from outside and without slowing them: a perf counter on the
// raw_syscalls:sys_enter tracepoint, inherited by new threads, opened on
// the process before it starts any thread. Reading it sums the threads
// alive and gone. Needs the tracepoint's id from tracefs and permission
// for perf_event_open (root, or kernel.perf_event_paranoid low enough).

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace peerbench {

class SyscallCounter {
  public:
    SyscallCounter() = default;
    SyscallCounter(const SyscallCounter&) = delete;
    SyscallCounter& operator=(const SyscallCounter&) = delete;
    ~SyscallCounter();

    // False, with the reason in error(), when counting is not possible here.
    bool Attach(pid_t pid);
    bool Counting() const { return fd_ >= 0; }
    // The count so far, or -1 when not counting.
    long long Read() const;
    const std::string& error() const { return error_; }

  private:
    int fd_ = -1;
    std::string error_;
};

}  // namespace peerbench
