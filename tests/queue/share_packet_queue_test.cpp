// SharePacketQueue over real kernel objects: lifecycle, the ring across
// processes, the semaphore's ceiling, a sender dying with the lock, and
// headers and records written by a misbehaving process.
#include "queue/share_packet_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "contract_support.h"
#include "packet/packet_codec.h"
#include "packet/share_packet.h"
#include "platform/platform.h"
#include "queue/queue_names.h"
#include "queue/ring_header_print.h"
#include "support/child_process.h"
#include "support/record_bytes.h"
#include "support/roles.h"

namespace sessionlink {

namespace {

namespace support = ::sessionlink::testing;
namespace platform = ::sessionlink::platform;

constexpr uint32_t kRing = 0x7FFF0;
constexpr uint32_t kWaitMs = 10000;

uint64_t NowMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Whether any process holds a section of the queue's name.
bool SectionExists(const std::string& base) {
    return platform::IsHeldByLiveProcess(platform::ObjectKind::kSection,
                                         (base + kQueueSectionSuffix).c_str());
}

// Test packets carry their sender and sequence number in srcManager and
// msgType, and a body whose length and bytes follow from both, so that a
// record read back can be checked without knowing what was sent.
uint32_t BodyLength(uint32_t sender, uint32_t seq) {
    return 2000 + (sender * 977 + seq * 389) % 3000;
}
unsigned char BodyByte(uint32_t sender, uint32_t seq, uint32_t i) {
    return static_cast<unsigned char>(sender * 131 + seq * 7 + i * 13);
}

void Fill(SharePacket& p, uint32_t sender, uint32_t seq) {
    p.destManager = "owner";
    p.srcManager = "sender" + std::to_string(sender);
    p.sessionName = "session";
    p.msgType = static_cast<int32_t>(seq);
    std::vector<unsigned char> body(BodyLength(sender, seq));
    for (uint32_t i = 0; i < body.size(); ++i) body[i] = BodyByte(sender, seq, i);
    p.body.Write(body.data(), static_cast<uint32_t>(body.size()));
}

::testing::AssertionResult IsPacket(const SharePacket& p, uint32_t sender, uint32_t seq) {
    if (p.srcManager != "sender" + std::to_string(sender) || p.destManager != "owner" ||
        p.sessionName != "session" || p.msgType != static_cast<int32_t>(seq) || p.kind != 0 ||
        p.version != 1) {
        return ::testing::AssertionFailure() << "fields of " << p.srcManager << " #" << p.msgType
                                             << ", expected sender" << sender << " #" << seq;
    }
    if (p.body.Size() != BodyLength(sender, seq)) {
        return ::testing::AssertionFailure() << "body length " << p.body.Size();
    }
    for (uint32_t i = 0; i < p.body.Size(); ++i) {
        if (p.body.Storage()[i] != BodyByte(sender, seq, i)) {
            return ::testing::AssertionFailure() << "body byte " << i << " differs";
        }
    }
    return ::testing::AssertionSuccess();
}

// Writes under the queue's mutex, as every sender does.
uint32_t LockedWrite(SharePacketQueue& q, SharePacket& p) {
    MutexLock lock(q.QueueMutex());
    return q.WritePacket(p);
}

// The queue's section as any process can see and scribble on it.
class RawView {
  public:
    explicit RawView(const std::string& base) {
        connected = static_cast<bool>(region.Connect((base + kQueueSectionSuffix).c_str()));
    }
    bool Connected() const { return connected; }

    RingHeader Header() const {
        RingHeader h;
        std::memcpy(&h, region.GetBuffer(), sizeof h);
        return h;
    }
    void SetHeader(const RingHeader& h) { std::memcpy(region.GetBuffer(), &h, sizeof h); }
    uint32_t CapacityWord() const {
        uint32_t v;
        std::memcpy(&v, region.GetBuffer() - ShareMemory::kHeaderSize, 4);
        return v;
    }
    void SetCapacityWord(uint32_t v) {
        std::memcpy(region.GetBuffer() - ShareMemory::kHeaderSize, &v, 4);
    }
    unsigned char* Ring() { return region.GetBuffer() + kRingHeaderSize; }

