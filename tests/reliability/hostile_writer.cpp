// Hostile writer: a process writes random and structured garbage into a
// receiving manager's queue (its shared section, through the kernel-object
// names any process of the user can open), with and without the queue's
// mutex, while an honest sender posts to the same manager. The receiver and
// the honest sender run the library as built (natively the ASan+UBSan .so):
// neither may crash or report, and once the writer stops, an honest
// sender's packets must all arrive whole and in order.
//
// During the attack a body may be altered in the ring after its sender wrote
// it, or a forged record may be well formed: those packets are counted
// ("altered during the attack"), not failed. What the library promises is
// that it survives, hands over nothing outside the records' bounds, and
// recovers.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "reliability/harness.h"
#include "reliability/host.h"
#include "sessionlink/sessionlink.h"
#include "support/child_process.h"
#include "support/clock.h"
#include "support/event.h"
#include "support/raw_queue.h"
#include "support/record_bytes.h"
#include "support/roles.h"

namespace sessionlink::reliability {
namespace {

using testing::ChildProcess;
using testing::Event;
using testing::RawQueue;
using testing::RecordBytes;
using testing::SleepMs;
using testing::SteadyMs;
using testing::UniqueName;

constexpr uint32_t kEndTimeoutMs = 30000;
constexpr size_t kHeaderWords[] = {RawQueue::kCapacity, RawQueue::kUsed,     RawQueue::kCount,
                                   RawQueue::kReadPos,  RawQueue::kWritePos, RawQueue::kDataEnd};
constexpr uint32_t kEdges[] = {0,
                               1,
                               25,
                               26,
                               RawQueue::kRingSize - 1,
                               RawQueue::kRingSize,
                               RawQueue::kRingSize + 1,
                               static_cast<uint32_t>(RawQueue::kSectionSize),
                               0x7FFFFFFF,
                               0x80000000,
                               0xFFFFFFF0,
                               0xFFFFFFFF};

struct Vandal {
    RawQueue& q;
    std::mt19937& rng;
    const std::string& victim;
    uint32_t capacity, used;  // the region header as the owner made it

    uint32_t Any() { return rng(); }
    uint32_t Below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); }
    uint32_t Edge() { return kEdges[Below(std::size(kEdges))]; }
    uint32_t Position() { return Below(4) == 0 ? Edge() : Below(RawQueue::kRingSize + 1); }
    std::string Name() {
        static const char* kNames[] = {"storm", "", "x", "nobody"};
        return Below(3) == 0 ? victim : kNames[Below(std::size(kNames))];
    }

    // Bytes at ring offset at, clipped to the ring.
    void Put(uint32_t at, const std::vector<uint8_t>& bytes) {
        if (at >= RawQueue::kRingSize) return;
        const size_t n = std::min<size_t>(bytes.size(), RawQueue::kRingSize - at);
        std::memcpy(q.Section() + RawQueue::kRing + at, bytes.data(), n);
    }
    // A record at writePos (or anywhere), with the header claiming it.
    void Claim(const std::vector<uint8_t>& record, uint32_t cut) {
        uint32_t w = q.Get(RawQueue::kWritePos);
        if (w >= RawQueue::kRingSize || Below(4) == 0) w = Below(RawQueue::kRingSize);
        Put(w, record);
        const uint32_t claimed = cut != 0 ? cut : static_cast<uint32_t>(record.size());
        q.Set(RawQueue::kWritePos, w + claimed);
        q.Set(RawQueue::kCount, q.Get(RawQueue::kCount) + 1 + (Below(8) == 0 ? Any() : 0));
        if (Below(2) == 0) q.Set(RawQueue::kDataEnd, RawQueue::kRingSize);
    }
    std::vector<uint8_t> RandomBytes(size_t n) {
        std::vector<uint8_t> b(n);
        for (auto& x : b) x = static_cast<uint8_t>(rng());
        return b;
    }
    // The start of a plausible record: version, three names, kind, msgType.
    RecordBytes Prefix() {
        RecordBytes r;
        r.U16(Below(6) == 0 ? static_cast<uint16_t>(Any()) : 1);
        r.Str(Name()).Str("hostile").Str(Name()).U32(Below(4)).U32(Any());
        return r;
    }
    void Reset() {
        q.Set(RawQueue::kCapacity, capacity);
        q.Set(RawQueue::kUsed, used);
        q.Set(RawQueue::kCount, 0);
        q.Set(RawQueue::kReadPos, 0);
        q.Set(RawQueue::kWritePos, 0);
        q.Set(RawQueue::kDataEnd, RawQueue::kRingSize);
    }
};

