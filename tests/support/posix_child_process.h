#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sessionlink::testing {

class Event;

// A child process running this test binary in a role (see roles.h), the
// POSIX counterpart of child_process.h with the same interface: started with
// posix_spawn, its standard output and error in a temporary file that
// Output() reads back, its standard input /dev/null. Each step of the set-up
// is checked: when one fails, Started() is false and Output() says which step
// and why. A child still running when the object dies is killed and reaped:
// no test leaves a process behind.
class ChildProcess {
  public:
    static constexpr uint32_t kNoExit = 0xFFFFFFFFu;

    ChildProcess(const std::string& role, const std::vector<std::string>& args);
    // The same role in another test program, given by its path.
    ChildProcess(const std::string& program, const std::string& role,
                 const std::vector<std::string>& args);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return pid > 0; }
    // Waits up to timeoutMs; the exit code (128 + the signal for a child a
    // signal ended), or kNoExit on time-out.
    uint32_t Wait(uint32_t timeoutMs);
    // Waits up to timeoutMs for the child to set the event, giving up at once
    // if the child ends first; true when the event was set (event.cpp).
    bool WaitForSignalOrExit(Event& event, uint32_t timeoutMs);
    // SIGKILL, then reaps the child.
    void Kill();
    std::string Output() const;
    uint32_t Pid() const { return static_cast<uint32_t>(pid); }

  private:
    pid_t pid = -1;
    int pidfd = -1;
    bool reaped = false;
    uint32_t exitCode = kNoExit;
    std::string outputPath;
    std::string setupError;
};

// A name unique to this process and call, for kernel objects of one test:
// tests run in parallel and must never share names by accident.
std::string UniqueName(const std::string& prefix);

}  // namespace sessionlink::testing
