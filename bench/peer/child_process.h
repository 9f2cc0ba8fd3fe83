#pragma once

// One of a row's two processes, as the driver sees it: this program run
// again in a role, its command pipe and answer pipe, and the system-call
// counter opened on it before it starts any thread.

#include <sys/types.h>

#include <string>
#include <vector>

#include "syscall_counter.h"

namespace peerbench {

// What a process of a row runs under: the first `cpus` processors of the
// bench's own affinity mask (0: the whole mask), and sessionlink's spinning
// off.
struct Confinement {
    int cpus = 0;
    bool spinOff = false;
};

class ChildProcess {
  public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();  // kills and reaps it if it still runs

    // Starts `exe args...` with `keepFds` inherited, under `confine`. The
    // counter is attached between fork and exec, so it sees every thread the
    // program and the libraries it loads ever start.
    bool Start(const std::string& exe, const std::vector<std::string>& args,
               const std::vector<int>& keepFds, bool countSyscalls, const Confinement& confine,
               std::string* error);
    bool Send(const std::string& line);
    // The next answer line, or false after timeoutMs or when the process
    // closed its end.
    bool ReadLine(std::string* line, int timeoutMs);
    // Waits up to timeoutMs for it to exit, then kills it; its exit status,
    // or -1 when it had to be killed.
    int Finish(int timeoutMs);

    long long Syscalls() const { return counter_.Read(); }
    const SyscallCounter& counter() const { return counter_; }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int ctl_ = -1, rep_ = -1;
    std::string pending_;
    SyscallCounter counter_;
};

}  // namespace peerbench
