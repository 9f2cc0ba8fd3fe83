// Kill storm: processes killed at random points while packets flow, through
// the library as users get it (the .so or the DLL) and the public header.
//
//   sender kills:   the harness is the receiver; sender processes flood it
//                   and are killed (SIGKILL natively, TerminateProcess under
//                   Wine) at random moments, from before their manager starts
//                   to the middle of a write, --sender-kills times. Every
//                   delivered body is checked (sender, sequence, length,
//                   pattern) and per-stream order; afterwards an honest
//                   sender starts under a killed sender's name and all of its
//                   --honest packets must arrive.
//   receiver kills: sender processes flood one name while receiver processes
//                   under it are killed and restarted at once,
//                   --receiver-kills times. Each new receiver must be served;
//                   the senders must never crash or hang, and end cleanly
//                   when told; then the harness receives under the name and
//                   an honest sender's packets must all arrive.
//   natively, at the end the run's namespace directory must hold nothing.
//
// With --peer=PROGRAM (the other architecture's build of this program) the
// senders of the sender kills and the receivers of the receiver kills run
// from it: 32-bit senders to a 64-bit receiver and 64-bit senders to 32-bit
// receivers in one run.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "reliability/harness.h"
#include "reliability/host.h"
#include "sessionlink/sessionlink.h"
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

// Bounds the start of each CheckingReceiver the harness runs itself; the receivers in child
// processes are not governed by it.
constexpr uint32_t kStartTimeoutMs = 10000;
// Bounds the harness receiver's Stop and the honest sender's exit. Flood senders told to stop get
// 10 s more, 40 s in all.
constexpr uint32_t kEndTimeoutMs = 30000;

}  // namespace

namespace {

// Totals as a receiver process prints them. ReceiverKills adds up one of these per killed
// receiver, because a receiver's own checker dies with it.
struct Counts {
    uint64_t checked = 0, corrupt = 0, order = 0;
};

// The last whole counts line of a receiver's output (it may have been killed
// in the middle of one).
Counts LastCounts(const std::string& out) {
    // Stays all zeros when no whole line is found, so a receiver killed before its first report
    // adds nothing to the totals.
    Counts c;
    size_t at = out.rfind("counts checked=");
    // A line is whole only if a newline follows it. With "counts checked=50 ...", a newline and
    // then a cut-off "counts checked=7", the search finds the second, sees no newline after it and
    // steps back to the first. A match at 0 must end the search: at - 1 would wrap to npos, rfind
    // would start from the end again and the loop would never finish.
    while (at != std::string::npos && out.find('\n', at) == std::string::npos)
        at = at == 0 ? std::string::npos : out.rfind("counts checked=", at - 1);
    if (at != std::string::npos) {
        unsigned long long a = 0, b = 0, d = 0;
        // All three numbers have to parse, otherwise the zeros stand.
        if (std::sscanf(out.c_str() + at, "counts checked=%llu corrupt=%llu order=%llu", &a, &b,
                        &d) == 3)
            c = {a, b, d};
    }
    return c;
}

// Keeps the end of a child's output, where the reason for its exit is most likely to be, and marks
// the cut with dots.
std::string Tail(const std::string& s) {
    return s.size() > 2000 ? "..." + s.substr(s.size() - 2000) : s;
}

// Runs the two storms one after the other on one set of options and one random generator, so the
// second storm's draws follow on from the first's. The storms also share failed and reports: each
// storm clears failed when it begins, and SenderKills sets reports back to zero once it has taken
// its own count.
class Storm {
  public:
    explicit Storm(const Options& o) : o(o), rng(SeedFrom(o)) {}

    bool SenderKills();
    // Sanitizer reports in the output of every child that has ended.
    uint32_t reports = 0;
    // Call it once per child, after the child has ended and before its object is destroyed. It
    // scans the whole output each time, so a second call would count the same reports twice.
    void Ended(const ChildProcess& c) { reports += SanitizerReports(c.Output()); }
    bool ReceiverKills();
    // Set by Fail and read by the storm loops as their signal to give up.
    bool failed = false;

