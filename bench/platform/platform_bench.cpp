// platform_bench: the cost of each platform primitive, in time and, natively,
// in system calls. The same source builds for Windows (run under Wine it
// times the win32 backend; there is no strace to count with).
//
//   platform_bench [--iterations N]
//
// Times every primitive, then, when strace is on the PATH, runs itself once
// per primitive under `strace -f -c` twice (no operation, and N operations
// after the same set-up) and reports the difference per operation, by
// system call. The counting runs are separate processes so that tracing
// never slows the timed loop.
//
//   platform_bench --count PRIMITIVE N   (what the counting runs execute)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"

using namespace sessionlink::platform;

namespace {

std::string Name(const char* what) {
    static unsigned counter = 0;
    return "slbench_" + std::string(what) + "_" + std::to_string(Thread::CurrentId()) + "_" +
           std::to_string(counter++);
}

// One primitive: Setup makes what the operation needs (not counted), Run does
// the operation n times.
struct Primitive {
    const char* id;
    const char* what;
    void (*setup)();
    void (*run)(uint64_t n);
};

Mutex gMutex;
Semaphore gSemaphore;
CriticalSection gCritical;
std::string gLiveName, gGoneName, gExistingName;
Section gExisting;

void SetupMutex() {
    if (Mutex::Create(Name("mutex").c_str(), gMutex) != Status::kOk) std::abort();
    gMutex.Lock(kInfinite);  // warm: the first lock of a page faults it in
    gMutex.Unlock();
}
void RunLockUnlock(uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
        gMutex.Lock(kInfinite);
        gMutex.Unlock();
    }
}

void SetupSemaphore() {
    if (Semaphore::Create(Name("sem").c_str(), 0, 0x7FFFFFFF, gSemaphore) != Status::kOk) {
        std::abort();
    }
    gSemaphore.Release();
}
void RunRelease(uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) gSemaphore.Release();
}
void RunReleaseWait(uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
        gSemaphore.Release();
        gSemaphore.Wait(0);
    }
}

void SetupLive() {
    gLiveName = Name("live");
    if (Mutex::Create(gLiveName.c_str(), gMutex) != Status::kOk) std::abort();
    IsHeldByLiveProcess(ObjectKind::kMutex, gLiveName.c_str());
}
void RunProbeLive(uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
        if (!IsHeldByLiveProcess(ObjectKind::kMutex, gLiveName.c_str())) std::abort();
    }
}

void SetupGone() {
    gGoneName = Name("gone");
    IsHeldByLiveProcess(ObjectKind::kMutex, gGoneName.c_str());
}
void RunProbeGone(uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
        if (IsHeldByLiveProcess(ObjectKind::kMutex, gGoneName.c_str())) std::abort();
    }
}

void SetupNothing() {
    Mutex warm;
    Mutex::Create(Name("warm").c_str(), warm);  // the namespace and keeper exist
}
void RunCreateCloseMutex(uint64_t n) {
    std::string name = Name("cc");
    for (uint64_t i = 0; i < n; ++i) {
        Mutex m;
        if (Mutex::Create(name.c_str(), m) != Status::kOk) std::abort();
    }
}
void RunCreateCloseSection(uint64_t n) {
    std::string name = Name("sc");
    for (uint64_t i = 0; i < n; ++i) {
        Section s;
        if (Section::Create(name.c_str(), 0x80000, s) != Status::kOk) std::abort();
    }
}

void SetupExisting() {
    SetupNothing();
    gExistingName = Name("existing");
    if (Section::Create(gExistingName.c_str(), 0x80000, gExisting) != Status::kOk) std::abort();
}
void RunOpenClose(uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
        Section s;
        if (Section::Open(gExistingName.c_str(), s) != Status::kOk) std::abort();
    }
}
void RunMapUnmap(uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
        SectionView v;
        if (gExisting.Map(v) != Status::kOk) std::abort();
    }
}

void SetupCritical() {}
void RunCritical(uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
        gCritical.Enter();
        gCritical.Leave();
    }
}

