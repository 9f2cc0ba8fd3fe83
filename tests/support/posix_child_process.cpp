/*
 * Starts a child in a role with posix_spawn and collects its exit status and output. The
 * constructor opens a temporary output file and /dev/null, spawns the child onto them and then
 * asks for a pidfd; pid stays -1 until the spawn has succeeded, so an earlier failure leaves
 * Started() false and setupError filled. Wait is where the child is reaped, and Kill relies on it.
 * The destructor kills an unreaped child before it closes the pidfd, because that Wait still polls
 * it.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "support/child_process.h"

extern char** environ;

namespace sessionlink::testing {

namespace {

std::string SelfPath() {
    char path[PATH_MAX];
    // readlink writes no terminating null, so the string is built from the returned length. On
    // failure the empty result makes the constructor stop with "no program path".
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// An exit with 3 gives 3; a child ended by SIGKILL (9) gives 128 + 9 = 137.
uint32_t CodeOf(int status) {
    if (WIFEXITED(status)) return static_cast<uint32_t>(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return 128u + static_cast<uint32_t>(WTERMSIG(status));
    return ChildProcess::kNoExit;
}

}  // namespace

std::string UniqueName(const std::string& prefix) {
    // The pid tells live processes apart and the counter tells calls apart; it is atomic so that
    // two threads never draw the same number.
    static std::atomic<unsigned> counter{0};
    std::ostringstream out;
    out << "sltest_" << prefix << "_" << getpid() << "_" << counter.fetch_add(1);
    return out.str();
}

namespace {

// Owns a descriptor of the set-up, closed whatever step fails.
struct OwnedFd {
    int fd = -1;
    ~OwnedFd() {
        if (fd >= 0) close(fd);
    }
};

std::string Failed(const char* step, int error) {
    return std::string(step) + " failed (" + std::strerror(error) + ")";
}

}  // namespace

bool ChildProcess::Started() const {
    return pid > 0;
}

ChildProcess::ChildProcess(const std::string& role, const std::vector<std::string>& args)
    : ChildProcess(SelfPath(), role, args) {}

ChildProcess::ChildProcess(const std::string& program, const std::string& role,
                           const std::vector<std::string>& args) {
    if (program.empty()) {
        setupError = "no program path";
        return;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/slchild-XXXXXX";
    // mkstemp replaces the X's in place, so it needs a writable, null-terminated copy; the final
    // name is read back from it.
    std::vector<char> path(pattern.begin(), pattern.end());
    path.push_back('\0');
    OwnedFd out{mkstemp(path.data())};
    if (out.fd < 0) {
        setupError = Failed("mkstemp of the output file", errno);
        return;
    }
    outputPath = path.data();
    // The child reads an empty standard input: it never waits on, or takes
    // input meant for, the test runner.
    OwnedFd in{open("/dev/null", O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) {
        setupError = Failed("open of /dev/null", errno);
        return;
    }

    std::vector<std::string> argvStrings = {program, "--role", role};
    argvStrings.insert(argvStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into argvStrings, which must not change until posix_spawn has returned.
    for (std::string& a : argvStrings) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    int r = posix_spawn_file_actions_init(&actions);
    if (r != 0) {
        setupError = Failed("posix_spawn_file_actions_init", r);
        return;
    }
    // dup2 leaves the new descriptor without close-on-exec, so standard input survives the exec
    // although in.fd itself does not. Output and error share one file offset, so neither
    // overwrites the other.
    if ((r = posix_spawn_file_actions_adddup2(&actions, in.fd, STDIN_FILENO)) != 0 ||
        (r = posix_spawn_file_actions_adddup2(&actions, out.fd, STDOUT_FILENO)) != 0 ||
        (r = posix_spawn_file_actions_adddup2(&actions, out.fd, STDERR_FILENO)) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        setupError = Failed("posix_spawn_file_actions_adddup2", r);
        return;
    }
    pid_t child = -1;
    r = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (r != 0) {
        setupError = Failed("posix_spawn", r);
        return;
    }
    pid = child;
    // Without a pidfd (an old kernel), Wait polls instead.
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
    // kNoExit as a time-out means no limit: poll takes -1 that way, and the loop below skips its
    // deadline when pollMs is negative.
    const int pollMs = timeoutMs == kNoExit ? -1 : static_cast<int>(timeoutMs);
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        int r;
        do {
            r = poll(&p, 1, pollMs);
        } while (r < 0 && errno == EINTR);
        if (r <= 0) return kNoExit;
    }
    // Without a pidfd, waitpid is polled until the time-out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(pollMs);
    int status = 0;
    for (;;) {
        // Tried before the deadline is looked at, so Wait(0) without a pidfd still collects a
        // child that has already ended.
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) return kNoExit;
        if (pidfd < 0 && pollMs >= 0 && std::chrono::steady_clock::now() >= deadline)
            return kNoExit;
        // With a pidfd the child has ended: its status is a moment away.
        usleep(1000);
    }
    // From here the kernel may reuse the pid, so later calls answer from exitCode and Kill sends
    // nothing.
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
    if (!setupError.empty()) return "the child was not started: " + setupError;
    std::ifstream in(outputPath, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace sessionlink::testing