struct Kind {
    const char* label;
    std::function<void(Vandal&)> apply;
};

// Each write is one of these, chosen at random.
const std::vector<Kind>& Kinds() {
    static const std::vector<Kind> kinds = {
        {"header word, random", [](Vandal& v) { v.q.Set(kHeaderWords[v.Below(6)], v.Any()); }},
        {"header word, out of range",
         [](Vandal& v) { v.q.Set(kHeaderWords[v.Below(6)], v.Edge()); }},
        {"ring bytes, random",
         [](Vandal& v) { v.Put(v.Below(RawQueue::kRingSize), v.RandomBytes(1 + v.Below(512))); }},
        {"name length past the end",
         [](Vandal& v) {
             RecordBytes r;
             r.U16(1).U32(v.Edge()).Text("abc");
             v.Claim(r.bytes, 0);
         }},
        {"body length past the end",
         [](Vandal& v) {
             RecordBytes r = v.Prefix();
             r.U32(v.Below(2) == 0 ? v.Edge() : RawQueue::kRingSize - v.Below(64));
             r.Fill(v.Below(64), 0xAB);
             v.Claim(r.bytes, 0);
         }},
        {"negative body length",
         [](Vandal& v) {
             RecordBytes r = v.Prefix();
             r.I32(-static_cast<int64_t>(1 + v.Below(1000)));
             v.Claim(r.bytes, 0);
         }},
        {"truncated name",
         [](Vandal& v) {
             RecordBytes r;
             const std::string n = v.Name() + "_truncated";
             r.U16(1).U32(static_cast<uint32_t>(n.size())).Text(n);
             v.Claim(r.bytes, 2 + 4 + v.Below(static_cast<uint32_t>(n.size())));
         }},
        {"record cut short",
         [](Vandal& v) {
             RecordBytes r = v.Prefix();
             r.U32(100).Fill(100, 0x5A);
             v.Claim(r.bytes, v.Below(static_cast<uint32_t>(r.bytes.size())));
         }},
        {"well-formed record, random body",
         [](Vandal& v) {
             RecordBytes r = v.Prefix();
             std::vector<uint8_t> body = v.RandomBytes(v.Below(300));
             r.U32(static_cast<uint32_t>(body.size()));
             r.bytes.insert(r.bytes.end(), body.begin(), body.end());
             v.Claim(r.bytes, 0);
         }},
        {"wrap lie",
         [](Vandal& v) {
             // The writer claims to have wrapped: w < r, with dataEnd before
             // r, beyond the ring, or cutting a record.
             const uint32_t r = 1 + v.Below(RawQueue::kRingSize - 1);
             v.q.Set(RawQueue::kReadPos, r);
             v.q.Set(RawQueue::kWritePos, v.Below(r));
             const uint32_t ends[] = {v.Below(r), r + v.Below(64), v.Edge(), RawQueue::kRingSize};
             v.q.Set(RawQueue::kDataEnd, ends[v.Below(4)]);
             v.q.Set(RawQueue::kCount, 1 + v.Below(4));
         }},
        {"count lie",
         [](Vandal& v) {
             const uint32_t counts[] = {0, 1 + v.Below(8), v.Edge(), v.Any()};
             v.q.Set(RawQueue::kCount, counts[v.Below(4)]);
         }},
        {"empty lie",
         [](Vandal& v) {
             const uint32_t p = v.Position();
             v.q.Set(RawQueue::kReadPos, p);
             v.q.Set(RawQueue::kWritePos, p);
         }},
        {"region header",
         [](Vandal& v) {
             v.q.Set(kHeaderWords[v.Below(2)], v.Below(2) == 0 ? v.Edge() : v.Any());
         }},
    };
    return kinds;
}

}  // namespace

