#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sessionlink::testing {

class Event;

// A child process running this test binary in a role (see roles.h), started
// with CreateProcessA. Its standard output and error go to a temporary file
// that Output() reads back; its standard input is empty. Each step of the
// set-up is checked: when one fails, Started() is false and Output() says
// which step and why. A child still running when the object dies is killed:
// no test leaves a process behind. posix_child_process.h has the same
// interface; portable tests include the one the build names
// (SESSIONLINK_TEST_CHILD_PROCESS_HEADER).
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

    bool Started() const { return process != nullptr; }
    // Waits up to timeoutMs; the exit code, or kNoExit on time-out.
    uint32_t Wait(uint32_t timeoutMs);
    // Waits up to timeoutMs for the child to set the event, giving up at once
    // if the child ends first; true when the event was set (event.cpp).
    bool WaitForSignalOrExit(Event& event, uint32_t timeoutMs);
    // Ends the child (exit code 99) and waits for it to be gone.
    void Kill();
    std::string Output() const;
    uint32_t Pid() const { return pid; }

  private:
    HANDLE process = nullptr;
    uint32_t pid = 0;
    std::string outputPath;
    std::string setupError;
};

// A name unique to this process and call, for kernel objects of one test:
// tests run in parallel and must never share names by accident.
std::string UniqueName(const std::string& prefix);

// Waits on a handle for at most timeoutMs; true when it was signalled (for
// the Windows-only tests of kernel objects).
bool WaitSignalled(HANDLE h, uint32_t timeoutMs);

}  // namespace sessionlink::testing
