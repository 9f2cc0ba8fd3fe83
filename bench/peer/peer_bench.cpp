// peer_bench: sessionlink beside the usual ways to pass messages between
// two processes on one Linux machine, in one run and one table.
//
//   peer_bench [--out DIR] [--quick] [--repeat N] [--rows NAME,NAME...]
//              [--rtt-rounds N] [--rtt-ms MS] [--stream-count N]
//              [--stream-ms MS] [--idle-ms MS] [--rtt-sizes N,N...]
//              [--stream-sizes N,N...] [--no-syscall-count]
//
// Rows: sessionlink-poll, sessionlink-dispatch, sessionlink-wait (every
// post waits for room: SessionPostPacketWait), boost-mq, posix-mq,
// seqpacket, futex-ring, spin-ring; then, with both processes confined to
// one and to two processors (sessionlink-poll-1cpu ...), sessionlink's two
// rows each beside itself with spinning off (sessionlink-poll-1cpu-nospin)
// and Boost's (boost-mq-2cpu); any row NAME-Ncpu[-nospin] on request. For
// each row this program starts itself twice (a
// and b, two real processes) and has them run, one after the other:
// round trips at 64 B and 4 KiB (a sends, b echoes, a times each round
// trip after a warm-up), one-way streams from 16 B to 64 KiB (a sends, b
// checks every byte of every message in order and reports its count; a's
// time runs from its first send to b's count), and an idle stretch straight
// after the last packet; all rows once, then all again, --repeat times (3;
// round trips are pooled, each stream is the run of median rate). Over
// sessionlink, which drops what finds the receiver's ring full, a keeps at
// most a window of messages that b has not acknowledged (but over
// sessionlink-wait, whose posts wait for room); the other transports block
// the writer instead. A phase
// whose receiver did not get exactly what was sent, intact and in order, is
// reported as failed, never as a figure.
//
// System calls are counted by a perf counter on raw_syscalls:sys_enter per
// process (inherited by its threads), CPU time and context switches by
// getrusage in each process; both sum a and b. Results go to DIR
// (build/bench by default): results.json, results.csv, rtt_samples.csv,
// tables.md; the tables are printed too. bench/peer/plot.py draws them.
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "channel.h"
#include "driver.h"
#include "message.h"
#include "report.h"
#include "role.h"
#include "syscall_counter.h"

using namespace peerbench;