// args: victim name, writes, seed, done event. Opens the victim's queue and
// writes garbage into it, half the time under the queue's mutex; every 64
// writes it leaves the queue empty and sane for a moment, so that each bout
// starts from a state honest traffic also writes to.
TEST_ROLE(vandal) {
    TieToParent();
    std::unique_ptr<RawQueue> q;
    const uint64_t start = SteadyMs();
    while (!(q = std::make_unique<RawQueue>(args[0]))->Ok()) {
        if (SteadyMs() - start > 10000) {
            std::printf("the victim's queue could not be opened\n");
            return testing::kRoleSetUpFailed;
        }
        SleepMs(10);
    }
    const uint64_t writes = std::strtoull(args[1].c_str(), nullptr, 10);
    std::mt19937 rng(static_cast<uint32_t>(std::stoul(args[2])));
    if (!q->Lock(2000)) return testing::kRoleSetUpFailed;
    Vandal v{*q, rng, args[0], q->Get(RawQueue::kCapacity), q->Get(RawQueue::kUsed)};
    q->Unlock();
    std::vector<uint64_t> perKind(Kinds().size());
    uint64_t locked = 0, lockTimeouts = 0;
    for (uint64_t i = 0; i < writes; ++i) {
        const bool lock = v.Below(2) == 0;
        bool have = false;
        if (lock) {
            have = q->Lock(500);
            if (have)
                ++locked;
            else
                ++lockTimeouts;
        }
        if (i % 64 == 63) {
            v.Reset();
        } else {
            const uint32_t k = v.Below(static_cast<uint32_t>(Kinds().size()));
            Kinds()[k].apply(v);
            ++perKind[k];
        }
        if (have) q->Unlock();
        q->Wake();
        // Now and then give the victim time to read what was written.
        if (i % 256 == 255) SleepMs(1);
    }
    // Leave the queue sane, as a writer that stops being hostile would.
    if (q->Lock(2000)) {
        v.Reset();
        q->Unlock();
    }
    q->Wake();
    for (size_t k = 0; k < perKind.size(); ++k)
        std::printf("wrote %llu x %s\n", static_cast<unsigned long long>(perKind[k]),
                    Kinds()[k].label);
    std::printf("writes %llu locked %llu lock_timeouts %llu\n",
                static_cast<unsigned long long>(writes), static_cast<unsigned long long>(locked),
                static_cast<unsigned long long>(lockTimeouts));
    return testing::kRoleOk;
}

// args: name, prefix, after stream, after count, after event, stop event.
// Receives under the name and checks every body; sets the after event once
// the after stream (the honest sender that runs when the writer has
// stopped) has all its packets, and ends when told.
TEST_ROLE(victim) {
    TieToParent();
    CheckingReceiver r(args[0], args[1], 10000);
    if (!r.Started()) return testing::kRoleSetUpFailed;
    const uint32_t afterStream = std::stoul(args[2]), afterCount = std::stoul(args[3]);
    Event after = Event::Open(args[4]), stop = Event::Open(args[5]);
    if (!after.Valid() || !stop.Valid()) return testing::kRoleSetUpFailed;
    const uint64_t start = SteadyMs();
    bool told = false;
    while (!told && SteadyMs() - start < 1800000) {
        r.Dispatch(20);
        const BodyChecker::Stream* s = r.checker.Find(afterStream);
        if (s != nullptr && s->count >= afterCount && !after.IsSet()) after.Set();
        told = stop.IsSet();
    }
    const BodyChecker& c = r.checker;
    std::printf("victim checked=%llu altered=%llu\n", static_cast<unsigned long long>(c.checked),
                static_cast<unsigned long long>(c.corrupt + c.outOfOrder));
    if (!r.Stop(kEndTimeoutMs)) return testing::kRoleTimedOut;
    return told ? testing::kRoleOk : testing::kRoleTimedOut;
}

namespace {

uint64_t Figure(const std::string& out, const std::string& key) {
    const size_t at = out.rfind(key + "=");
    return at == std::string::npos ? 0
                                   : std::strtoull(out.c_str() + at + key.size() + 1, nullptr, 10);
}

std::string Tail(const std::string& s) {
    return s.size() > 3000 ? "..." + s.substr(s.size() - 3000) : s;
}

}  // namespace
}  // namespace sessionlink::reliability