  private:
    // fromPeer is only a wish: without --peer the child runs from this program, so the callers
    // need not know whether a peer was given.
    std::unique_ptr<ChildProcess> Child(bool fromPeer, const std::string& role,
                                        const std::vector<std::string>& args) {
        const std::string& peer = o.Text("peer");
        if (fromPeer && !peer.empty()) return std::make_unique<ChildProcess>(peer, role, args);
        return std::make_unique<ChildProcess>(role, args);
    }
    // Runs an honest sender as process proc (whose name a killed process
    // held) into receiver r: how many of its packets arrived in order.
    uint64_t Honest(CheckingReceiver& r, const std::string& dest, const std::string& prefix,
                    uint32_t proc, bool fromPeer);
    // Records the failure and returns, so the caller goes on to its clean-up and figures. The
    // flush puts the message out even if a later step hangs.
    void Fail(const std::string& what) {
        std::printf("FAILED: %s\n", what.c_str());
        std::fflush(stdout);
        failed = true;
    }
    // Uniform in 0 to below - 1. Zero is caught first because below - 1 would wrap to the largest
    // uint32_t. Callers pass the longest life plus one, so 400 gives delays from 0 to 400 ms
    // inclusive.
    uint32_t Random(uint32_t below) {
        return below == 0 ? 0 : std::uniform_int_distribution<uint32_t>(0, below - 1)(rng);
    }

