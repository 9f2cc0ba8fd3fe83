// The ring's placement and advance rules over plain header values.
#include "queue/ring_rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <ostream>
#include <random>
#include <vector>

#include "queue/ring_header_print.h"

namespace sessionlink {

namespace {

constexpr uint32_t kNoPlace = UINT32_MAX;

// One step of a scenario: write a record of `length` bytes, or read the
// oldest record, which the scenario says is `length` bytes long.
struct Step {
    const char* what;
    bool isWrite;
    uint32_t length;
    uint32_t at;  // where the record is written or read; kNoPlace when refused
    RingHeader after;
};

// Runs the steps from `start`, checking each against the rules.
void RunSteps(uint32_t d, RingHeader start, const std::vector<Step>& steps) {
    RingHeader h = start;
    ASSERT_TRUE(HeaderIsSane(h, d));
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.isWrite) {
            auto placed = PlaceRecord(h, d, s.length);
            if (s.at == kNoPlace) {
                EXPECT_FALSE(placed.has_value());
            } else {
                ASSERT_TRUE(placed.has_value());
                EXPECT_EQ(placed->offset, s.at);
                h = placed->after;
            }
        } else if (s.at == kNoPlace) {
            EXPECT_EQ(ReadableAt(h, d), 0u);
            EXPECT_FALSE(AdvanceAfterRead(h, d, s.length).has_value());
        } else {
            EXPECT_EQ(h.readPos, s.at);
            EXPECT_GE(ReadableAt(h, d), s.length);
            auto next = AdvanceAfterRead(h, d, s.length);
            ASSERT_TRUE(next.has_value());
            h = *next;
        }
        EXPECT_EQ(h, s.after);
        EXPECT_TRUE(HeaderIsSane(h, d));
    }
}

Step Write(const char* what, uint32_t len, uint32_t at, RingHeader after) {
    return {what, true, len, at, after};
}
Step Read(const char* what, uint32_t len, uint32_t at, RingHeader after) {
    return {what, false, len, at, after};
}

TEST(RingRules, WorkedExampleOnHundredByteRing) {
    // Records A..E are 30, 40, 28, 26 and 30 bytes.
    RunSteps(100, EmptyRingHeader(100),
             {
                 Write("1 write A: fits, at 0", 30, 0, {1, 0, 30, 100}),
                 Write("2 write B: fits, at 30", 40, 30, {2, 0, 70, 100}),
                 Read("3 read A", 30, 0, {1, 30, 70, 100}),
                 Write("4 write C: ends at 98 <= 100", 28, 70, {2, 30, 98, 100}),
                 Write("5 write D: wraps, dataEnd 98", 26, 0, {3, 30, 26, 98}),
                 Write("6 write E: 26+30 not below 30, refused", 30, kNoPlace, {3, 30, 26, 98}),
                 Read("7 read B", 40, 30, {2, 70, 26, 98}),
                 Read("8 read C: readPos wraps to 0", 28, 70, {1, 0, 26, 98}),
                 Read("9 read D", 26, 0, {0, 26, 26, 98}),
                 Read("10 read: empty, refused", 30, kNoPlace, {0, 26, 26, 98}),
                 Write("11 write E: fits, dataEnd back to 100", 30, 26, {1, 26, 56, 100}),
             });
}

TEST(RingRules, WrapOnEmptyQueue) {
    RunSteps(100, {0, 90, 90, 100},
             {
                 Write("F does not fit before 100, 30 < 90: at 0", 30, 0, {1, 0, 30, 90}),
                 Read("read F", 30, 0, {0, 30, 30, 90}),
             });
    // An empty ring takes any record up to its size, wherever the positions
    // stood: one that fits neither after w nor below r starts the ring anew
    // at 0, a header the first write into a new ring makes too, so readers
    // that know no more than the ring's read rules take it.
    for (const uint32_t at : {50u, 1u, 99u, 100u})
        for (const uint32_t length : {60u, 99u, 100u}) {
            SCOPED_TRACE(testing::Message() << length << " bytes, empty at " << at);
            // Fits after w, or below r: placed as always (the cases above).
            if (at + length <= 100 || length < at) continue;
            RunSteps(100, {0, at, at, 100},
                     {
                         Write("starts the ring anew", length, 0, {1, 0, length, 100}),
                         Read("read it", length, 0, {0, length, length, 100}),
                     });
        }
}

TEST(RingRules, EdgesOfPlacement) {
    // A record of exactly the ring's size fills it; nothing fits until a read
    // frees the start, and then the writer wraps.
    RunSteps(100, EmptyRingHeader(100),
             {
                 Write("exactly D at 0", 100, 0, {1, 0, 100, 100}),
                 Write("next refused: L >= r = 0", 26, kNoPlace, {1, 0, 100, 100}),
                 Read("read it", 100, 0, {0, 100, 100, 100}),
                 Write("wraps on empty", 26, 0, {1, 0, 26, 100}),
             });
    // Ends exactly at the ring's end: written there, not wrapped.
    RunSteps(100, {1, 10, 60, 100}, {Write("60+40 = 100", 40, 60, {2, 10, 100, 100})});
    // A wrapped writer may not end on readPos; one byte shorter it may.
    RunSteps(100, {2, 60, 26, 98},
             {
                 Write("26+34 ends on r", 34, kNoPlace, {2, 60, 26, 98}),
                 Write("26+33 ends below r", 33, 26, {3, 60, 59, 98}),
             });
    // Reader behind a wrapped writer takes the last record before dataEnd.
    RunSteps(100, {2, 70, 26, 98}, {Read("70+28 = dataEnd", 28, 70, {1, 0, 26, 98})});
}