int main(int argc, char** argv) {
    using namespace sessionlink::reliability;
    using sessionlink::testing::ChildProcess;
    using sessionlink::testing::Event;
    using sessionlink::testing::SteadyMs;
    using sessionlink::testing::UniqueName;
    if (auto code = RunAsRole(argc, argv)) return *code;
    Options o(argc, argv,
              {{"target", "native"},
               {"writes", "1000000"},
               {"writers", "1"},
               {"honest", "200"},
               {"seed", "0"}});
    if (!o.ok) return 2;
    StartHarness();
    const std::string ns = UsePrivateNamespace("hostile");
    const uint32_t seed = SeedFrom(o), writers = o.Number("writers"),
                   honestCount = o.Number("honest");
    std::printf("hostile writer on %s: %u writers x %u writes, seed %u\n", o.Text("target").c_str(),
                writers, o.Number("writes"), seed);
    bool ok = true;
    auto fail = [&](const std::string& what) {
        std::printf("FAILED: %s\n", what.c_str());
        ok = false;
    };
    uint32_t crashes = 0, reports = 0;
    uint64_t writes = 0, seconds = 0;
    bool delivered = false;
    std::string victimOut;
    // The events and children live in this scope: once it closes, nothing of
    // the run may be left in the namespace.
    {
        const std::string prefix = UniqueName("hostile"), name = prefix + "_recv";
        // The honest flood is process 0, the sender after the attack process 1.
        const uint32_t afterStream = 1 * kStreamsPerProcess;
        Event after(UniqueName("after")), stop(UniqueName("stop")),
            floodStop(UniqueName("flood_stop"));
        const uint64_t start = SteadyMs();
        ChildProcess victim("victim", {name, prefix, std::to_string(afterStream),
                                       std::to_string(honestCount), after.name, stop.name});
        // The honest flood: one process, two threads, through the whole attack.
        ChildProcess flood("flood", {name, prefix, "0", "2", "4", floodStop.name, "1800000"});
        std::vector<std::unique_ptr<ChildProcess>> vandals;
        const uint32_t perWriter = o.Number("writes") / (writers == 0 ? 1 : writers);
        for (uint32_t w = 0; w < writers; ++w)
            vandals.push_back(std::make_unique<ChildProcess>(
                "vandal", std::vector<std::string>{name, std::to_string(perWriter),
                                                   std::to_string(seed + w), ""}));
        for (auto& v : vandals) {
            // A million writes take seconds to a few minutes on a loaded machine.
            const uint32_t code = v->Wait(1800000);
            const std::string out = v->Output();
            if (code != 0) fail("a writer ended with " + std::to_string(code) + ":\n" + Tail(out));
            unsigned long long w = 0;
            const size_t at = out.rfind("writes ");
            if (at != std::string::npos && std::sscanf(out.c_str() + at, "writes %llu", &w) == 1)
                writes += w;
        }
        seconds = (SteadyMs() - start) / 1000;
        floodStop.Set();
        // The sender whose packets must all arrive, after the attack.
        ChildProcess afterSender("honest", {name, prefix, "1", std::to_string(afterStream),
                                            std::to_string(honestCount), after.name});
        delivered = victim.WaitForSignalOrExit(after, 60000);
        if (!delivered) fail("the honest sender's packets did not all arrive after the attack");
        stop.Set();
        struct Party {
            const char* what;
            ChildProcess& c;
        };
        for (Party p : {Party{"the receiver", victim}, Party{"the honest flood", flood},
                        Party{"the sender after the attack", afterSender}}) {
            const uint32_t code = p.c.Wait(kEndTimeoutMs + 10000);
            const std::string out = p.c.Output();
            if (p.what == std::string("the receiver")) victimOut = out;
            reports += SanitizerReports(out);
            if (code != 0) {
                ++crashes;
                fail(std::string(p.what) + " ended with " + std::to_string(code) + ":\n" +
                     Tail(out));
            }
        }
        for (auto& v : vandals) reports += SanitizerReports(v->Output());
        if (reports > 0) fail(std::to_string(reports) + " sanitizer reports");
    }
    std::vector<std::string> left = NamespaceObjects(ns);
    for (const std::string& l : left) std::printf("left in the namespace: %s\n", l.c_str());
    if (!left.empty())
        fail(std::to_string(left.size()) + " objects left in the namespace");
    else
        RemoveNamespace(ns);
    PrintFigures(o.Text("target"), "hostile-writer",
                 {{"writes", std::to_string(writes)},
                  {"packets", std::to_string(Figure(victimOut, "victim checked"))},
                  {"altered_during_attack", std::to_string(Figure(victimOut, "altered"))},
                  {"crashes", std::to_string(crashes)},
                  {"sanitizer_reports", std::to_string(reports)},
                  {"honest_after", (delivered ? std::to_string(honestCount) : std::string("<")) +
                                       "/" + std::to_string(honestCount)},
                  {"objects_left", std::to_string(left.size())},
                  {"seconds", std::to_string(seconds)},
                  {"result", ok ? "PASS" : "FAIL"}});
    std::printf("hostile writer %s\n", ok ? "passed" : "FAILED");
    return ok ? 0 : 1;
}
