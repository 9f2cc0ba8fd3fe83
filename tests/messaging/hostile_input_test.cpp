// Another process writes garbage into a manager's receive queue, under the
// queue's own mutex, and wakes it. The receiver must not crash, must hand no
// damaged packet to a handler, and must go on receiving from honest senders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "messaging/fixtures.h"
#include "support/child_process.h"
#include "support/message_pump.h"
#include "support/roles.h"

namespace sessionlink::testing {
namespace {

// The msgType of every forged record aimed at session "chat": a handler that
// sees it was handed a record the decoder should have refused.
constexpr int kPoison = 0x0BADBAD0;
constexpr uint32_t kHonestStream = 1;

// Records built field by field, so that lengths can lie.
using Forged = RecordBytes;

void Header(RawQueue& q, uint32_t count, uint32_t readPos, uint32_t writePos, uint32_t dataEnd) {
    q.Set(RawQueue::kCount, count);
    q.Set(RawQueue::kReadPos, readPos);
    q.Set(RawQueue::kWritePos, writePos);
    q.Set(RawQueue::kDataEnd, dataEnd);
}

void Put(RawQueue& q, uint32_t ringOffset, const std::vector<uint8_t>& bytes) {
    size_t n = std::min<size_t>(bytes.size(), RawQueue::kRingSize - ringOffset);
    std::memcpy(q.Section() + RawQueue::kRing + ringOffset, bytes.data(), n);
}

// The start of a record for session "chat" up to its kind and msgType.
Forged ChatPrefix(const std::string& receiver) {
    Forged f;
    f.U16(1).Str(receiver).Str("forger").Str("chat").U32(0).U32(kPoison);
    return f;
}

struct Vandalism {
    const char* label;
    void (*apply)(RawQueue& q, const std::string& receiver);
    bool dieHoldingTheLock = false;
};

const Vandalism kVandalism[] = {
    {"RandomHeaderAndRing",
     [](RawQueue& q, const std::string&) {
         uint32_t x = 0x1234567;
         for (size_t i = RawQueue::kCount; i < RawQueue::kRing + 0x10000; ++i) {
             x ^= x << 13;
             x ^= x >> 17;
             x ^= x << 5;
             q.Section()[i] = static_cast<uint8_t>(x);
         }
     }},
    {"PositionsPastTheRing",
     [](RawQueue& q, const std::string&) { Header(q, 3, 0xFFFFFF00u, 0x10, 0xFFFFFFFFu); }},
    {"DataEndPastTheRing",
     [](RawQueue& q, const std::string&) {
         // The record at readPos would run off the end of the section.
         Put(q, RawQueue::kRingSize - 8, Forged().Fill(8, 0).bytes);
         Header(q, 1, RawQueue::kRingSize - 8, 0, 0xFFFFFFFFu);
     }},
    {"BodyRunsPastDataEnd",
     [](RawQueue& q, const std::string& receiver) {
         Forged f = ChatPrefix(receiver).U32(1000).Fill(100, 0x55);
         Put(q, 0, f.bytes);
         uint32_t end = static_cast<uint32_t>(f.bytes.size());
         Header(q, 1, 0, end, end);
     }},
    {"StringLengthPastTheRing",
     [](RawQueue& q, const std::string&) {
         Put(q, 0, Forged().U16(1).U32(0x7FFFFFF0u).Text("chat").Fill(64, 0).bytes);
         Header(q, 1, 0, 74, RawQueue::kRingSize);
     }},
    {"StringLengthThatWraps",
     [](RawQueue& q, const std::string&) {
         Put(q, 0, Forged().U16(1).U32(0xFFFFFFFCu).Text("chat").Fill(64, 0).bytes);
         Header(q, 1, 0, 74, RawQueue::kRingSize);
     }},
    {"StringLongerThanAnyName",
     [](RawQueue& q, const std::string&) {
         Forged f;
         f.U16(1)
             .U32(0x10001)
             .Fill(0x10001, 'x')
             .Str("forger")
             .Str("chat")
             .U32(0)
             .U32(kPoison)
             .U32(0);
         Put(q, 0, f.bytes);
         Header(q, 1, 0, static_cast<uint32_t>(f.bytes.size()), RawQueue::kRingSize);
     }},
    {"NegativeBodyLength",
     [](RawQueue& q, const std::string& receiver) {
         Forged f = ChatPrefix(receiver).U32(0x80000000u).Fill(32, 0);
         Put(q, 0, f.bytes);
         Header(q, 1, 0, static_cast<uint32_t>(f.bytes.size()), RawQueue::kRingSize);
     }},
    {"CapacityWordLargerThanTheSection",
     [](RawQueue& q, const std::string&) {
         // A sender that believed it would write past the end of the section.
         q.Set(RawQueue::kCapacity, 0xFFFFFFF0u);
         uint32_t nearEnd = RawQueue::kRingSize - 100;
         Header(q, 0, nearEnd, nearEnd, 0x7FFFFFFFu);
     }},
    {"CountWithoutRecordsAndUsedAboveCapacity",
     [](RawQueue& q, const std::string&) {
         q.Set(RawQueue::kUsed, 0xFFFFFFFFu);
         Header(q, 7, 0, 0, RawQueue::kRingSize);
     }},
    {"WriterDiedMidRecord",
     [](RawQueue& q, const std::string& receiver) {
         // A sender that ended with the mutex held, having written the first
         // bytes of a record over stale ones and advanced the header.
         Forged whole = ChatPrefix(receiver).U32(64).Fill(64, 0x41);
         std::vector<uint8_t> torn = whole.bytes;
         std::fill(torn.begin() + 10, torn.end(), 0xFF);
         uint32_t w = q.Get(RawQueue::kWritePos);
         Put(q, w, torn);
         q.Set(RawQueue::kWritePos, w + static_cast<uint32_t>(torn.size()));
         q.Set(RawQueue::kCount, q.Get(RawQueue::kCount) + 1);
     },
     /*dieHoldingTheLock=*/true},
    {"ForgedSendFailureNotice",
     [](RawQueue& q, const std::string&) {
         // A well-formed record of the notice kind: only the receiving
         // manager itself may say that a peer is gone.
         Forged f;
         f.U16(1).Str("someone-alive").Str("forger").Str("chat").U32(3).U32(kPoison).U32(0);
         uint32_t w = q.Get(RawQueue::kWritePos);
         Put(q, w, f.bytes);
         q.Set(RawQueue::kWritePos, w + static_cast<uint32_t>(f.bytes.size()));
         q.Set(RawQueue::kCount, q.Get(RawQueue::kCount) + 1);
     }},
    {"ForgedUndeliveredNotice",
     [](RawQueue& q, const std::string&) {
         // Of the undelivered-packet notice's kind: only the manager that
         // failed to deliver may say so.
         Forged f;
         f.U16(1).Str("someone-alive").Str("forger").Str("chat").U32(4).U32(kPoison).U32(0);
         uint32_t w = q.Get(RawQueue::kWritePos);
         Put(q, w, f.bytes);
         q.Set(RawQueue::kWritePos, w + static_cast<uint32_t>(f.bytes.size()));
         q.Set(RawQueue::kCount, q.Get(RawQueue::kCount) + 1);
     }},
};

// args: receiver name, index into kVandalism.
TEST_ROLE(vandal) {
    RawQueue q(args[0]);
    if (!q.Ok()) return kRoleSetUpFailed;
    const Vandalism& v = kVandalism[std::stoul(args[1])];
    if (!q.Lock()) return kRoleStepFailed;
    v.apply(q, args[0]);
    q.Wake();
    if (v.dieHoldingTheLock) return kRoleOk;  // the process ends owning the mutex: abandoned
    q.Unlock();
    return kRoleOk;
}

// args: destination, own manager name, event that ends the role. Posts a
// tagged packet to "chat" every 10 ms.
TEST_ROLE(trickle) {
    Manager m;
    if (!m.Start(args[1])) return kRoleSetUpFailed;
    Endpoint& out = m.Open("out");
    Event done = Event::Open(args[2]);
    if (!done.Valid()) return kRoleSetUpFailed;
    uint32_t seq = 0;
    uint64_t next = 0;
    bool told = PumpUntil(
        [&] {
            if (SteadyMs() >= next) {
                int tag = Tag(kHonestStream, seq++);
                out.Post(args[0], "chat", tag, BodyFor(tag));
                next = SteadyMs() + 10;
            }
            return done.IsSet();
        },
        8 * kSoonMs);
    return told ? kRoleOk : kRoleTimedOut;
}

class HostileInput : public ::testing::TestWithParam<size_t> {};

TEST_P(HostileInput, ReceiverSurvivesDispatchesNothingForgedAndKeepsReceiving) {
    Manager r;
    std::string name = UniqueName("target");
    ASSERT_TRUE(r.Start(name));
    Endpoint& chat = r.Open("chat");
    chat.TellUndelivered();
    Endpoint& unnamed = r.Open("");  // records decoded from nothing land here
    chat.keepPackets = false;
    std::string honest = UniqueName("honest");
    StreamChecker checker(/*gapsAllowed=*/true);
    size_t forged = 0;
    std::string firstForged;
    chat.onPacket = [&](const Received& p) {
        if (p.src != honest || StreamOf(p.msgType) != kHonestStream) {
            if (forged++ == 0)
                firstForged = "msgType " + std::to_string(p.msgType) + " from '" + p.src + "'";
            return;
        }
        checker.Accept(p);
    };

    {
        ChildProcess vandal("vandal", {name, std::to_string(GetParam())});
        ASSERT_TRUE(PumpUntil([&] { return vandal.Wait(0) != ChildProcess::kNoExit; }, kSoonMs));
        ASSERT_EQ(vandal.Wait(0), 0u) << vandal.Output();
    }
    PumpFor(300);  // the receiver wakes and meets the garbage

    Event done(UniqueName("done"));
    ChildProcess sender("trickle", {name, honest, done.name});
    bool recovered = PumpUntil([&] { return checker.Accepted() >= 20; }, 2 * kSoonMs);
    done.Set();
    EXPECT_TRUE(PumpUntil([&] { return sender.Wait(0) != ChildProcess::kNoExit; }, kSoonMs));
    EXPECT_EQ(sender.Wait(0), 0u) << "the honest sender failed or crashed\n" << sender.Output();

    EXPECT_TRUE(recovered) << "only " << checker.Accepted()
                           << " packets from an honest sender arrived after the garbage";
    EXPECT_EQ(forged, 0u) << "a forged record reached a handler: " << firstForged;
    EXPECT_TRUE(unnamed.packets.empty()) << "a record decoded out of garbage reached a handler";
    // The honest sender is a peer of the receiver: once it has ended, a
    // notice that it is gone is the receiver's own and sound. Any other
    // notice came out of the garbage.
    for (const Failure& f : chat.failures)
        EXPECT_EQ(f.name, honest) << "a forged send-failure notice reached a handler";
    EXPECT_TRUE(chat.undelivered.empty()) << "a forged undelivered-packet notice reached a handler";
    for (const std::string& e : checker.Errors()) ADD_FAILURE() << e;
}

INSTANTIATE_TEST_SUITE_P(Garbage, HostileInput,
                         ::testing::Range<size_t>(0, sizeof kVandalism / sizeof kVandalism[0]),
                         [](const auto& info) {
                             return std::string(kVandalism[info.param].label);
                         });

}  // namespace
}  // namespace sessionlink::testing
