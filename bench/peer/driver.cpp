/*
 * Runs one row of the benchmark: two child processes, a and b, go through round-trip, stream and
 * idle phases over one transport. RunRow prepares the rendezvous, starts and sets up b before a,
 * and sends each phase through Pair::Run, which returns both answers as key and value fields. The
 * two sides' counts are compared to decide whether a phase is ok. An error in row.error makes the
 * later phases be skipped, while a phase with wrong counts is marked and the row goes on. Named
 * objects are cleaned up after both processes are finished.
 */
#include "driver.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "child_process.h"
#include "message.h"

namespace peerbench {
namespace {

using Fields = std::map<std::string, std::string>;

// "ok k=v k=v ..." into its fields; false for any other line.
bool ParseOk(const std::string& line, Fields* f) {
    // "ok rounds=100 bad=0" gives two fields. A word without an equals sign is passed over, and a
    // value cannot hold spaces.
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word != "ok") return false;
    while (in >> word) {
        size_t eq = word.find('=');
        if (eq != std::string::npos) (*f)[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return true;
}

// A missing key reads as 0, while a value that is not a number makes std::stoll throw.
long long Num(const Fields& f, const char* key) {
    auto it = f.find(key);
    return it == f.end() ? 0 : std::stoll(it->second);
}

std::string Err(const Fields& f) {
    auto it = f.find("error");
    return it == f.end() ? "" : it->second;
}

class Pair {
  public:
    // Their destructors kill and reap whatever still runs when RunRow returns.
    ChildProcess a, b;

    // b is told first and answers "armed" once it waits for messages; then
    // the counters are read and a is told. Both answers are awaited.
    bool Run(const std::string& cmdA, const std::string& cmdB, long long timeoutMs, Fields* fa,
             Fields* fb, long long* syscalls, std::string* error) {
        std::string line;
        if (!b.Send(cmdB) || !b.ReadLine(&line, 20000) || line != "armed") {
            *error = "b did not take \"" + cmdB + "\": " + line;
            return false;
        }
        // Read once b is armed, so setup and arming stay out of the count.
        long long s0a = a.Syscalls(), s0b = b.Syscalls();
        if (!a.Send(cmdA)) {
            *error = "a is gone";
            return false;
        }
        int ms = static_cast<int>(timeoutMs);
        if (!a.ReadLine(&line, ms) || !ParseOk(line, fa)) {
            *error = "a: " + (line.empty() ? std::string("no answer") : line);
            return false;
        }
        // b gets the full timeout again after a has answered, so a run can last up to twice
        // timeoutMs beyond the arming.
        if (!b.ReadLine(&line, ms) || !ParseOk(line, fb)) {
            *error = "b: " + (line.empty() ? std::string("no answer") : line);
            return false;
        }
        // If a goes from 100 to 150 and b from 40 to 70, the result is 80. One negative reading
        // makes the whole count -1 instead of half a sum.
        long long s1a = a.Syscalls(), s1b = b.Syscalls();
        *syscalls = s0a < 0 || s0b < 0 || s1a < 0 || s1b < 0 ? -1 : (s1a - s0a) + (s1b - s0b);
        return true;
    }
};

void Usage(Phase& p, const Fields& fa, const Fields& fb, long long syscalls) {
    p.syscalls = syscalls;
    p.cpuUs = Num(fa, "cpu_us") + Num(fb, "cpu_us");
    p.csw = Num(fa, "csw") + Num(fb, "csw");
}

// Sorted in ascending order. A file that cannot be read gives an empty vector, which the
// round-trip check turns into a failed phase.
std::vector<long long> ReadSamples(const std::string& path) {
    std::vector<long long> v;
    std::ifstream in(path);
    long long x;
    while (in >> x) v.push_back(x);
    std::sort(v.begin(), v.end());
    return v;
}

}  // namespace

Row RunRow(const RowKind& kind, int index, const Settings& s, const std::string& exe,
           const std::string& scratchDir) {
    const Transport t = kind.transport;
    Row row;
    row.kind = kind;
    Rendezvous r;
    // Process id and row index together keep named objects apart between rows and between benches
    // running at the same time.
    r.token = std::to_string(getpid()) + "_" + std::to_string(index);
    if (!PrepareRendezvous(t, r, &row.error)) return row;

    Pair pair;
    std::vector<std::string> common{
        "--transport", TransportName(t),      "--token", r.token,
        "--fd-a",      std::to_string(r.fdA), "--fd-b",  std::to_string(r.fdB)};
    std::vector<int> keep;
    if (r.fdA >= 0) keep.push_back(r.fdA);
    if (r.fdB >= 0) keep.push_back(r.fdB);
    auto args = [&](const char* role) {
        std::vector<std::string> v{"--role", role};
        v.insert(v.end(), common.begin(), common.end());
        return v;
    };
    std::string line;
    const Confinement confine{kind.cpus, kind.spinOff};
    // b comes first, and a is not started when b fails.
    bool started = pair.b.Start(exe, args("b"), keep, s.countSyscalls, confine, &row.error) &&
                   pair.a.Start(exe, args("a"), keep, s.countSyscalls, confine, &row.error);
    // The processes hold the descriptors now.
    if (r.fdA >= 0) close(r.fdA);
    // With the parent's copies gone, only the children hold the channel open.
    if (r.fdB >= 0) close(r.fdB);
    Rendezvous names = r;
    // The descriptors are closed already, so cleanup gets a copy without them and works by name
    // alone.
    names.fdA = names.fdB = -1;
    auto setup = [&](ChildProcess& c, const char* who) {
        // The answer stays in the shared line variable, so after both setups it holds a's.
        if (!c.Send("setup") || !c.ReadLine(&line, 30000) || line.rfind("ready ", 0) != 0) {
            row.error = std::string(who) + ": " + (line.empty() ? "no answer to setup" : line);
            return false;
        }
        return true;
    };
    if (started && setup(pair.b, "b") && setup(pair.a, "a")) {
        // Skips "ready ", then takes the largest message size and the rest as the note: "ready
        // 4096 depth 10" gives 4096 and "depth 10".
        std::istringstream in(line.substr(6));
        in >> row.maxMessage;
        std::getline(in >> std::ws, row.note);

        long long slack = 60000;  // a loaded machine, and the phases' own limits
        for (size_t size : s.rttSizes) {
            Phase p;
            p.kind = "rtt";
            p.size = size;
            // A size that cannot run, or one after an error, still gets its entry, so the results
            // stay lined up with the sizes asked for. Round trips are also limited by kMaxReply.
            if (size > row.maxMessage || size > kMaxReply || !row.error.empty()) {
                row.rtt.push_back(p);
                continue;
            }
            p.ran = true;
            std::string path = scratchDir + "/rtt-" + r.token + "-" + std::to_string(size);
            Fields fa, fb;
            long long sc = -1;
            // a gets the path for its samples; b only needs the size.
            std::string cmdA = "rtt " + std::to_string(size) + " " + std::to_string(s.rttRounds) +
                               " " + std::to_string(s.rttMs) + " " + path;
            if (pair.Run(cmdA, "rtt " + std::to_string(size), s.rttMs + slack, &fa, &fb, &sc,
                         &p.error)) {
                Usage(p, fa, fb, sc);
                p.rttNs = ReadSamples(path);
                p.packets = p.rttNs.size();
                // b echoes the warm-up rounds as well: 1000 rounds after 100 of warm-up must show
                // 1100 received, but only 1000 samples.
                uint64_t rounds = Num(fa, "rounds") + Num(fa, "warmup");
                std::string e = Err(fa) + Err(fb);
                if (e.empty() && Num(fa, "bad") == 0 && Num(fb, "bad") == 0 &&
                    static_cast<uint64_t>(Num(fb, "received")) == rounds &&
                    p.packets == static_cast<uint64_t>(Num(fa, "rounds")) && p.packets > 0) {
                    p.ok = true;
                } else {
                    p.error = "round trips a " + std::to_string(p.packets) + ", b echoed " +
                              std::to_string(Num(fb, "received")) + " of " +
                              std::to_string(rounds) + ", not in order or not intact " +
                              std::to_string(Num(fa, "bad") + Num(fb, "bad")) + " " + e;
                }
            } else {
                // After a failed exchange the two processes may be out of step, so the error goes
                // to the row and stops the phases that follow.
                row.error = p.error;
            }
            // Removed whether the phase went well or not, since the samples are in memory by now.
            unlink(path.c_str());
            row.rtt.push_back(p);
        }
        for (size_t size : s.streamSizes) {
            Phase p;
            p.kind = "stream";
            p.size = size;
            if (size > row.maxMessage || !row.error.empty()) {
                row.stream.push_back(p);
                continue;
            }
            p.ran = true;
            Fields fa, fb;
            long long sc = -1;
            std::string cmdA = "stream " + std::to_string(size) + " " +
                               std::to_string(s.streamCount) + " " + std::to_string(s.streamMs);
            if (pair.Run(cmdA, "stream " + std::to_string(size), s.streamMs + slack, &fa, &fb, &sc,
                         &p.error)) {
                Usage(p, fa, fb, sc);
                // Sent, elapsed time, window and acknowledgement interval come from a, the
                // delivered count from b.
                p.sent = Num(fa, "sent");
                p.packets = Num(fb, "received");
                p.seconds = Num(fa, "ns") / 1e9;
                p.window = Num(fa, "window");
                p.ackEvery = Num(fa, "ack_every");
                std::string e = Err(fa) + Err(fb);
                // Four counts must agree: what a sent, what b received, the end b reports and the
                // final value a reports. A run that sent nothing fails too.
                if (e.empty() && Num(fb, "bad") == 0 && p.packets == p.sent &&
                    static_cast<uint64_t>(Num(fb, "end")) == p.sent &&
                    static_cast<uint64_t>(Num(fa, "final")) == p.sent && p.sent > 0) {
                    p.ok = true;
                } else {
                    p.error = "sent " + std::to_string(p.sent) + ", delivered " +
                              std::to_string(p.packets) + ", not in order or not intact " +
                              std::to_string(Num(fb, "bad")) + " " + e;
                }
            } else {
                row.error = p.error;
            }
            row.stream.push_back(p);
        }
        // Straight after the last packet: what both processes cost while
        // they wait for the next one.
        Phase& idle = row.idle;
        idle.kind = "idle";
        if (row.error.empty()) {
            idle.ran = true;
            Fields fa, fb;
            long long sc = -1;
            std::string cmd = "idle " + std::to_string(s.idleMs);
            // Both sides get the same command, and a message seen by either one fails the phase.
            if (pair.Run(cmd, cmd, s.idleMs + slack, &fa, &fb, &sc, &idle.error)) {
                Usage(idle, fa, fb, sc);
                idle.seconds = s.idleMs / 1000.0;
                idle.ok = Num(fa, "unexpected") == 0 && Num(fb, "unexpected") == 0 &&
                          Err(fa).empty() && Err(fb).empty();
                if (!idle.ok) idle.error = "message while idle " + Err(fa) + Err(fb);
            } else {
                row.error = idle.error;
            }
        }
        pair.a.Send("quit");
        pair.b.Send("quit");
    }
    // Each process has up to 15 s to leave by itself before it is killed; one that was never
    // started gives -1 at once.
    int ea = pair.a.Finish(15000), eb = pair.b.Finish(15000);
    // An earlier error is kept, since it lies closer to the cause than the exit status.
    if (row.error.empty() && (ea != 0 || eb != 0))
        row.error = "exit status a " + std::to_string(ea) + ", b " + std::to_string(eb);
    CleanupRendezvous(t, names);
    return row;
}

}  // namespace peerbench
