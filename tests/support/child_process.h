#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sessionlink::testing {

// A child process running this test binary in a role (see roles.h). Its
// standard output and error go to a temporary file that Output() reads back;
// its standard input is empty. Each step of the set-up is checked: when one
// fails, Started() is false and Output() says which step and why. A child
// still running when the object dies is killed: no test leaves a process
// behind.
class ChildProcess {
  public:
    static constexpr uint32_t kNoExit = 0xFFFFFFFFu;

    ChildProcess(const std::string& role, const std::vector<std::string>& args);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return process != nullptr; }
    // Waits up to timeoutMs; the exit code, or kNoExit on time-out.
    uint32_t Wait(uint32_t timeoutMs);
    // Waits up to timeoutMs for the child to signal the event, giving up at
    // once if the child ends first; true when the event was signalled.
    bool WaitForSignalOrExit(HANDLE event, uint32_t timeoutMs);
    void Kill();
    std::string Output() const;
    DWORD Pid() const { return pid; }

  private:
    HANDLE process = nullptr;
    DWORD pid = 0;
    std::string outputPath;
    std::string setupError;
};

// A name unique to this process and call, for kernel objects of one test:
// tests run in parallel and must never share names by accident.
std::string UniqueName(const std::string& prefix);

// Waits on a handle for at most timeoutMs; true when it was signalled.
bool WaitSignalled(HANDLE h, uint32_t timeoutMs);

}  // namespace sessionlink::testing
