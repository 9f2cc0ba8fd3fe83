/*
 * Gives the harness its POSIX side: a shared-memory directory for each run, a child's tie to its
 * parent's life, and memory and descriptor figures read from /proc. UsePrivateNamespace empties
 * and remakes the directory, then names it in the environment, so it must run before the children
 * that are to inherit it. NamespaceObjects lists what the directory holds, and RemoveNamespace
 * deletes it only once it is empty.
 */
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "reliability/host.h"

namespace sessionlink::reliability {

std::string UsePrivateNamespace(const std::string& tag) {
    const std::string dir = "/dev/shm/sessionlink-" + tag + "-" + std::to_string(getuid()) + "-" +
                            std::to_string(getpid());
    // Left by an earlier process of the same pid: not ours to trust.
    for (const std::string& o : NamespaceObjects(dir)) unlink((dir + "/" + o).c_str());
    // Failing because nothing is there does no harm. A directory that could not be removed makes
    // the mkdir below fail, which ends the process.
    rmdir(dir.c_str());
    if (mkdir(dir.c_str(), 0700) != 0) {
        std::fprintf(stderr, "cannot make %s: %s\n", dir.c_str(), std::strerror(errno));
        std::exit(2);
    }
    setenv("SESSIONLINK_NAMESPACE_DIR", dir.c_str(), 1);
    return dir;
}

std::vector<std::string> NamespaceObjects(const std::string& dir) {
    std::vector<std::string> names;
    if (dir.empty()) return names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    }
    closedir(d);
    return names;
}

void RemoveNamespace(const std::string& dir) {
    if (!dir.empty()) rmdir(dir.c_str());
}

bool EndChildrenWithMe() {
    return true;
}

void TieToParent() {
    // Read before the request, so that a parent dying in between shows as a changed id; no signal
    // would come for that death.
    const pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent died before the request took hold.
    if (getppid() != parent) _exit(9);
}

bool ProcessFigures(uint32_t pid, uint64_t& rssBytes, uint32_t& descriptors) {
    const std::string base = "/proc/" + std::to_string(pid);
    std::ifstream status(base + "/status");
    std::string line;
    bool found = false;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // The kernel gives kB after the six characters of the label: 2048 becomes 2097152
            // bytes.
            rssBytes = std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
            found = true;
            break;
        }
    }
    if (!found) return false;
    DIR* d = opendir((base + "/fd").c_str());
    if (d == nullptr) return false;
    descriptors = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++descriptors;
    closedir(d);
    // The descriptor opendir itself holds when the process is this one.
    if (pid == static_cast<uint32_t>(getpid()) && descriptors > 0) --descriptors;
    return true;
}

}  // namespace sessionlink::reliability