namespace {

std::string ReadFirstLine(const char* path) {
    std::ifstream in(path);
    std::string l;
    std::getline(in, l);
    return l;
}

std::string LoadAverage() {
    std::istringstream in(ReadFirstLine("/proc/loadavg"));
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// lscpu's model name, its processor and core counts.
Machine DescribeMachine() {
    Machine m;
    m.cpus = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    int perSocket = 0, sockets = 0;
    if (FILE* p = popen("LC_ALL=C lscpu 2>/dev/null", "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, p) != nullptr) {
            std::string l(line);
            size_t colon = l.find(':');
            if (colon == std::string::npos) continue;
            std::string key = l.substr(0, colon), val = l.substr(colon + 1);
            val.erase(0, val.find_first_not_of(" \t"));
            while (!val.empty() && (val.back() == '\n' || val.back() == ' ')) val.pop_back();
            if (key == "Model name" && m.cpuModel.empty()) m.cpuModel = val;
            if (key == "Core(s) per socket") perSocket = std::atoi(val.c_str());
            if (key == "Socket(s)") sockets = std::atoi(val.c_str());
        }
        pclose(p);
    }
    if (m.cpuModel.empty()) m.cpuModel = "unknown processor";
    m.cores = perSocket * sockets > 0 ? perSocket * sockets : m.cpus;
    utsname u{};
    uname(&u);
    m.kernel = u.release;
    char date[64];
    time_t now = time(nullptr);
    strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", gmtime(&now));
    m.dateUtc = date;
#ifdef NDEBUG
    m.build = "optimised build";
#else
    m.build = "debug build (figures mean nothing)";
#endif
    return m;
}

bool ParseTransport(const std::string& name, Transport* t) {
    for (int i = 0; i < kTransportCount; ++i) {
        if (name == TransportName(static_cast<Transport>(i))) {
            *t = static_cast<Transport>(i);
            return true;
        }
    }
    return false;
}

int Usage() {
    std::fprintf(
        stderr,
        "usage: peer_bench [--out DIR] [--quick] [--repeat N] [--rows NAME,...] [--rtt-rounds N]\n"
        "                  [--rtt-ms MS] [--stream-count N] [--stream-ms MS] "
        "[--idle-ms MS]\n"
        "                  [--rtt-sizes N,...] [--stream-sizes N,...] "
        "[--no-syscall-count]\n");
    return 2;
}

int RunChild(int argc, char** argv) {
    Transport t{};
    Role role = Role::A;
    Rendezvous r;
    int ctl = -1, rep = -1;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--role")
            role = v == "a" ? Role::A : Role::B;
        else if (k == "--transport" && !ParseTransport(v, &t))
            return 2;
        else if (k == "--token")
            r.token = v;
        else if (k == "--fd-a")
            r.fdA = std::atoi(v.c_str());
        else if (k == "--fd-b")
            r.fdB = std::atoi(v.c_str());
        else if (k == "--ctl")
            ctl = std::atoi(v.c_str());
        else if (k == "--rep")
            rep = std::atoi(v.c_str());
    }
    return RunRole(t, role, r, ctl, rep);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--role") == 0) return RunChild(argc, argv);

    Settings s;
    std::string out = "build/bench";
    std::vector<RowKind> rows;
    for (int i = 1; i < argc; ++i) {
        std::string k = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (k == "--out") {
            out = value();
        } else if (k == "--quick") {
            // Completes every phase with a handful of messages: to check the
            // program, not to measure.
            s.rttRounds = 20;
            s.streamCount = 200;
            s.idleMs = 100;
            s.repeat = 1;
        } else if (k == "--repeat") {
            s.repeat = std::atoi(value().c_str());
        } else if (k == "--rows") {
            std::istringstream in(value());
            std::string name;
            while (std::getline(in, name, ',')) {
                RowKind k;
                if (!ParseRowName(name, &k)) return Usage();
                rows.push_back(k);
            }
        } else if (k == "--rtt-rounds") {
            s.rttRounds = std::strtoull(value().c_str(), nullptr, 10);
        } else if (k == "--rtt-ms") {
            s.rttMs = std::atoll(value().c_str());
        } else if (k == "--stream-count") {
            s.streamCount = std::strtoull(value().c_str(), nullptr, 10);
        } else if (k == "--stream-ms") {
            s.streamMs = std::atoll(value().c_str());
        } else if (k == "--rtt-sizes" || k == "--stream-sizes") {
            // A subset of the sizes, for a profile of one exchange.
            std::vector<size_t> sizes;
            std::istringstream in(value());
            std::string z;
            while (std::getline(in, z, ',')) sizes.push_back(std::strtoull(z.c_str(), nullptr, 10));
            for (size_t v : sizes)
                if (v < kHeaderBytes || v > kMaxMessage) return Usage();
            (k == "--rtt-sizes" ? s.rttSizes : s.streamSizes) = sizes;
        } else if (k == "--no-syscall-count") {
            s.countSyscalls = false;
        } else if (k == "--idle-ms") {
            s.idleMs = std::atoll(value().c_str());
        } else {
            return Usage();
        }
    }
    if (rows.empty()) rows = DefaultRows();
    if (s.rttRounds == 0 || s.streamCount == 0 || s.idleMs <= 0 || s.repeat < 1) return Usage();

    std::string makeOut = "mkdir -p '" + out + "'";
    if (std::system(makeOut.c_str()) != 0) {
        std::fprintf(stderr, "peer_bench: cannot make %s\n", out.c_str());
        return 1;
    }
    // sessionlink's named objects go to a namespace of this run's own,
    // which must be empty again at the end.
    std::string ns = "/dev/shm/sessionlink-peerbench-" + std::to_string(getpid());
    if (mkdir(ns.c_str(), 0700) != 0) {
        std::fprintf(stderr, "peer_bench: cannot make %s\n", ns.c_str());
        return 1;
    }
    setenv("SESSIONLINK_NAMESPACE_DIR", ns.c_str(), 1);

    Machine m = DescribeMachine();
    m.loadBefore = LoadAverage();
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return 1;
    exe[n] = '\0';

    // Every row once, then every row again: a change of the machine's load
    // during the run falls on all rows alike.
    std::vector<std::vector<Row>> runs(rows.size());
    for (int n = 0; n < s.repeat; ++n) {
        for (size_t i = 0; i < rows.size(); ++i) {
            std::fprintf(stderr, "peer_bench: %s, run %d of %d ...\n", RowName(rows[i]).c_str(),
                         n + 1, s.repeat);
            int index = n * static_cast<int>(rows.size()) + static_cast<int>(i);
            runs[i].push_back(RunRow(rows[i], index, s, exe, out));
        }
    }
    std::vector<Row> results;
    for (const auto& r : runs) results.push_back(CombineRuns(r));
    m.loadAfter = LoadAverage();
    {
        // How the system calls were counted, from a counter on this process.
        SyscallCounter probe;
        m.syscallCounting = !s.countSyscalls ? "not counted (--no-syscall-count)"
                            : probe.Attach(getpid())
                                ? "perf counter on raw_syscalls:sys_enter, per process"
                                : "not counted: " + probe.error();
    }

    bool leftovers = rmdir(ns.c_str()) != 0;
    if (leftovers) {
        std::string clean = "rm -rf '" + ns + "'";
        std::system(clean.c_str());
    }
    std::string tables = MarkdownTables(m, s, results);
    std::fputs(tables.c_str(), stdout);
    if (!WriteResults(out, m, s, results)) {
        std::fprintf(stderr, "peer_bench: cannot write the results into %s\n", out.c_str());
        return 1;
    }
    std::printf("\nresults in %s: results.json, results.csv, rtt_samples.csv, tables.md\n",
                out.c_str());
    if (leftovers) {
        std::fprintf(stderr, "peer_bench: sessionlink left objects in %s\n", ns.c_str());
        return 1;
    }
    // Every row ran and delivered what it claims.
    bool allOk = true;
    for (const Row& r : results) {
        allOk = allOk && r.error.empty() && r.idle.ok;
        for (const auto* list : {&r.rtt, &r.stream})
            for (const Phase& p : *list) allOk = allOk && (!p.ran || p.ok);
    }
    return allOk ? 0 : 1;
}
