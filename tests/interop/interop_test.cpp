// 32-bit and 64-bit processes talking through the same named objects. The
// queue record, the ring header and the region header hold no pointers, and
// kernel-object names are one namespace for both kinds, so a 64-bit manager
// and a 32-bit one exchange packets and notices, and a region made by one
// kind is read by the other.
//
// This program is built for both architectures. The 64-bit build runs the
// tests; every party is a child process in a role, either this program
// itself or its other-architecture build (the peer program), so that each
// case picks the kind of each party. Every role first checks that it runs
// as the kind it was started as.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "messaging/fixtures.h"
#include "sessionlink/sessionlink.h"
#include "support/child_process.h"
#include "support/message_pump.h"
#include "support/roles.h"

namespace sessionlink::testing {
namespace {

// Exit codes of the roles besides 0 (success) and 1 (a check failed).
constexpr int kWrongKind = 20;    // the process is not of the kind asked for
constexpr int kCannotStart = 21;  // its manager or region could not be set up
constexpr int kNotTold = 22;      // an event it waits for never came
constexpr int kTimedOut = 23;     // what it waits for did not happen in time

int Bits() {
    return static_cast<int>(sizeof(void*) * 8);
}

bool IsKind(const std::string& bits) {
    return std::stoi(bits) == Bits();
}

// --- Packets both ways -----------------------------------------------------

// A manager that sends `count` tagged packets on each of `threads` streams
// (numbered from firstStream) to session "data" of the peer manager, and
// receives as many on each of the peer's streams, checking per stream that
// every packet is whole and the next one in order. Each packet is
// acknowledged on session "ack"; a sender keeps at most `window` bytes of
// records unacknowledged, so that no ring ever fills and nothing may be
// lost. args: bits, own, peer, firstStream, peerFirstStream, threads, count,
// window, then the events ready, go, done, quit.
TEST_ROLE(party) {
    if (!IsKind(args[0])) return kWrongKind;
    const std::string& own = args[1];
    const std::string& peer = args[2];
    const uint32_t firstStream = std::stoul(args[3]);
    const uint32_t peerFirstStream = std::stoul(args[4]);
    const uint32_t threads = std::stoul(args[5]);
    const uint32_t count = std::stoul(args[6]);
    const uint64_t window = std::stoull(args[7]);
    Event ready = Event::Open(args[8]), go = Event::Open(args[9]), done = Event::Open(args[10]),
          quit = Event::Open(args[11]);

    Manager m;
    if (!m.Start(own)) return kCannotStart;
    auto acked = std::make_unique<std::atomic<uint32_t>[]>(threads);
    Endpoint& ack = m.Open("ack");
    ack.keepPackets = false;
    ack.onPacket = [&](const Received& r) {
        uint32_t t = StreamOf(r.msgType) - firstStream;
        if (t < threads && SeqOf(r.msgType) + 1 > acked[t]) acked[t] = SeqOf(r.msgType) + 1;
    };
    StreamChecker checker(/*gapsAllowed=*/false);
    size_t wrongMeta = 0;
    Endpoint& data = m.Open("data");
    data.keepPackets = false;
    data.onPacket = [&](const Received& r) {
        checker.Accept(r);
        if (r.version != 1 || r.src != peer || r.dest != own || r.session != "data" ||
            StreamOf(r.msgType) - peerFirstStream >= threads)
            wrongMeta++;
        data.Post(peer, "ack", r.msgType);
    };
    std::vector<Endpoint*> posters;
    for (uint32_t t = 0; t < threads; ++t) posters.push_back(&m.Open("post" + std::to_string(t)));

    ready.Set();
    if (!PumpUntil([&] { return go.IsSet(); }, 4 * kSoonMs)) return kNotTold;

    std::atomic<bool> failed{false};
    std::atomic<uint32_t> finished{0};
    std::vector<std::thread> senders;
    for (uint32_t t = 0; t < threads; ++t) {
        senders.emplace_back([&, t] {
            const uint32_t stream = firstStream + t;
            const std::string session = "data";
            std::vector<uint64_t> cum(count + 1, 0);  // record bytes before each seq
            for (uint32_t s = 0; s < count; ++s)
                cum[s + 1] = cum[s] + kRecordOverhead + peer.size() + own.size() + session.size() +
                             SizeFor(s);
            for (uint32_t s = 0; s < count && !failed; ++s) {
                ULONGLONG deadline = GetTickCount64() + 4 * kSoonMs;
                while (acked[t] != s && cum[s + 1] - cum[acked[t]] > window && !failed) {
                    if (GetTickCount64() > deadline) {
                        printf("stream %u: no ack beyond %u while posting %u\n", stream,
                               acked[t].load(), s);
                        failed = true;
                        break;
                    }
                    Sleep(1);
                }
                int tag = Tag(stream, s);
                if (!failed && !posters[t]->Post(peer, session, tag, BodyFor(tag))) failed = true;
            }
            finished++;
        });
    }
    auto allDone = [&] {
        if (finished < threads || checker.Accepted() < size_t{threads} * count) return false;
        for (uint32_t t = 0; t < threads; ++t)
            if (acked[t] < count) return false;
        return true;
    };
    bool complete = PumpUntil([&] { return failed || allDone(); }, 8 * kSoonMs) && !failed;
    done.Set();
    // Keep answering until both sides are done: the peer may still wait for
    // acknowledgements this side has posted but not yet sent.
    bool quitTold = PumpUntil([&] { return quit.IsSet(); }, 8 * kSoonMs);
    failed = true;  // stops senders still waiting for acknowledgements
    for (auto& s : senders) s.join();

    for (const std::string& e : checker.Errors()) printf("%s\n", e.c_str());
    for (uint32_t t = 0; t < threads; ++t) {
        uint32_t stream = peerFirstStream + t;
        if (checker.Next(stream) != count)
            printf("stream %u: received %u of %u\n", stream, checker.Next(stream), count);
        if (acked[t] < count)
            printf("stream %u: %u of %u acknowledged\n", firstStream + t, acked[t].load(), count);
    }
    if (wrongMeta != 0) printf("%zu packets with wrong names or streams\n", wrongMeta);
    if (!complete) return kTimedOut;
    if (!quitTold) return kNotTold;
    return checker.Errors().empty() && wrongMeta == 0 ? 0 : 1;
}

// --- Send-failure notices --------------------------------------------------

// A manager with session "s" that records what it receives, and says so
// through `got` once a packet has come. It runs until it is killed (or gives
// up after a while). args: bits, own, ready, got.
TEST_ROLE(victim) {
    if (!IsKind(args[0])) return kWrongKind;
    Event ready = Event::Open(args[2]), got = Event::Open(args[3]);
    Manager m;
    if (!m.Start(args[1])) return kCannotStart;
    Endpoint& s = m.Open("s");
    ready.Set();
    PumpUntil(
        [&] {
            if (!s.packets.empty()) got.Set();
            return false;
        },
        8 * kSoonMs);
    return kTimedOut;
}

// A manager that posts to the victim's session "s", and once the victim is
// gone waits for the idle sweep's notice naming it, then posts again and
// waits for the delivery's notice. args: bits, own, victim, ready, gone.
TEST_ROLE(watcher) {
    if (!IsKind(args[0])) return kWrongKind;
    const std::string& victim = args[2];
    Event ready = Event::Open(args[3]), gone = Event::Open(args[4]);
    Manager m;
    if (!m.Start(args[1])) return kCannotStart;
    Endpoint& s = m.Open("s");
    if (!s.Post(victim, "s", 5, BodyFor(Tag(0, 5)))) return kCannotStart;
    ready.Set();
    if (!PumpUntil([&] { return gone.IsSet(); }, 4 * kSoonMs)) return kNotTold;
    if (!PumpUntil([&] { return s.failures.size() >= 1; }, kSoonMs)) {
        printf("no notice from the sweep\n");
        return kTimedOut;
    }
    if (!s.Post(victim, "s", 6)) return 1;
    if (!PumpUntil([&] { return s.failures.size() >= 2; }, kSoonMs)) {
        printf("no notice from the delivery\n");
        return kTimedOut;
    }
    PumpFor(100);
    int wrong = 0;
    for (const Failure& f : s.failures)
        if (f.name != victim || f.thread != m.owner) wrong++;
    if (s.failures.size() != 2 || wrong != 0) {
        printf("%zu notices, %d of them wrong\n", s.failures.size(), wrong);
        return 1;
    }
    return s.packets.empty() ? 0 : 1;
}

// --- ShareMemory regions ---------------------------------------------------

constexpr unsigned long kRegionCapacity = 4096;
constexpr size_t kOwnerBytes = 1000;
const char kReaderSuffix[] = "appended by the other kind";

std::vector<unsigned char> OwnerBytes() {
    std::vector<unsigned char> bytes(kOwnerBytes);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 1);
    return bytes;
}

bool Holds(void* region, const std::vector<unsigned char>& want) {
    const unsigned char* buffer = ShareMemoryGetBuffer(region);
    return buffer != nullptr && ShareMemoryGetUseLength(region) == want.size() &&
           std::equal(want.begin(), want.end(), buffer);
}

std::vector<unsigned char> WithSuffix() {
    std::vector<unsigned char> all = OwnerBytes();
    all.insert(all.end(), kReaderSuffix, kReaderSuffix + sizeof kReaderSuffix - 1);
    return all;
}

// Creates the region, fills it, and once the reader is through checks what
// the reader appended. args: bits, name, ready, read.
TEST_ROLE(region_owner) {
    if (!IsKind(args[0])) return kWrongKind;
    Event ready = Event::Open(args[2]), read = Event::Open(args[3]);
    void* region = ShareMemoryCreate();
    std::vector<unsigned char> bytes = OwnerBytes();
    if (!ShareMemoryInit(region, args[1].c_str(), kRegionCapacity) ||
        !ShareMemoryAppendData(region, bytes.data(), static_cast<unsigned long>(bytes.size())))
        return kCannotStart;
    ready.Set();
    if (!read.Wait(4 * kSoonMs)) return kNotTold;
    bool ok = Holds(region, WithSuffix());
    ShareMemoryDestroy(region);
    return ok ? 0 : 1;
}

// Connects to the region, checks its length, use and bytes, and appends.
// args: bits, name.
TEST_ROLE(region_reader) {
    if (!IsKind(args[0])) return kWrongKind;
    void* region = ShareMemoryCreate();
    if (!ShareMemoryConnect(region, args[1].c_str())) return kCannotStart;
    bool ok = ShareMemoryGetLength(region) == kRegionCapacity && Holds(region, OwnerBytes());
    ok = ok &&
         ShareMemoryAppendData(region,
                               reinterpret_cast<unsigned char*>(const_cast<char*>(kReaderSuffix)),
                               sizeof kReaderSuffix - 1) &&
         Holds(region, WithSuffix());
    ShareMemoryDestroy(region);
    return ok ? 0 : 1;
}

// --- The tests -------------------------------------------------------------

#ifdef SESSIONLINK_PEER_PROGRAM
// The program that runs a role as the given kind of process.
std::string ProgramFor(int bits) {
    if (bits == Bits()) {
        char path[MAX_PATH];
        DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
        return std::string(path, n);
    }
    return SESSIONLINK_PEER_PROGRAM;
}

std::unique_ptr<ChildProcess> StartAs(int bits, const std::string& role,
                                      std::vector<std::string> args) {
    args.insert(args.begin(), std::to_string(bits));
    return std::make_unique<ChildProcess>(ProgramFor(bits), role, args);
}

// Waits for a child's exit code; on failure the child's output is shown.
void ExpectExitsWith0(ChildProcess& child, const char* what) {
    EXPECT_EQ(child.Wait(4 * kSoonMs), 0u) << what << ":\n" << child.Output();
}

TEST(Interop, ThePeerProgramIsThere) {
    EXPECT_NE(GetFileAttributesA(SESSIONLINK_PEER_PROGRAM), INVALID_FILE_ATTRIBUTES)
        << SESSIONLINK_PEER_PROGRAM << ": build the other architecture's preset first";
}

// Two processes of the two kinds, each sending on two streams from two
// threads to the other and receiving the other's streams.
TEST(Interop, PacketsFlowBothWaysWholeAndInPerSenderOrderBetween32And64Bit) {
    constexpr uint32_t kThreads = 2, kCount = 150;
    constexpr uint32_t kWindow = 60000;  // two streams in flight per ring, far below its size
    Event ready32{UniqueName("ready32")}, ready64{UniqueName("ready64")}, go{UniqueName("go")},
        done32{UniqueName("done32")}, done64{UniqueName("done64")}, quit{UniqueName("quit")};
    std::string name32 = UniqueName("party32"), name64 = UniqueName("party64");
    auto args = [&](const std::string& own, const std::string& peer, uint32_t first,
                    uint32_t peerFirst, const Event& ready, const Event& done) {
        return std::vector<std::string>{own,
                                        peer,
                                        std::to_string(first),
                                        std::to_string(peerFirst),
                                        std::to_string(kThreads),
                                        std::to_string(kCount),
                                        std::to_string(kWindow),
                                        ready.name,
                                        go.name,
                                        done.name,
                                        quit.name};
    };
    auto p32 = StartAs(32, "party", args(name32, name64, 0, kThreads, ready32, done32));
    auto p64 = StartAs(64, "party", args(name64, name32, kThreads, 0, ready64, done64));
    ASSERT_TRUE(p32->Started() && p64->Started());
    ASSERT_TRUE(p32->WaitForSignalOrExit(ready32, kSoonMs)) << p32->Output();
    ASSERT_TRUE(p64->WaitForSignalOrExit(ready64, kSoonMs)) << p64->Output();
    go.Set();
    EXPECT_TRUE(p32->WaitForSignalOrExit(done32, 8 * kSoonMs)) << p32->Output();
    EXPECT_TRUE(p64->WaitForSignalOrExit(done64, 8 * kSoonMs)) << p64->Output();
    quit.Set();
    ExpectExitsWith0(*p32, "32-bit party");
    ExpectExitsWith0(*p64, "64-bit party");
}

struct Pair {
    const char* label;
    int first;   // bits of the process that goes first (victim, owner)
    int second;  // bits of the other (watcher, reader)
};
const Pair kPairs[] = {{"First32Second64", 32, 64}, {"First64Second32", 64, 32}};
std::string PairName(const ::testing::TestParamInfo<Pair>& info) {
    return info.param.label;
}

class Killed : public ::testing::TestWithParam<Pair> {};

// A manager of one kind posts to a manager of the other kind, which is then
// killed: the sender's idle sweep and its next delivery each report it.
TEST_P(Killed, SenderHearsOfTheOtherKindsDeathFromTheSweepAndTheNextDelivery) {
    const Pair& p = GetParam();
    Event victimReady{UniqueName("vready")}, got{UniqueName("got")},
        watcherReady{UniqueName("wready")}, gone{UniqueName("gone")};
    std::string victimName = UniqueName("victim"), watcherName = UniqueName("watcher");
    auto victim = StartAs(p.first, "victim", {victimName, victimReady.name, got.name});
    ASSERT_TRUE(victim->WaitForSignalOrExit(victimReady, kSoonMs)) << victim->Output();
    auto watcher =
        StartAs(p.second, "watcher", {watcherName, victimName, watcherReady.name, gone.name});
    ASSERT_TRUE(watcher->WaitForSignalOrExit(watcherReady, kSoonMs)) << watcher->Output();
    ASSERT_TRUE(victim->WaitForSignalOrExit(got, kSoonMs)) << "the first packet did not arrive\n"
                                                           << victim->Output();
    victim->Kill();
    gone.Set();
    ExpectExitsWith0(*watcher, "watcher");
}

INSTANTIATE_TEST_SUITE_P(Interop, Killed, ::testing::ValuesIn(kPairs), PairName);

class Region : public ::testing::TestWithParam<Pair> {};

TEST_P(Region, MadeByOneKindReadAndExtendedByTheOther) {
    const Pair& p = GetParam();
    Event ready{UniqueName("ready")}, read{UniqueName("read")};
    std::string name = UniqueName("region");
    auto owner = StartAs(p.first, "region_owner", {name, ready.name, read.name});
    ASSERT_TRUE(owner->WaitForSignalOrExit(ready, kSoonMs)) << owner->Output();
    auto reader = StartAs(p.second, "region_reader", {name});
    ExpectExitsWith0(*reader, "reader");
    read.Set();
    ExpectExitsWith0(*owner, "owner");
}

INSTANTIATE_TEST_SUITE_P(Interop, Region, ::testing::ValuesIn(kPairs), PairName);
#endif  // SESSIONLINK_PEER_PROGRAM

}  // namespace
}  // namespace sessionlink::testing