const Primitive kPrimitives[] = {
    {"lock", "mutex lock + unlock, uncontended", &SetupMutex, &RunLockUnlock},
    {"release", "semaphore release, no waiter", &SetupSemaphore, &RunRelease},
    {"release_wait", "semaphore release + wait(0)", &SetupSemaphore, &RunReleaseWait},
    {"probe_live", "probe of a live name", &SetupLive, &RunProbeLive},
    {"probe_gone", "probe of a gone name", &SetupGone, &RunProbeGone},
    {"mutex_create", "mutex create + close (name free each time)", &SetupNothing,
     &RunCreateCloseMutex},
    {"section_create", "512 KiB section create + close", &SetupNothing, &RunCreateCloseSection},
    {"section_open", "section open + close (held elsewhere)", &SetupExisting, &RunOpenClose},
    {"section_map", "section map + unmap, 512 KiB", &SetupExisting, &RunMapUnmap},
    {"critical", "critical section enter + leave", &SetupCritical, &RunCritical},
};

const Primitive* Find(const std::string& id) {
    for (const Primitive& p : kPrimitives) {
        if (id == p.id) return &p;
    }
    return nullptr;
}

// Nanoseconds per operation: the best of five batches.
double TimeIt(const Primitive& p, uint64_t n) {
    p.setup();
    double best = 1e30;
    for (int batch = 0; batch < 5; ++batch) {
        auto start = std::chrono::steady_clock::now();
        p.run(n);
        double ns =
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
                .count();
        if (ns / static_cast<double>(n) < best) best = ns / static_cast<double>(n);
    }
    return best;
}

// Calls per system call in a `strace -c` summary.
std::map<std::string, uint64_t> ParseSummary(const std::string& path) {
    std::map<std::string, uint64_t> calls;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        std::string w;
        while (fields >> w) f.push_back(w);
        if (f.size() < 5 || f.back() == "total" || f[0][0] == '%' || f[0][0] == '-') continue;
        calls[f.back()] = std::strtoull(f[3].c_str(), nullptr, 10);
    }
    return calls;
}

bool HaveStrace() {
    const char* path = std::getenv("PATH");
    // A POSIX shell's PATH; under Wine there is none of the sort.
    return path != nullptr && path[0] == '/' &&
           std::system("command -v strace >/dev/null 2>&1") == 0;
}

std::map<std::string, uint64_t> Traced(const char* self, const Primitive& p, uint64_t n) {
    std::string out = "/tmp/slbench-strace-" + std::to_string(Thread::CurrentId()) + ".txt";
    std::string cmd = "strace -f -c -o " + out + " " + self + " --count " + p.id + " " +
                      std::to_string(n) + " >/dev/null 2>&1";
    std::map<std::string, uint64_t> calls;
    if (std::system(cmd.c_str()) == 0) calls = ParseSummary(out);
    std::remove(out.c_str());
    return calls;
}

// The system calls n operations made beyond the set-up, per operation.
std::string CountPerOp(const char* self, const Primitive& p, uint64_t n) {
    auto base = Traced(self, p, 0);
    auto with = Traced(self, p, n);
    if (with.empty()) return "(strace failed)";
    double total = 0;
    std::ostringstream detail;
    for (const auto& [call, count] : with) {
        uint64_t before = base.count(call) ? base.at(call) : 0;
        if (count <= before) continue;
        double per = static_cast<double>(count - before) / static_cast<double>(n);
        if (per < 0.005) continue;  // stray calls of the process, not of the operation
        total += per;
        char buf[64];
        std::snprintf(buf, sizeof buf, " %s %.2f", call.c_str(), per);
        detail << buf;
    }
    char head[32];
    std::snprintf(head, sizeof head, "%.2f", total);
    return std::string(head) + (total > 0 ? " (" + detail.str().substr(1) + ")" : "");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--count") == 0) {
        const Primitive* p = Find(argv[2]);
        if (p == nullptr) return 2;
        p->setup();
        p->run(std::strtoull(argv[3], nullptr, 10));
        return 0;
    }
    uint64_t iterations = 100000;
    if (argc == 3 && std::strcmp(argv[1], "--iterations") == 0) {
        iterations = std::strtoull(argv[2], nullptr, 10);
    }
    bool counting = HaveStrace();
    std::printf("| primitive | ns per operation | system calls per operation |\n");
    std::printf("|---|---:|---|\n");
    for (const Primitive& p : kPrimitives) {
        bool slow = std::strstr(p.id, "create") || std::strstr(p.id, "open") ||
                    std::strstr(p.id, "map") || std::strstr(p.id, "gone");
        uint64_t n = slow ? iterations / 50 + 1 : iterations;
        double ns = TimeIt(p, n);
        std::string calls = counting ? CountPerOp(argv[0], p, slow ? 200 : 10000)
                                     : "(not counted: needs strace, natively)";
        std::printf("| %s | %.0f | %s |\n", p.what, ns, calls.c_str());
        std::fflush(stdout);
    }
    return 0;
}
