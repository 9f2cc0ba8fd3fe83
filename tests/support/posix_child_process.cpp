#include "support/posix_child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace sessionlink::testing {

namespace {

std::string SelfPath() {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

uint32_t CodeOf(int status) {
    if (WIFEXITED(status)) return static_cast<uint32_t>(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return 128u + static_cast<uint32_t>(WTERMSIG(status));
    return ChildProcess::kNoExit;
}

}  // namespace

std::string UniqueName(const std::string& prefix) {
    static std::atomic<unsigned> counter{0};
    std::ostringstream out;
    out << "sltest_" << prefix << "_" << getpid() << "_" << counter.fetch_add(1);
    return out.str();
}

ChildProcess::ChildProcess(const std::string& role, const std::vector<std::string>& args) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/slchild-XXXXXX";
    std::vector<char> path(pattern.begin(), pattern.end());
    path.push_back('\0');
    int out = mkstemp(path.data());
    if (out < 0) return;
    outputPath = path.data();

    std::string self = SelfPath();
    std::vector<std::string> argvStrings = {self, "--role", role};
    argvStrings.insert(argvStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argvStrings) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out, STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, out);
    pid_t child = -1;
    int r = posix_spawn(&child, self.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out);
    if (r != 0) return;
    pid = child;
    pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

ChildProcess::~ChildProcess() {
    if (Started() && !reaped) Kill();
    if (pidfd >= 0) close(pidfd);
    if (!outputPath.empty()) unlink(outputPath.c_str());
}

uint32_t ChildProcess::Wait(uint32_t timeoutMs) {
    if (!Started()) return kNoExit;
    if (reaped) return exitCode;
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        int r;
        do {
            r = poll(&p, 1, timeoutMs == kNoExit ? -1 : static_cast<int>(timeoutMs));
        } while (r < 0 && errno == EINTR);
        if (r <= 0) return kNoExit;
    }
    int status = 0;
    pid_t done;
    do {
        done = waitpid(pid, &status, pidfd >= 0 ? 0 : WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done != pid) return kNoExit;
    reaped = true;
    exitCode = CodeOf(status);
    return exitCode;
}

void ChildProcess::Kill() {
    if (!Started() || reaped) return;
    kill(pid, SIGKILL);
    Wait(10000);
}

std::string ChildProcess::Output() const {
    std::ifstream in(outputPath, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace sessionlink::testing
