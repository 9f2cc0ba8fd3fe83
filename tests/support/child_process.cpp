/*
 * Starts a program, by default the running test executable, as a child process in a named role and
 * collects its output in a temporary file. The constructor does all the set-up and does not throw
 * on a failed step: it leaves either a process handle or a text in setupError, so callers check
 * Started first. Wait and Kill then act on the handle, Output reads the file or reports the set-up
 * error, and the destructor ends the child before removing the file.
 */
#include "support/child_process.h"

#include <windows.h>

#include <atomic>
#include <fstream>
#include <sstream>

namespace sessionlink::testing {

namespace {

std::string SelfPath() {
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    return std::string(path, n);
}

// Keeps a path or argument with spaces in one piece, and an empty one present as "". Quotes inside
// s are not escaped, so it must contain none.
std::string Quote(const std::string& s) {
    return "\"" + s + "\"";
}

}  // namespace

// The process id separates test processes running at once and the counter separates calls within
// one, giving for example sltest_ready_1234_0.
std::string UniqueName(const std::string& prefix) {
    static std::atomic<unsigned> counter{0};
    std::ostringstream out;
    out << "sltest_" << prefix << "_" << GetCurrentProcessId() << "_" << counter.fetch_add(1);
    return out.str();
}

bool ChildProcess::Started() const {
    return process != nullptr;
}

namespace {

// Owns a handle of the set-up, closed whatever step fails.
struct OwnedHandle {
    HANDLE h = INVALID_HANDLE_VALUE;
    ~OwnedHandle() {
        if (h != INVALID_HANDLE_VALUE && h != nullptr) CloseHandle(h);
    }
};

// Reads the thread's last error, so call it straight after the failed step, before another API
// call replaces the code.
std::string Failed(const char* step) {
    return std::string(step) + " failed (error " + std::to_string(GetLastError()) + ")";
}

}  // namespace

ChildProcess::ChildProcess(const std::string& role, const std::vector<std::string>& args)
    : ChildProcess(SelfPath(), role, args) {}

ChildProcess::ChildProcess(const std::string& program, const std::string& role,
                           const std::vector<std::string>& args) {
    char dir[MAX_PATH];
    char file[MAX_PATH];
    const DWORD dirLength = GetTempPathA(MAX_PATH, dir);
    // A result of MAX_PATH or more is the size needed, not a length written, so dir would hold no
    // usable path.
    if (dirLength == 0 || dirLength >= MAX_PATH) {
        setupError = Failed("GetTempPathA");
        return;
    }
    if (GetTempFileNameA(dir, "slc", 0, file) == 0) {
        setupError = Failed("GetTempFileNameA");
        return;
    }
    // GetTempFileNameA has already created the file; storing the path now lets the destructor
    // delete it even if a later step fails.
    outputPath = file;

    // The child writes its standard output and error into the file, and
    // reads an empty standard input: it never waits on, or takes input meant
    // for, the test runner.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    OwnedHandle out{CreateFileA(file, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (out.h == INVALID_HANDLE_VALUE) {
        setupError = Failed("CreateFileA of the output file");
        return;
    }
    OwnedHandle in{CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (in.h == INVALID_HANDLE_VALUE) {
        setupError = Failed("CreateFileA of NUL");
        return;
    }

    std::string cmd = Quote(program) + " --role " + role;
    for (const auto& a : args) cmd += " " + Quote(a);

    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in.h;
    // Both streams share one handle and so one file position: neither overwrites the other.
    si.hStdOutput = out.h;
    si.hStdError = out.h;
    PROCESS_INFORMATION pi{};
    // CreateProcessA takes a writable, null-terminated command line, hence the copy.
    std::vector<char> line(cmd.begin(), cmd.end());
    line.push_back('\0');
    // Wine now and then refuses a process start with ERROR_INTERNAL_ERROR
    // while many processes start at once (outside the library); such a start
    // is tried again, a few times.
    BOOL started = FALSE;
    for (int attempt = 0; attempt < 5; ++attempt) {
        started = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                 &si, &pi);
        if (started || GetLastError() != ERROR_INTERNAL_ERROR) break;
        Sleep(100);
    }
    if (!started) {
        setupError = Failed("CreateProcessA");
        return;
    }
    CloseHandle(pi.hThread);
    process = pi.hProcess;
    pid = pi.dwProcessId;
}

ChildProcess::~ChildProcess() {
    if (process != nullptr) {
        // Kill waits for the process to end, which closes its handle on the output file; while
        // that is open, the deletion below would fail.
        if (WaitForSingleObject(process, 0) != WAIT_OBJECT_0) Kill();
        CloseHandle(process);
    }
    if (!outputPath.empty()) DeleteFileA(outputPath.c_str());
}

// A time-out of 0 just polls. kNoExit means not started or still running; the exit code can be
// read repeatedly while the handle is open.
uint32_t ChildProcess::Wait(uint32_t timeoutMs) {
    if (process == nullptr) return kNoExit;
    if (WaitForSingleObject(process, timeoutMs) != WAIT_OBJECT_0) return kNoExit;
    DWORD code = kNoExit;
    GetExitCodeProcess(process, &code);
    return code;
}

void ChildProcess::Kill() {
    if (process == nullptr) return;
    TerminateProcess(process, 99);
    // TerminateProcess only requests the end, so wait for it, at most ten seconds.
    WaitForSingleObject(process, 10000);
}

std::string ChildProcess::Output() const {
    if (!setupError.empty()) return "the child was not started: " + setupError;
    std::ifstream in(outputPath, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace sessionlink::testing