TEST(RingRules, LengthsThatWouldWrapThirtyTwoBits) {
    // With 32-bit sums these would "fit": w + L wraps to a small number.
    const uint32_t huge = UINT32_MAX - 20;
    EXPECT_FALSE(PlaceRecord({0, 50, 50, 100}, 100, huge));      // r <= w
    EXPECT_FALSE(PlaceRecord({2, 80, 30, 98}, 100, huge));       // wrapped writer
    EXPECT_FALSE(PlaceRecord({0, 0, 0, 100}, 100, UINT32_MAX));  // longer than the ring
    EXPECT_FALSE(PlaceRecord({0, 0, 0, 100}, 100, 101));
    EXPECT_FALSE(PlaceRecord({0, 0, 0, 100}, 100, 25));  // shorter than any record
}

TEST(RingRules, SaneHeaders) {
    const uint32_t d = 100;
    const RingHeader sane[] = {
        {0, 0, 0, 100},  {0, 26, 26, 98}, {0, 100, 100, 100}, {1, 0, 100, 100},
        {3, 30, 26, 98}, {1, 0, 26, 98},  {2, 60, 26, 98},    {3, 0, 78, 100},
    };
    for (const RingHeader& h : sane) {
        SCOPED_TRACE(::testing::PrintToString(h));
        EXPECT_TRUE(HeaderIsSane(h, d));
    }
}

TEST(RingRules, InsaneHeadersAreRefusedEverywhere) {
    const uint32_t d = 100;
    struct Case {
        const char* why;
        RingHeader h;
        uint32_t d;
    };
    const Case cases[] = {
        {"readPos beyond the ring", {1, 101, 0, 100}, d},
        {"writePos beyond the ring", {1, 0, 200, 100}, d},
        {"dataEnd beyond the ring", {1, 0, 30, 0xFFFFFFFF}, d},
        {"empty with a count", {4, 20, 20, 100}, d},
        {"records with count 0", {0, 0, 30, 100}, d},
        {"writePos past dataEnd", {1, 0, 60, 50}, d},
        {"wrapped reader at dataEnd", {2, 98, 26, 98}, d},
        {"wrapped reader past dataEnd", {2, 99, 26, 98}, d},
        {"wrapped, under one record before dataEnd", {2, 80, 26, 98}, d},
        {"wrapped, under one record at 0", {2, 30, 20, 98}, d},
        {"more records than bytes allow", {3, 0, 60, 100}, d},
        {"huge count", {0xFFFFFFFF, 0, 100, 100}, d},
        {"ring under one record", {0, 0, 0, 25}, 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_FALSE(HeaderIsSane(c.h, c.d));
        EXPECT_FALSE(PlaceRecord(c.h, c.d, 26).has_value());
        EXPECT_EQ(ReadableAt(c.h, c.d), 0u);
        EXPECT_FALSE(AdvanceAfterRead(c.h, c.d, 26).has_value());
    }
}

TEST(RingRules, ReadMustEndWhereRecordsEnd) {
    // Not wrapped: a record cannot run past writePos.
    EXPECT_EQ(ReadableAt({1, 10, 60, 100}, 100), 50u);
    EXPECT_FALSE(AdvanceAfterRead({1, 10, 60, 100}, 100, 51));
    EXPECT_TRUE(AdvanceAfterRead({1, 10, 60, 100}, 100, 50));
    // Wrapped: nor past dataEnd.
    EXPECT_EQ(ReadableAt({2, 60, 26, 98}, 100), 38u);
    EXPECT_FALSE(AdvanceAfterRead({2, 60, 26, 98}, 100, 39));
    // Nothing is shorter than the fixed part of a record.
    EXPECT_FALSE(AdvanceAfterRead({1, 10, 60, 100}, 100, 25));
}

// Random writes and reads against a model FIFO of (offset, length): every
// record lies inside the ring, never overlaps one still queued, and is read
// back from where it was written, in order; the header stays sane and never
// says empty while records are queued.
TEST(RingRules, RandomTrafficKeepsRecordsIntactAndOrdered) {
    for (uint32_t d : {100u, 1000u, 0x7FFF0u}) {
        SCOPED_TRACE(d);
        std::mt19937 rng(d);
        std::uniform_int_distribution<uint32_t> len(26, d / 3);
        std::deque<std::pair<uint32_t, uint32_t>> queued;
        RingHeader h = EmptyRingHeader(d);
        int wraps = 0;
        for (int i = 0; i < 20000; ++i) {
            if (rng() % 2 == 0) {
                uint32_t l = len(rng);
                auto p = PlaceRecord(h, d, l);
                if (!p) continue;
                ASSERT_LE(uint64_t{p->offset} + l, d);
                for (auto [o, n] : queued) {
                    ASSERT_TRUE(p->offset + l <= o || o + n <= p->offset) << "overlap";
                }
                if (p->offset == 0 && h.writePos != 0) ++wraps;
                queued.emplace_back(p->offset, l);
                h = p->after;
            } else {
                if (queued.empty()) {
                    ASSERT_EQ(ReadableAt(h, d), 0u);
                    continue;
                }
                auto [o, n] = queued.front();
                queued.pop_front();
                ASSERT_EQ(h.readPos, o);
                ASSERT_GE(ReadableAt(h, d), n);
                auto next = AdvanceAfterRead(h, d, n);
                ASSERT_TRUE(next.has_value());
                h = *next;
            }
            ASSERT_TRUE(HeaderIsSane(h, d));
            ASSERT_EQ(h.count, queued.size());
        }
        EXPECT_GT(wraps, 10);
    }
}

}  // namespace
}  // namespace sessionlink
