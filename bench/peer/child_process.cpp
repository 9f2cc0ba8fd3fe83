/*
 * Runs a program as a child process that is driven by text lines over two pipes. Start prepares
 * arguments, environment and processor mask, then forks; the child waits for one byte while the
 * parent attaches the system-call counter, and only then execs. Send writes a command line and
 * ReadLine collects an answer, keeping surplus bytes for the next call. Finish reaps the child and
 * sets pid_ to -1, which tells the destructor that nothing is left to kill.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "clock.h"

extern char** environ;

namespace peerbench {

namespace {

// The first `cpus` processors of this process's mask; false when it has
// fewer.
bool FirstProcessors(int cpus, cpu_set_t* set, std::string* error) {
    // Picks from the inherited mask, not from processor 0 up: a mask of 2, 3 and 6 with cpus at 2
    // gives 2 and 3.
    cpu_set_t mine;
    CPU_ZERO(&mine);
    if (sched_getaffinity(0, sizeof mine, &mine) != 0) {
        *error = std::string("sched_getaffinity: ") + std::strerror(errno);
        return false;
    }
    CPU_ZERO(set);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < cpus; ++cpu)
        if (CPU_ISSET(cpu, &mine)) {
            CPU_SET(cpu, set);
            ++taken;
        }
    if (taken < cpus) {
        *error = "only " + std::to_string(taken) + " processors to confine the row to " +
                 std::to_string(cpus);
        return false;
    }
    return true;
}

}  // namespace

ChildProcess::~ChildProcess() {
    // A timeout of 0 checks once whether the child has exited and otherwise kills it.
    if (pid_ > 0) Finish(0);
    if (ctl_ >= 0) close(ctl_);
    if (rep_ >= 0) close(rep_);
}

bool ChildProcess::Start(const std::string& exe, const std::vector<std::string>& args,
                         const std::vector<int>& keepFds, bool countSyscalls,
                         const Confinement& confine, std::string* error) {
    // Made before the fork: the child only sets them and execs.
    cpu_set_t processors;
    // With cpus at 0 the mask stays unset, and the child does not read it either.
    if (confine.cpus > 0 && !FirstProcessors(confine.cpus, &processors, error)) return false;
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "SESSIONLINK_SPIN_US=", 20) != 0) environment.emplace_back(*e);
    // The inherited entry was left out above, so the variable appears at most once: as 0 when
    // spinning is off, otherwise with the caller's value.
    if (const char* spin = std::getenv("SESSIONLINK_SPIN_US"); spin != nullptr && !confine.spinOff)
        environment.push_back(std::string("SESSIONLINK_SPIN_US=") + spin);
    if (confine.spinOff) environment.emplace_back("SESSIONLINK_SPIN_US=0");
    std::vector<char*> envp;
    // The pointers are taken only once the vector is complete, since growing it could move the
    // strings. The argument list below follows the same rule.
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    int ctl[2], rep[2];
    // Close-on-exec keeps these ends out of other programs started later; a stray copy of a write
    // end would hide the end of file from the reader.
    if (pipe2(ctl, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    if (pipe2(rep, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + std::strerror(errno);
        close(ctl[0]);
        close(ctl[1]);
        return false;
    }
    std::vector<std::string> all{exe};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back("--ctl");
    all.push_back(std::to_string(ctl[0]));
    all.push_back("--rep");
    all.push_back(std::to_string(rep[1]));
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) {
        *error = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    if (pid_ == 0) {
        // Clears close-on-exec in the child alone, for the descriptors the new program needs.
        // Their numbers stay the same across fork and exec, so they can be passed as text.
        for (int fd : keepFds) fcntl(fd, F_SETFD, 0);
        fcntl(ctl[0], F_SETFD, 0);
        fcntl(rep[1], F_SETFD, 0);
        // Not before the parent has attached the counter: from here on
        // every thread this process starts is counted.
        char go = 0;
        if (read(ctl[0], &go, 1) != 1) _exit(126);
        if (confine.cpus > 0 && sched_setaffinity(0, sizeof processors, &processors) != 0)
            _exit(125);
        execve(exe.c_str(), argv.data(), envp.data());
        // The codes 125, 126 and 127 tell apart a failed affinity call, start byte and exec. _exit
        // skips the exit handlers and stdio buffers copied from the parent.
        _exit(127);
    }
    close(ctl[0]);
    // If the parent kept this write end, ReadLine would never see end of file when the child
    // exits.
    close(rep[1]);
    ctl_ = ctl[1];
    rep_ = rep[0];
    if (countSyscalls) counter_.Attach(pid_);
    // Releases the child, so it must follow the attach.
    return write(ctl_, "G", 1) == 1;
}

bool ChildProcess::Send(const std::string& line) {
    std::string l = line + "\n";
    return write(ctl_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
}

bool ChildProcess::ReadLine(std::string* line, int timeoutMs) {
    long long end = NowMs() + timeoutMs;
    for (;;) {
        // One read may bring several lines, so buffered text is searched before polling.
        size_t nl = pending_.find('\n');
        if (nl != std::string::npos) {
            *line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return true;
        }
        // Worked out anew each time, so interrupted polls and partial lines do not stretch the
        // timeout.
        long long left = end - NowMs();
        if (left <= 0) return false;
        pollfd p{rep_, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        char buf[4096];
        ssize_t n = read(rep_, buf, sizeof buf);
        if (n <= 0) return false;
        pending_.append(buf, static_cast<size_t>(n));
    }
}

int ChildProcess::Finish(int timeoutMs) {
    if (pid_ <= 0) return -1;
    long long end = NowMs() + timeoutMs;
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) break;
        // Checked after waitpid, so a child that has already exited yields its status even with a
        // timeout of 0.
        if (r < 0 || NowMs() >= end) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            pid_ = -1;
            return -1;
        }
        usleep(2000);
    }
    pid_ = -1;
    // Death by a signal also gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace peerbench
