// Soak: sender processes post without pause to one name for many minutes
// while the receiver under that name is replaced every --restart-s seconds
// (every other time by SIGKILL, else by a clean stop). Every second it
// samples the resident memory and open descriptors of each process and the
// objects in the run's namespace directory, writes them to --csv, and at the
// end prints the first minute against the last and whether each is flat.
//
// Flat: a series' median over the last window is at most its median over the
// first window plus 10% (memory; at least 2 MiB of slack, for the allocator's
// rounding), or at most its maximum over the first (descriptors and namespace
// objects: whole numbers that must not creep). A process holds one object
// more for a moment now and then (the queue of a destination that restarted,
// a liveness probe's), which the last window's maximum would take for
// growth, and a starting process has fewer than it will hold, which the
// first window's median would; a descriptor or an object lost at each
// restart stays, and lifts the last median above what the first window ever
// saw. The windows are the first and last minute, or a third of the run each
// when it is shorter than three minutes.
//
// The receiver is judged otherwise: it is a new process at each restart, so
// nothing of its own can creep from one life to the next (what could, the
// namespace's objects and the senders, are series of their own). What it
// holds is the packets waiting for its owner thread, which the library lets
// grow to the incoming cap whenever the owner falls behind, as it does on a
// loaded machine; so its memory passes while no sample of the last window
// exceeds the first window's median by more than that backlog plus the
// slack. (Judged like the senders, the receiver failed with seven runs
// beside it at load 28, 8.8 -> 10.8 MiB, and passed alone.)
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "reliability/harness.h"
#include "reliability/host.h"
#include "support/child_process.h"
#include "support/clock.h"
#include "support/event.h"
#include "support/roles.h"

namespace sessionlink::reliability {
namespace {

using testing::ChildProcess;
using testing::Event;
using testing::SleepMs;
using testing::SteadyMs;
using testing::UniqueName;

struct Sample {
    double t;  // seconds since the start
    double value;
};

// One measured quantity of one kind of process (or of the namespace).
struct Series {
    std::string label;
    bool memory = false;
    bool replaced = false;  // a process replaced at every restart (the receiver)
    std::vector<Sample> samples;
};

// The most a receiver may hold for its owner thread: the incoming cap's
// 16 MiB of bodies, and for each of its at most 32768 packets what lies
// beside the body's bytes (the body rounded up to the stream's 512-byte
// granule, the names, the packet and its list node: under 1 KiB).
constexpr double kBacklogBytes = 16.0 * 1048576 + 32768.0 * 1024;

// Takes a copy because it sorts. With an even number of values it returns the upper of the middle
// two, so 1, 2, 3, 4 gives 3.
double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Window {
    double median = 0, max = 0;
    size_t n = 0;
};

// The range is half open: a sample at exactly from counts, one at exactly to does not. With no
// samples in range all fields are 0, and n is what tells that apart from real zeros.
Window Over(const Series& s, double from, double to) {
    std::vector<double> v;
    for (const Sample& x : s.samples)
        if (x.t >= from && x.t < to) v.push_back(x.value);
    Window w;
    w.n = v.size();
    w.median = Median(v);
    w.max = v.empty() ? 0 : *std::max_element(v.begin(), v.end());
    return w;
}

bool Flat(const Series& s, const Window& first, const Window& last) {
    if (first.n == 0 || last.n == 0) return false;
    const double slack = std::max(first.median * 0.10, 2.0 * 1048576);
    if (s.memory && s.replaced) return last.max <= first.median + kBacklogBytes + slack;
    if (s.memory) return last.median <= first.median + slack;
    return last.median <= first.max;
}

std::string Shown(const Series& s, double v) {
    char b[64];
    if (s.memory)
        std::snprintf(b, sizeof b, "%.1f MiB", v / 1048576);
    else
        std::snprintf(b, sizeof b, "%.0f", v);
    return b;
}

}  // namespace
}  // namespace sessionlink::reliability