    // A reference, so the Options in main must outlive the Storm.
    const Options& o;
    std::mt19937 rng;
};

uint64_t Storm::Honest(CheckingReceiver& r, const std::string& dest, const std::string& prefix,
                       uint32_t proc, bool fromPeer) {
    const uint32_t count = o.Number("honest");
    // The last number in the process's block of kStreamsPerProcess, which keeps its count apart
    // from streams numbered from the start of the block. If a block held 16, process 3 would get
    // stream 63.
    const uint32_t stream = proc * kStreamsPerProcess + kStreamsPerProcess - 1;
    Event done(UniqueName("honest_done"));
    auto c = Child(fromPeer, "honest",
                   {dest, prefix, std::to_string(proc), std::to_string(stream),
                    std::to_string(count), done.name});
    // A stream the checker does not know yet counts as zero packets.
    auto arrived = [&] {
        const BodyChecker::Stream* s = r.checker.Find(stream);
        return s == nullptr ? 0 : s->count;
    };
    const uint64_t start = SteadyMs();
    // Ends when all packets are in, when 60 s have passed, or when the sender exits early. Wait(0)
    // only polls, so dispatching goes on while the sender runs.
    while (arrived() < count && SteadyMs() - start < 60000) {
        r.Dispatch(10);
        if (c->Wait(0) != ChildProcess::kNoExit) break;
    }
    // Whatever is still on its way.
    for (int i = 0; i < 20; ++i) r.Dispatch(5);
    // Set whether or not everything arrived, before the wait for the sender's exit.
    done.Set();
    const uint32_t code = c->Wait(kEndTimeoutMs);
    Ended(*c);
    if (code != 0)
        Fail("the honest sender ended with " + std::to_string(code) + ":\n" + Tail(c->Output()));
    // Read again here, so packets taken in by the last dispatches count too.
    return arrived();
}

// One loop does everything: it fills free slots with new senders, dispatches, then ends the
// senders whose time has come. The receiver lives in the harness, so its checker sees the packets
// of all senders, killed or not.
bool Storm::SenderKills() {
    failed = false;
    const uint32_t kills = o.Number("sender-kills"), concurrent = o.Number("concurrent");
    const uint32_t maxLife = o.Number("max-life-ms");
    const std::string prefix = UniqueName("sstorm"), recvName = prefix + "_recv";
    CheckingReceiver r(recvName, prefix, kStartTimeoutMs);
    if (!r.Started()) {
        Fail("the receiver could not start");
        return false;
    }
    // A null child marks a free slot. killAt is on the SteadyMs clock, and proc is the process
    // number that goes into the sender's arguments.
    struct Slot {
        std::unique_ptr<ChildProcess> child;
        uint64_t killAt = 0;
        uint32_t proc = 0;
    };
    std::vector<Slot> slots(concurrent);
    // started stops new launches at kills, and done ends the loop, so near the end slots stay
    // empty instead of being refilled.
    uint32_t nextProc = 0, done = 0, crashed = 0, lastKilled = 0, started = 0;
    const uint64_t start = SteadyMs();
    // One minute plus, for each kill, the longest life and 2 s. With 1000 kills and 400 ms that is
    // 60000 + 1000 * 2400 = 2460000 ms, or 41 minutes. The product is taken in 64 bits so that
    // large kill counts do not overflow.
    const uint64_t budget = 60000 + uint64_t{kills} * (maxLife + 2000);
    while (done < kills && !failed) {
        for (Slot& s : slots) {
            if (s.child == nullptr && started < kills) {
                ++started;
                // Every sender gets a new number, so no two in this storm share one until the
                // honest sender takes over the last one killed.
                s.proc = nextProc++;
                s.child =
                    Child(true, "flood",
                          {recvName, prefix, std::to_string(s.proc), "2", "4", "-", "600000"});
                if (!s.child->Started()) Fail("a sender could not start: " + s.child->Output());
                // A draw of 0 makes the sender due at once, which is how kills land before its
                // manager is up.
                s.killAt = SteadyMs() + Random(maxLife + 1);
            }
        }
        r.Dispatch(1);
        for (Slot& s : slots) {
            if (s.child == nullptr || SteadyMs() < s.killAt) continue;
            // Asked before the kill, since afterwards an exit could no longer be told from the
            // harness's own doing. The flood was given far longer than any life drawn here, so an
            // exit by itself is a fault.
            const uint32_t code = s.child->Wait(0);
            if (code != ChildProcess::kNoExit) {
                // Only printed here, and only for the first. Fail would stop the loop, whereas
                // this way the storm completes and the count is judged at the end.
                if (crashed++ == 0)
                    std::printf("a sender ended by itself (%u) before its kill:\n%s\n", code,
                                Tail(s.child->Output()).c_str());
            } else {
                s.child->Kill();
            }
            // Must come before the reset, which destroys the child and its output.
            Ended(*s.child);
            lastKilled = s.proc;
            // Counts senders that ended by themselves as well, or the loop would never reach
            // kills.
            ++done;
            s.child.reset();
        }
        if (SteadyMs() - start > budget) Fail("the storm did not finish in its time budget");
    }
    // Finds something only when the loop was left on a failure: once done equals kills, every
    // started sender has been ended and its slot emptied.
    for (Slot& s : slots)
        if (s.child) s.child->Kill();
    // Takes in what the killed senders had already posted before the honest sender begins.
    for (int i = 0; i < 50; ++i) r.Dispatch(10);
    const uint64_t honest = failed ? 0 : Honest(r, recvName, prefix, lastKilled, true);
    const uint32_t want = o.Number("honest");
    if (crashed > 0) Fail(std::to_string(crashed) + " senders ended before they were killed");
    if (r.checker.corrupt + r.checker.outOfOrder > 0) Fail("first fault: " + r.checker.firstFault);
    if (honest != want)
        Fail("the honest sender's packets arrived " + std::to_string(honest) + "/" +
             std::to_string(want));
    if (!r.Stop(kEndTimeoutMs)) Fail("the receiver's Stop and WaitForEnd hung");
    // Moved out and zeroed so that ReceiverKills reports only what its own children printed.
    const uint32_t senderReports = reports;
    reports = 0;
    if (senderReports > 0) Fail(std::to_string(senderReports) + " sanitizer reports");
    PrintFigures(o.Text("target"), "sender-kills",
                 {{"kills", std::to_string(done)},
                  {"packets", std::to_string(r.checker.checked)},
                  {"corrupt", std::to_string(r.checker.corrupt)},
                  {"out_of_order", std::to_string(r.checker.outOfOrder)},
                  {"senders_crashed", std::to_string(crashed)},
                  {"honest_after", std::to_string(honest) + "/" + std::to_string(want)},
                  {"sanitizer_reports", std::to_string(senderReports)},
                  {"seconds", std::to_string((SteadyMs() - start) / 1000)},
                  {"result", failed ? "FAIL" : "PASS"}});
    return !failed;
}

// The roles are turned round: the same senders run throughout, while receivers come and go one at
// a time under a single name. Since those receivers are separate processes, their results come
// from their printed output.
bool Storm::ReceiverKills() {
    failed = false;  // judged on its own, whatever the sender kills found
    const uint32_t kills = o.Number("receiver-kills"), procs = o.Number("flood-procs");
    const uint32_t maxLife = o.Number("receiver-max-life-ms");
    const std::string prefix = UniqueName("rstorm"), name = prefix + "_recv";
    Event stop(UniqueName("flood_stop"));
    std::vector<std::unique_ptr<ChildProcess>> senders;
    for (uint32_t p = 0; p < procs; ++p)
        senders.push_back(Child(
            false, "flood",
            {name, prefix, std::to_string(p), o.Text("flood-threads"), "4", stop.name, "900000"}));
    Counts total;
    uint32_t served = 0, restarts = 0, crashed = 0, senderFaults = 0;
    const uint64_t start = SteadyMs();
    // Polls the senders and fails the storm at the first one found ended, because none may exit
    // before stop is set.
    auto sendersAlive = [&] {
        for (auto& s : senders) {
            const uint32_t code = s->Wait(0);
            if (code != ChildProcess::kNoExit) {
                if (senderFaults++ == 0)
                    Fail("a sender ended during the storm (" + std::to_string(code) + "):\n" +
                         Tail(s->Output()));
                return false;
            }
        }
        return true;
    };
    for (uint32_t g = 0; g < kills && !failed; ++g) {
        // New events for every receiver, so a signal from the one before cannot pass as this one
        // being served.
        Event servedEvent(UniqueName("served")), rstop(UniqueName("rstop"));
        auto c = Child(true, "receiver", {name, prefix, servedEvent.name, rstop.name});
        ++restarts;
        if (!c->WaitForSignalOrExit(servedEvent, 30000)) {
            Fail("receiver " + std::to_string(g) + " was not served:\n" + Tail(c->Output()));
        } else {
            ++served;
            // The life is counted from the moment it was served, so the kill falls while packets
            // are flowing.
            const uint64_t until = SteadyMs() + Random(maxLife + 1);
            while (SteadyMs() < until) SleepMs(5);
        }
        // Reached also by a receiver that was never served, so one that is still running gets
        // killed before the next takes the name.
        const uint32_t code = c->Wait(0);
        if (code != ChildProcess::kNoExit) {
            if (crashed++ == 0)
                Fail("receiver " + std::to_string(g) + " ended by itself (" + std::to_string(code) +
                     "):\n" + Tail(c->Output()));
        } else {
            c->Kill();
        }
        const std::string out = c->Output();
        Ended(*c);
        const Counts n = LastCounts(out);
        total.checked += n.checked;
        total.corrupt += n.corrupt;
        total.order += n.order;
        // Takes the rest of the line. If the kill cut it off before its newline, npos - fault is
        // simply a very large length and substr stops at the end of the output.
        const size_t fault = out.find("FAULT ");
        if (fault != std::string::npos)
            Fail("receiver " + std::to_string(g) + ": " +
                 out.substr(fault, out.find('\n', fault) - fault));
        // Called for its Fail, which ends the loop through failed; the result is not needed.
        sendersAlive();
    }
    stop.Set();
    uint64_t posted = 0;
    for (auto& s : senders) {
        const uint32_t code = s->Wait(kEndTimeoutMs + 10000);
        const std::string out = s->Output();
        Ended(*s);
        // The order of the tests matters: senderFaults goes up only for a bad exit code, and the
        // output is shown only for the first fault of this storm.
        if (code != 0 && senderFaults++ == 0)
            Fail("a sender did not end cleanly when told (" + std::to_string(code) + "):\n" +
                 Tail(out));
        // The 7 skips "posted " itself, and strtoull stops at the first character that is not a
        // digit.
        const size_t at = out.rfind("posted ");
        if (at != std::string::npos) posted += std::strtoull(out.c_str() + at + 7, nullptr, 10);
    }
    senders.clear();
    uint64_t honest = 0;
    const uint32_t want = o.Number("honest");
    {
        // The harness now takes the name whose last holder was killed, which shows that dead
        // receivers do not block it. The block ends this receiver before the figures are printed.
        CheckingReceiver r(name, prefix, kStartTimeoutMs);
        if (!r.Started()) {
            Fail("no receiver could start under the name after the storm");
        } else {
            // The flood senders were numbers 0 to procs - 1, so procs is a number none of them
            // had: 3 when there were three.
            honest = Honest(r, name, prefix, procs, false);
            if (honest != want)
                Fail("the honest sender's packets arrived " + std::to_string(honest) + "/" +
                     std::to_string(want));
            if (r.checker.corrupt + r.checker.outOfOrder > 0)
                Fail("first fault: " + r.checker.firstFault);
            if (!r.Stop(kEndTimeoutMs)) Fail("the receiver's Stop and WaitForEnd hung");
        }
    }
    // These are the child receivers' sums; the harness's own checker was judged above.
    if (total.corrupt + total.order > 0) Fail("receivers saw corrupt or reordered packets");
    if (reports > 0) Fail(std::to_string(reports) + " sanitizer reports");
    // kills leaves out receivers that ended by themselves: 10 restarts with one of those give 9.
    PrintFigures(o.Text("target"), "receiver-kills",
                 {{"kills", std::to_string(restarts - crashed)},
                  {"restarts", std::to_string(restarts)},
                  {"served", std::to_string(served) + "/" + std::to_string(restarts)},
                  {"packets", std::to_string(total.checked)},
                  {"corrupt", std::to_string(total.corrupt)},
                  {"out_of_order", std::to_string(total.order)},
                  {"senders_crashed_or_hung", std::to_string(senderFaults)},
                  {"posted", std::to_string(posted)},
                  {"honest_after", std::to_string(honest) + "/" + std::to_string(want)},
                  {"sanitizer_reports", std::to_string(reports)},
                  {"seconds", std::to_string((SteadyMs() - start) / 1000)},
                  {"result", failed ? "FAIL" : "PASS"}});
    return !failed;
}

}  // namespace
}  // namespace sessionlink::reliability