  private:
    ShareMemory region;
    bool connected = false;
};

static_assert(sizeof(RingHeader) == kRingHeaderSize);

// --- child roles -----------------------------------------------------------

// args: base, sender id, records. Writes them in order, retrying while the
// ring is full; exit 0 when all were written.
TEST_ROLE(queue_sender) {
    SharePacketQueue q;
    if (args.size() != 3 || !q.Open(args[0].c_str())) return support::kRoleSetUpFailed;
    const uint32_t sender = std::stoul(args[1]);
    const uint32_t records = std::stoul(args[2]);
    const uint64_t deadline = NowMs() + 120000;
    for (uint32_t seq = 0; seq < records; ++seq) {
        SharePacket p;
        Fill(p, sender, seq);
        while (LockedWrite(q, p) == 0) {
            if (NowMs() > deadline) return support::kRoleTimedOut;  // no room came
            platform::Thread::Sleep(1);
        }
    }
    return q.Close() ? support::kRoleOk : support::kRoleStepFailed;
}

// args: base. A second would-be owner: exit 0 when Create fails at the section
// step (mutex and semaphore handles held, not open).
TEST_ROLE(queue_second_owner) {
    SharePacketQueue q;
    if (q.Create(args.at(0).c_str())) {
        std::printf("a second owner's Create succeeded\n");
        return support::kRoleUnexpected;
    }
    bool heldAsExpected = !q.IsOpen() && q.QueueMutex().Valid() && q.WakeSemaphore().Owned() &&
                          q.BaseName() == args[0];
    if (!heldAsExpected) std::printf("the failed Create did not stop at the section step\n");
    return heldAsExpected ? support::kRoleOk : support::kRoleUnexpected;
}

// args: base. Takes the queue's lock, writes record (7, 0) and keeps the lock
// until killed.
TEST_ROLE(queue_die_holding_lock) {
    SharePacketQueue q;
    if (!q.Open(args.at(0).c_str())) return support::kRoleSetUpFailed;
    if (q.QueueMutex().Lock(kWaitMs) != platform::WaitResult::kSignalled)
        return support::kRoleStepFailed;
    SharePacket p;
    Fill(p, 7, 0);
    if (q.WritePacket(p) == 0) return support::kRoleStepFailed;
    return support::SleepUntilKilled();
}

// --- lifecycle -------------------------------------------------------------

class QueueTest : public ::testing::Test {
  protected:
    std::string base = support::UniqueName("spq");
    SharePacketQueue owner;
};

// An owner, one sender and a raw view of the section, for tests that write
// the shared header or ring behind the queue's back.
class TamperedQueueTest : public QueueTest {
  protected:
    void SetUp() override {
        ASSERT_TRUE(owner.Create(base.c_str()));
        ASSERT_TRUE(sender.Open(base.c_str()));
        raw.emplace(base);
        ASSERT_TRUE(raw->Connected());
    }
    SharePacketQueue sender;
    std::optional<RawView> raw;
};

TEST_F(QueueTest, SenderOpensWhatOwnerCreated) {
    ASSERT_TRUE(owner.Create(base.c_str()));
    EXPECT_TRUE(owner.IsOpen());
    EXPECT_TRUE(owner.IsCreator());
    EXPECT_EQ(owner.BaseName(), base);
    EXPECT_EQ(owner.DataCapacity(), kRing);

    SharePacketQueue sender;
    ASSERT_TRUE(sender.Open(base.c_str()));
    EXPECT_FALSE(sender.IsCreator());
    EXPECT_EQ(sender.DataCapacity(), kRing);
    EXPECT_EQ(sender.Count(), 0u);

    RawView raw(base);
    ASSERT_TRUE(raw.Connected());
    EXPECT_EQ(raw.CapacityWord(), SharePacketQueue::kRegionCapacity);
    EXPECT_EQ(raw.Header(), (RingHeader{0, 0, 0, kRing}));

    // A sender's Close leaves the owner's queue and its contents alone.
    SharePacket out;
    Fill(out, 1, 0);
    ASSERT_EQ(LockedWrite(sender, out), RecordLength(out));
    ASSERT_TRUE(sender.Close());
    EXPECT_EQ(owner.Count(), 1u);
    SharePacket in;
    ASSERT_TRUE(owner.ReadPacket(in));
    EXPECT_TRUE(IsPacket(in, 1, 0));
}

TEST_F(QueueTest, SecondOwnerFailsAtSectionAndLeavesHeaderAlone) {
    ASSERT_TRUE(owner.Create(base.c_str()));
    SharePacket out;
    Fill(out, 2, 5);
    const uint32_t length = LockedWrite(owner, out);
    ASSERT_NE(length, 0u);

    support::ChildProcess child("queue_second_owner", {base});
    ASSERT_TRUE(child.Started());
    EXPECT_EQ(child.Wait(kWaitMs), 0u) << child.Output();

    RawView raw(base);
    ASSERT_TRUE(raw.Connected());
    EXPECT_EQ(raw.Header(), (RingHeader{1, 0, length, kRing}));
    SharePacket in;
    ASSERT_TRUE(owner.ReadPacket(in));
    EXPECT_TRUE(IsPacket(in, 2, 5));
}

// The owner's Close gives the ring up for every process that still has it:
// it counts the records nobody read, and a sender that still has the ring
// finds it closed and writes nothing more. A sender's Close does neither.
TEST_F(QueueTest, OwnersCloseCountsWhatItLeavesAndClosesTheRingForItsSenders) {
    ASSERT_TRUE(owner.Create(base.c_str()));
    SharePacketQueue sender, leaving;
    ASSERT_TRUE(sender.Open(base.c_str()));
    ASSERT_TRUE(leaving.Open(base.c_str()));
    SharePacket p;
    for (uint32_t seq = 0; seq < 3; ++seq) {
        Fill(p, 1, seq);
        ASSERT_NE(LockedWrite(sender, p), 0u);
    }
    uint32_t unread = 99;
    ASSERT_TRUE(leaving.Close(&unread));
    EXPECT_EQ(unread, 0u);
    EXPECT_FALSE(sender.RingClosed());
    {
        MutexLock lock(owner.QueueMutex());
        SharePacket in;
        ASSERT_TRUE(owner.ReadPacket(in));
    }

    unread = 99;
    ASSERT_TRUE(owner.Close(&unread));
    EXPECT_EQ(unread, 2u);
    EXPECT_TRUE(sender.RingClosed());
    Fill(p, 1, 3);
    EXPECT_EQ(LockedWrite(sender, p), 0u);
    // The sender still holds the section: the name is not free yet.
    EXPECT_TRUE(SectionExists(base));
}

// A new owner's Create under the name of a ring that a sender still holds:
// it tries again while keepWaiting says so, with the mutex free whenever
// keepWaiting looks (the holder takes it to close), and makes a new, empty
// ring once the holder has let go.
struct HeldCase {
    const char* label;
    bool withWait;
    uint32_t letGoAt;  // the keepWaiting call that closes the holder; 0: none
    uint32_t stopAt;   // the keepWaiting call that says to stop
    bool created;
};

void PrintTo(const HeldCase& c, std::ostream* out) {
    *out << c.label;
}

class HeldSection : public ::testing::TestWithParam<HeldCase> {};

TEST_P(HeldSection, CreateTriesAgainWhileKeepWaitingSaysSo) {
    const HeldCase c = GetParam();
    const std::string base = support::UniqueName("held");
    SharePacketQueue holder;
    {
        SharePacketQueue old;
        ASSERT_TRUE(old.Create(base.c_str()));
        ASSERT_TRUE(holder.Open(base.c_str()));
        SharePacket p;
        Fill(p, 4, 0);
        ASSERT_NE(LockedWrite(holder, p), 0u);
        ASSERT_TRUE(old.Close());
    }
    uint32_t calls = 0, lockedOut = 0;
    const auto keepWaiting = [&] {
        ++calls;
        bool free = false;
        std::thread other([&] {
            MutexLock lock(holder.QueueMutex(), 0);
            free = lock.Held();
        });
        other.join();
        if (!free) ++lockedOut;
        if (calls == c.letGoAt) holder.Close();
        return calls < c.stopAt;
    };
    SharePacketQueue next;
    const ObjectResult created =
        c.withWait ? next.Create(base.c_str(), keepWaiting) : next.Create(base.c_str());
    EXPECT_EQ(static_cast<bool>(created), c.created);
    EXPECT_EQ(lockedOut, 0u) << "the mutex was held while keepWaiting looked";
    if (c.created) {
        EXPECT_EQ(calls, c.letGoAt);
        EXPECT_EQ(next.Count(), 0u);
        EXPECT_FALSE(next.RingClosed());
    } else {
        EXPECT_EQ(calls, c.withWait ? c.stopAt : 0u);
        EXPECT_EQ(created.Why(), platform::Status::kAlreadyExists);
        EXPECT_FALSE(next.IsOpen());
    }
}

INSTANTIATE_TEST_SUITE_P(QueueTest, HeldSection,
                         ::testing::Values(HeldCase{"NoWait", false, 0, 0, false},
                                           HeldCase{"HolderLetsGo", true, 2, 10, true},
                                           HeldCase{"HolderKeepsIt", true, 0, 3, false}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(QueueTest, OpenWithoutOwnerHoldsNothingAndMayRetry) {
    SharePacketQueue sender;
    EXPECT_FALSE(sender.Open(base.c_str()));
    EXPECT_FALSE(sender.IsOpen());
    EXPECT_FALSE(sender.QueueMutex().Valid());
    EXPECT_FALSE(sender.WakeSemaphore().Owned());
    EXPECT_EQ(sender.BaseName(), base);
    EXPECT_FALSE(SectionExists(base));

    ASSERT_TRUE(owner.Create(base.c_str()));
    EXPECT_TRUE(sender.Open(base.c_str()));
}

TEST_F(QueueTest, ObjectServesOneCreateOrOpen) {
    SharePacket p;
    Fill(p, 0, 0);
    EXPECT_FALSE(owner.Close());
    EXPECT_EQ(owner.WritePacket(p), 0u);
    EXPECT_FALSE(owner.ReadPacket(p));

    ASSERT_TRUE(owner.Create(base.c_str()));
    EXPECT_FALSE(owner.Create(base.c_str()));  // already open
    EXPECT_FALSE(owner.Open(base.c_str()));
    SharePacketQueue sender;
    ASSERT_TRUE(sender.Open(base.c_str()));

    EXPECT_TRUE(sender.Close());
    EXPECT_FALSE(sender.Close());
    EXPECT_TRUE(owner.Close());
    EXPECT_FALSE(owner.Close());

    // Spent: both refuse, though the name is free again for a new object.
    for (SharePacketQueue* q : {&owner, &sender}) {
        EXPECT_FALSE(q->Create(base.c_str()));
        EXPECT_FALSE(q->Open(base.c_str()));
        EXPECT_FALSE(q->IsOpen());
        EXPECT_EQ(q->WritePacket(p), 0u);
        EXPECT_EQ(q->Count(), 0u);
    }
    SharePacketQueue fresh;
    EXPECT_TRUE(fresh.Create(base.c_str()));
}

TEST_F(QueueTest, FailureAfterMutexStepSpendsTheObject) {
    // A mutex of the queue's name exists but no owner made the rest: Open
    // fails at the semaphore step and keeps the mutex handle.
    NamedMutex stray;
    ASSERT_TRUE(stray.Create((base + kQueueMutexSuffix).c_str()));
    SharePacketQueue sender;
    EXPECT_FALSE(sender.Open(base.c_str()));
    EXPECT_TRUE(sender.QueueMutex().Valid());
    EXPECT_FALSE(sender.WakeSemaphore().Owned());

    ASSERT_TRUE(owner.Create(base.c_str()));
    EXPECT_FALSE(sender.Open(base.c_str()));
    stray.Close();
}

// --- the ring across processes --------------------------------------------

TEST_F(QueueTest, SendersInOtherProcessesArriveWholeAndInOrderAcrossWraps) {
    constexpr uint32_t kSenders = 3;
    constexpr uint32_t kRecords = 150;  // ~1.5 MB in all: the ring wraps several times
    ASSERT_TRUE(owner.Create(base.c_str()));

    std::vector<std::unique_ptr<support::ChildProcess>> senders;
    for (uint32_t s = 0; s < kSenders; ++s) {
        senders.push_back(std::make_unique<support::ChildProcess>(
            "queue_sender",
            std::vector<std::string>{base, std::to_string(s), std::to_string(kRecords)}));
        ASSERT_TRUE(senders.back()->Started());
    }

    std::vector<uint32_t> next(kSenders, 0);
    uint32_t received = 0;
    uint64_t bytes = 0;
    const uint64_t deadline = NowMs() + 120000;
    while (received < kSenders * kRecords && NowMs() < deadline) {
        owner.WakeSemaphore().Wait(200);
        MutexLock lock(owner.QueueMutex());
        while (owner.Count() > 0) {
            SharePacket p;
            ASSERT_TRUE(owner.ReadPacket(p)) << "after " << received << " records";
            uint32_t s = std::stoul(p.srcManager.substr(6));
            ASSERT_LT(s, kSenders);
            ASSERT_TRUE(IsPacket(p, s, next[s]));
            ++next[s];
            ++received;
            bytes += RecordLength(p);
        }
    }
    EXPECT_EQ(received, kSenders * kRecords);
    EXPECT_GT(bytes, 2ull * kRing);
    for (auto& child : senders) EXPECT_EQ(child->Wait(kWaitMs), 0u) << child->Output();
}

TEST_F(QueueTest, SixWritesWithoutDrainCapTheSemaphoreAndAllAreRead) {
    ASSERT_TRUE(owner.Create(base.c_str()));
    SharePacketQueue sender;
    ASSERT_TRUE(sender.Open(base.c_str()));
    for (uint32_t seq = 0; seq < 6; ++seq) {
        SharePacket p;
        Fill(p, 3, seq);
        EXPECT_NE(LockedWrite(sender, p), 0u) << seq;
    }
    // The sixth release was refused at the maximum: five wake-ups, not six.
    const NamedSemaphore& sem = owner.WakeSemaphore();
    ASSERT_EQ(sem.Wait(0), platform::WaitResult::kSignalled);
    {
        MutexLock lock(owner.QueueMutex());
        for (uint32_t seq = 0; seq < 6; ++seq) {
            ASSERT_GT(owner.Count(), 0u);
            SharePacket p;
            ASSERT_TRUE(owner.ReadPacket(p));
            EXPECT_TRUE(IsPacket(p, 3, seq));
        }
        EXPECT_EQ(owner.Count(), 0u);
    }
    for (int wake = 2; wake <= 5; ++wake) {
        EXPECT_EQ(sem.Wait(0), platform::WaitResult::kSignalled) << wake;
        EXPECT_EQ(owner.Count(), 0u);
    }
    EXPECT_EQ(sem.Wait(0), platform::WaitResult::kTimedOut);
}

// Whatever the positions an emptied ring was left at, it takes any record up
// to its whole size, and the owner, which reads by the ring's read rules
// alone, reads it back whole.
TEST_F(QueueTest, AnEmptyRingTakesAnyRecordUpToItsSize) {
    ASSERT_TRUE(owner.Create(base.c_str()));
    SharePacketQueue sender;
    ASSERT_TRUE(sender.Open(base.c_str()));
    RawView raw(base);
    ASSERT_TRUE(raw.Connected());
    const uint32_t d = owner.DataCapacity();
    SharePacket probe;
    probe.destManager = "owner";
    probe.srcManager = "sender";
    probe.sessionName = "s";
    const uint32_t fixed = RecordLength(probe);
    // Empty with the positions at a tenth, a half and the very end of the ring.
    for (const uint32_t at : {d / 10, d / 2, d - 1}) {
        for (const uint32_t length : {d / 2 + 1, d - 1, d}) {
            SCOPED_TRACE(::testing::Message() << length << "-byte record, empty at " << at);
            raw.SetHeader({0, at, at, d});
            SharePacket p;
            p.destManager = probe.destManager;
            p.srcManager = probe.srcManager;
            p.sessionName = probe.sessionName;
            p.msgType = static_cast<int32_t>(length);
            std::vector<unsigned char> body(length - fixed);
            for (uint32_t i = 0; i < body.size(); ++i)
                body[i] = static_cast<unsigned char>(i * 7 + at);
            p.body.Write(body.data(), static_cast<uint32_t>(body.size()));
            ASSERT_EQ(RecordLength(p), length);
            ASSERT_NE(LockedWrite(sender, p), 0u);
            MutexLock lock(owner.QueueMutex());
            SharePacket got;
            ASSERT_TRUE(owner.ReadPacket(got));
            EXPECT_EQ(got.msgType, p.msgType);
            ASSERT_EQ(got.body.Size(), body.size());
            EXPECT_EQ(std::memcmp(got.body.Storage(), body.data(), body.size()), 0);
            EXPECT_EQ(owner.Count(), 0u);
        }
    }
}

TEST_F(QueueTest, SenderKilledHoldingTheLockDoesNotWedgeTheQueue) {
    ASSERT_TRUE(owner.Create(base.c_str()));
    support::ChildProcess child("queue_die_holding_lock", {base});
    ASSERT_TRUE(child.Started());
    // Its write released the semaphore while it held the lock.
    ASSERT_EQ(owner.WakeSemaphore().Wait(kWaitMs), platform::WaitResult::kSignalled)
        << child.Output();
    child.Kill();

    ASSERT_EQ(owner.QueueMutex().Lock(kWaitMs), platform::WaitResult::kAbandoned);
    EXPECT_EQ(owner.Count(), 1u);
    SharePacket first;
    EXPECT_TRUE(owner.ReadPacket(first));
    EXPECT_TRUE(IsPacket(first, 7, 0));
    owner.QueueMutex().Unlock();

    SharePacketQueue sender;
    ASSERT_TRUE(sender.Open(base.c_str()));
    SharePacket out;
    Fill(out, 8, 1);
    ASSERT_NE(LockedWrite(sender, out), 0u);
    MutexLock lock(owner.QueueMutex());
    SharePacket in;
    ASSERT_TRUE(owner.ReadPacket(in));
    EXPECT_TRUE(IsPacket(in, 8, 1));
}

// --- input the reader would refuse, and damage by other processes ---------

TEST_F(QueueTest, StringFieldsBeyondTheDecoderLimitAreNotWritten) {
    ASSERT_TRUE(owner.Create(base.c_str()));
    std::string SharePacket::*fields[] = {&SharePacket::destManager, &SharePacket::srcManager,
                                          &SharePacket::sessionName};
    for (auto field : fields) {
        for (uint32_t len : {uint32_t{kMaxStringField}, uint32_t{kMaxStringField} + 1}) {
            SCOPED_TRACE(len);
            SharePacket out;
            out.*field = std::string(len, 'n');
            const bool fits = len <= static_cast<uint32_t>(kMaxStringField);
            MutexLock lock(owner.QueueMutex());
            EXPECT_EQ(owner.WritePacket(out), fits ? RecordLength(out) : 0u);
            EXPECT_EQ(owner.WakeSemaphore().Wait(0),
                      fits ? platform::WaitResult::kSignalled : platform::WaitResult::kTimedOut);
            if (fits) {
                SharePacket in;
                ASSERT_TRUE(owner.ReadPacket(in));
                EXPECT_EQ(in.*field, out.*field);
            }
            EXPECT_EQ(owner.Count(), 0u);
        }
    }
}

TEST_F(TamperedQueueTest, InconsistentHeaderIsResetAndTheQueueGoesOn) {
    struct Case {
        const char* why;
        RingHeader h;
    };
    const Case cases[] = {
        {"readPos beyond the ring", {1, kRing + 1, 0, kRing}},
        {"writePos beyond the ring", {1, 0, 0xFFFFFFF0, kRing}},
        {"dataEnd beyond the ring", {2, 0x70000, 100, 0xFFFFFFFF}},
        {"count with no records", {5, 40, 40, kRing}},
        {"records with count 0", {0, 0, 100, kRing}},
        {"wrapped reader at dataEnd", {2, 500, 100, 500}},
        {"huge count", {0xFFFFFFFF, 0, 100, kRing}},
    };
    MutexLock lock(owner.QueueMutex());
    uint32_t seq = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // The reader meets it first: refused, and the queue starts again.
        raw->SetHeader(c.h);
        SharePacket garbage;
        EXPECT_FALSE(owner.ReadPacket(garbage));
        EXPECT_EQ(raw->Header(), (RingHeader{0, 0, 0, kRing}));
        SharePacket out;
        Fill(out, 4, seq);
        ASSERT_NE(sender.WritePacket(out), 0u);
        SharePacket in;
        ASSERT_TRUE(owner.ReadPacket(in));
        EXPECT_TRUE(IsPacket(in, 4, seq++));

        // A writer meets it first: it starts again and writes at 0.
        raw->SetHeader(c.h);
        SharePacket out2;
        Fill(out2, 4, seq);
        const uint32_t length = sender.WritePacket(out2);
        ASSERT_NE(length, 0u);
        EXPECT_EQ(raw->Header(), (RingHeader{1, 0, length, kRing}));
        SharePacket in2;
        ASSERT_TRUE(owner.ReadPacket(in2));
        EXPECT_TRUE(IsPacket(in2, 4, seq++));
    }
}

TEST_F(TamperedQueueTest, UndecodableRecordIsDroppedWithTheQueueAndLaterRecordsArrive) {
    using Record = support::RecordBytes;
    Record tooLong;
    tooLong.U16(1).U32(kMaxStringField + 1).Fill(kMaxStringField + 1, 'x');
    tooLong.Str("").Str("").U32(0).U32(0).U32(0);
    struct Case {
        const char* why;
        std::vector<unsigned char> bytes;
    };
    const Case cases[] = {
        {"name longer than the limit", tooLong.bytes},
        {"negative name length",
         Record().U16(1).U32(0xFFFFFFFF).U32(0).U32(0).U32(0).U32(0).U32(0).bytes},
        {"negative body length",
         Record().U16(1).U32(0).U32(0).U32(0).U32(0).U32(0).U32(0x80000000).bytes},
        // Decodes only if the reader looks past writePos.
        {"body runs past writePos",
         Record().U16(1).U32(0).U32(0).U32(0).U32(0).U32(0).U32(100).Fill(8, 'b').bytes},
    };
    MutexLock lock(owner.QueueMutex());
    uint32_t seq = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const uint32_t size = static_cast<uint32_t>(c.bytes.size());
        std::memset(raw->Ring(), 'b', 200);  // bytes beyond the record, for a reader that strays
        std::memcpy(raw->Ring(), c.bytes.data(), size);
        raw->SetHeader({1, 0, size, kRing});

        SharePacket garbage;
        EXPECT_FALSE(owner.ReadPacket(garbage));
        EXPECT_EQ(raw->Header(), (RingHeader{0, 0, 0, kRing}));
        EXPECT_EQ(owner.Count(), 0u);

        SharePacket out;
        Fill(out, 5, seq);
        ASSERT_NE(sender.WritePacket(out), 0u);
        SharePacket in;
        ASSERT_TRUE(owner.ReadPacket(in));
        EXPECT_TRUE(IsPacket(in, 5, seq++));
    }
}

TEST_F(TamperedQueueTest, CapacityWordIsBoundedByTheMapping) {
    MutexLock lock(owner.QueueMutex());

    // Too small for one record: both sides refuse and leave the header alone.
    raw->SetCapacityWord(kRingHeaderSize + kRecordFixedSize - 1);
    EXPECT_EQ(sender.DataCapacity(), 0u);
    SharePacket empty;
    EXPECT_EQ(sender.WritePacket(empty), 0u);
    EXPECT_FALSE(owner.ReadPacket(empty));
    EXPECT_EQ(raw->Header(), (RingHeader{0, 0, 0, kRing}));

    // Room for exactly one fixed-size record: the old dataEnd lies beyond it,
    // so the writer resets to the smaller ring and writes.
    raw->SetCapacityWord(kRingHeaderSize + kRecordFixedSize);
    EXPECT_EQ(sender.DataCapacity(), kRecordFixedSize);
    EXPECT_EQ(sender.WritePacket(empty), kRecordFixedSize);
    EXPECT_EQ(raw->Header(), (RingHeader{1, 0, 26, 26}));
    SharePacket in;
    EXPECT_TRUE(owner.ReadPacket(in));

    // Far beyond the section: the ring ends where this process's view ends.
    raw->SetCapacityWord(0xFFFFFFFF);
    const uint32_t d = owner.DataCapacity();
    EXPECT_GE(d, kRing);
    EXPECT_LT(d, 0x100000u);
    EXPECT_EQ(sender.DataCapacity(), d);
    // A record that would run past that end wraps to 0 instead.
    raw->SetHeader({0, d - 30, d - 30, d});
    SharePacket out;
    Fill(out, 6, 0);
    ASSERT_NE(sender.WritePacket(out), 0u);
    EXPECT_EQ(raw->Header().readPos, 0u);
    SharePacket back;
    ASSERT_TRUE(owner.ReadPacket(back));
    EXPECT_TRUE(IsPacket(back, 6, 0));
}

}  // namespace
}  // namespace sessionlink