int main(int argc, char** argv) {
    using namespace sessionlink::reliability;
    if (auto code = RunAsRole(argc, argv)) return *code;
    Options o(argc, argv,
              {{"target", "native"},
               {"seconds", "600"},
               {"senders", "8"},
               {"threads", "4"},
               {"burst", "1"},
               {"restart-s", "30"},
               {"csv", "soak.csv"}});
    if (!o.ok) return 2;
    StartHarness();
    const std::string ns = UsePrivateNamespace("soak");
    const double seconds = o.Number("seconds");
    const uint32_t senderCount = o.Number("senders"), restartS = o.Number("restart-s");
    std::printf(
        "soak on %s: %u senders x %u threads for %.0f s, the receiver replaced every %u s "
        "(every other time by SIGKILL)\n",
        o.Text("target").c_str(), senderCount, o.Number("threads"), seconds, restartS);
    FILE* csv = std::fopen(o.Text("csv").c_str(), "w");
    if (csv == nullptr) {
        std::printf("cannot write %s\n", o.Text("csv").c_str());
        return 2;
    }
    std::fprintf(csv, "seconds,process,pid,rss_bytes,descriptors\n");

    bool ok = true;
    auto fail = [&](const std::string& what) {
        std::printf("FAILED: %s\n", what.c_str());
        ok = false;
    };
    std::map<std::string, Series> series;
    auto add = [&](const std::string& label, bool memory, double t, double v) {
        Series& s = series[label];
        s.label = label;
        s.memory = memory;
        s.replaced = label.rfind("receiver", 0) == 0;
        s.samples.push_back({t, v});
    };
    uint32_t restarts = 0, killed = 0, served = 0;
    uint64_t checked = 0, corrupt = 0, order = 0;
    {
        const std::string prefix = UniqueName("soak"), name = prefix + "_recv";
        Event stop(UniqueName("stop"));
        std::vector<std::unique_ptr<ChildProcess>> senders;
        for (uint32_t p = 0; p < senderCount; ++p)
            senders.push_back(std::make_unique<ChildProcess>(
                "flood", std::vector<std::string>{
                             name, prefix, std::to_string(p), o.Text("threads"), o.Text("burst"),
                             stop.name, std::to_string(uint64_t(seconds) * 1000 + 600000)}));
        std::unique_ptr<ChildProcess> receiver;
        std::unique_ptr<Event> rstop, rserved;
        auto collect = [&](const std::string& out) {
            unsigned long long a = 0, b = 0, c = 0;
            const size_t at = out.rfind("counts checked=");
            if (at != std::string::npos &&
                std::sscanf(out.c_str() + at, "counts checked=%llu corrupt=%llu order=%llu", &a, &b,
                            &c) == 3) {
                checked += a;
                corrupt += b;
                order += c;
            }
            if (out.find("FAULT ") != std::string::npos)
                fail("a receiver saw a damaged or reordered packet");
        };
        auto endReceiver = [&](bool byKill) {
            if (!receiver) return;
            if (rserved->IsSet()) ++served;
            if (receiver->Wait(0) != ChildProcess::kNoExit) {
                fail("a receiver ended by itself:\n" + receiver->Output());
            } else if (byKill) {
                receiver->Kill();
                ++killed;
            } else {
                rstop->Set();
                if (receiver->Wait(30000) != 0)
                    fail("a receiver did not stop cleanly:\n" + receiver->Output());
            }
            collect(receiver->Output());
            receiver.reset();
        };
        const uint64_t start = SteadyMs();
        uint64_t nextSample = start, nextRestart = start;
        while (ok) {
            const uint64_t now = SteadyMs();
            const double t = (now - start) / 1000.0;
            if (t >= seconds) break;
            if (now >= nextRestart) {
                endReceiver(restarts % 2 == 1);
                rstop = std::make_unique<Event>(UniqueName("rstop"));
                rserved = std::make_unique<Event>(UniqueName("served"));
                receiver = std::make_unique<ChildProcess>(
                    "receiver", std::vector<std::string>{name, prefix, rserved->name, rstop->name});
                ++restarts;
                nextRestart = now + uint64_t{restartS} * 1000;
            }
            if (now >= nextSample) {
                nextSample += 1000;
                struct P {
                    std::string label;
                    uint32_t pid;
                };
                std::vector<P> ps;
                for (uint32_t i = 0; i < senders.size(); ++i)
                    ps.push_back({"sender " + std::to_string(i), senders[i]->Pid()});
                if (receiver) ps.push_back({"receiver", receiver->Pid()});
                for (const P& p : ps) {
                    uint64_t rss = 0;
                    uint32_t fds = 0;
                    // A receiver just killed, or not yet running, has no figures.
                    if (!ProcessFigures(p.pid, rss, fds)) continue;
                    std::fprintf(csv, "%.1f,%s,%u,%llu,%u\n", t, p.label.c_str(), p.pid,
                                 static_cast<unsigned long long>(rss), fds);
                    add(p.label + " memory", true, t, static_cast<double>(rss));
                    add(p.label + " descriptors", false, t, fds);
                }
                const size_t objects = NamespaceObjects(ns).size();
                std::fprintf(csv, "%.1f,namespace,0,0,%zu\n", t, objects);
                add("namespace objects", false, t, static_cast<double>(objects));
                for (auto& s : senders)
                    if (s->Wait(0) != ChildProcess::kNoExit) {
                        fail("a sender ended during the soak:\n" + s->Output());
                        break;
                    }
            }
            SleepMs(20);
        }
        endReceiver(false);
        stop.Set();
        for (auto& s : senders)
            if (s->Wait(40000) != 0) fail("a sender did not end cleanly:\n" + s->Output());
    }
    std::fclose(csv);
    const std::vector<std::string> left = NamespaceObjects(ns);
    if (!left.empty())
        fail(std::to_string(left.size()) + " objects left in the namespace after the soak");
    else
        RemoveNamespace(ns);

    const double window = std::min(60.0, seconds / 3);
    std::printf("\n%-24s %16s %16s %16s %16s  %s\n", "series", "first med", "first max", "last med",
                "last max", "verdict");
    uint32_t notFlat = 0;
    for (const auto& [label, s] : series) {
        const Window first = Over(s, 0, window), last = Over(s, seconds - window, seconds + 1);
        const bool flat = Flat(s, first, last);
        if (!flat) ++notFlat;
        std::printf("%-24s %16s %16s %16s %16s  %s\n", label.c_str(),
                    Shown(s, first.median).c_str(), Shown(s, first.max).c_str(),
                    Shown(s, last.median).c_str(), Shown(s, last.max).c_str(),
                    !flat                    ? "GROWS"
                    : s.memory && s.replaced ? "within the backlog"
                                             : "flat");
    }
    if (notFlat > 0)
        fail(std::to_string(notFlat) + " series grew from the first window to the last");
    std::printf("windows: the first and the last %.0f s\n\n", window);
    PrintFigures(o.Text("target"), "soak",
                 {{"seconds", std::to_string(uint64_t(seconds))},
                  {"restarts", std::to_string(restarts)},
                  {"killed", std::to_string(killed)},
                  {"served", std::to_string(served) + "/" + std::to_string(restarts)},
                  {"packets", std::to_string(checked)},
                  {"corrupt", std::to_string(corrupt)},
                  {"out_of_order", std::to_string(order)},
                  {"series_not_flat", std::to_string(notFlat)},
                  {"objects_left", std::to_string(left.size())},
                  {"result", ok ? "PASS" : "FAIL"}});
    return ok ? 0 : 1;
}