int main(int argc, char** argv) {
    using namespace sessionlink::reliability;
    // Children are started from this same program, so a child must turn off into its role here;
    // going further would start a storm of its own.
    if (auto code = RunAsRole(argc, argv)) return *code;
    Options o(argc, argv,
              {{"target", "native"},
               {"sender-kills", "1000"},
               {"concurrent", "4"},
               {"max-life-ms", "400"},
               {"receiver-kills", "100"},
               {"receiver-max-life-ms", "300"},
               {"flood-procs", "3"},
               {"flood-threads", "2"},
               {"honest", "200"},
               {"seed", "0"},
               {"peer", ""}});
    // 2 tells a bad command line from a failed run, which returns 1.
    if (!o.ok) return 2;
    StartHarness();
    // Has to come before the first child starts, because the children inherit the setting.
    const std::string ns = UsePrivateNamespace("storm");
    std::printf(
        "kill storm on %s: %u sender kills (%u at a time, each within %u ms of its start), "
        "%u receiver kills (%u senders x %s threads), seed %u%s%s\n",
        o.Text("target").c_str(), o.Number("sender-kills"), o.Number("concurrent"),
        o.Number("max-life-ms"), o.Number("receiver-kills"), o.Number("flood-procs"),
        o.Text("flood-threads").c_str(), SeedFrom(o), o.Text("peer").empty() ? "" : ", peers from ",
        o.Text("peer").c_str());
    Storm storm(o);
    bool ok = storm.SenderKills();
    // ReceiverKills stands on the left so that it runs even when the first storm failed; the other
    // way round, && would skip it.
    ok = storm.ReceiverKills() && ok;
    // Checked only now, when both storms have returned and their receivers, events and child
    // objects are destroyed, so anything still there was left behind. The name is empty on
    // Windows, where there is no directory to look at.
    if (!ns.empty()) {
        const std::vector<std::string> left = NamespaceObjects(ns);
        for (const std::string& l : left) std::printf("left in the namespace: %s\n", l.c_str());
        PrintFigures(o.Text("target"), "namespace-after",
                     {{"objects_left", std::to_string(left.size())},
                      {"result", left.empty() ? "PASS" : "FAIL"}});
        // When something was left, the directory stays and can be looked into after the run.
        if (left.empty()) RemoveNamespace(ns);
        ok = ok && left.empty();
    }
    std::printf("kill storm %s\n", ok ? "passed" : "FAILED");
    return ok ? 0 : 1;
}
