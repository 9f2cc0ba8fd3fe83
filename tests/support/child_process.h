#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sessionlink::testing {

class Event;

// A child process running this test binary in a role (see roles.h). Its
// standard output and error go to a temporary file that Output() reads back;
// its standard input is empty. Each step of the set-up is checked: when one
// fails, Started() is false and Output() says which step and why. A child
// still running when the object dies is killed (and, on POSIX, reaped): no
// test leaves a process behind. One interface, two sources chosen by the
// build: child_process.cpp (CreateProcessA) and posix_child_process.cpp
// (posix_spawn, a pidfd for the waits).
class ChildProcess {
  public:
    static constexpr uint32_t kNoExit = 0xFFFFFFFFu;

    ChildProcess(const std::string& role, const std::vector<std::string>& args);
    // The same role in another test program (the other architecture's build
    // of this one, say), given by its path.
    ChildProcess(const std::string& program, const std::string& role,
                 const std::vector<std::string>& args);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const;
    // Waits up to timeoutMs; the exit code (on POSIX, 128 + the signal for a
    // child a signal ended), or kNoExit on time-out.
    uint32_t Wait(uint32_t timeoutMs);
    // Waits up to timeoutMs for the child to set the event, giving up at once
    // if the child ends first; true when the event was set (event.cpp).
    bool WaitForSignalOrExit(Event& event, uint32_t timeoutMs);
    // Ends the child (Windows: exit code 99; POSIX: SIGKILL) and waits for it
    // to be gone.
    void Kill();
    std::string Output() const;
    uint32_t Pid() const { return static_cast<uint32_t>(pid); }

  private:
    void* process = nullptr;  // Windows: the process handle
    int64_t pid = -1;
    int pidfd = -1;       // POSIX: a descriptor that polls readable at the end
    bool reaped = false;  // POSIX: its status has been collected
    uint32_t exitCode = kNoExit;
    std::string outputPath;
    std::string setupError;
};

// A name unique to this process and call, for kernel objects of one test:
// tests run in parallel and must never share names by accident.
std::string UniqueName(const std::string& prefix);

}  // namespace sessionlink::testing
