/*
 * Checks how MemoryStream allocates, moves its position and keeps its content, and what the Stream
 * base class does when a derived class does not override its size methods. Most tests write a
 * known pattern to a fresh stream, do one operation, and compare capacity, size and position
 * together through ExpectState. The rules they hold the stream to are a capacity in multiples of
 * 512, a position that may lie beyond the content, and a failed request that changes nothing.
 * FixedStream stands in for a stream without storage, so that the base class can be tested alone.
 */
#include "packet/memory_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace sessionlink {
namespace {

// Values count up from first and wrap after 255, so Bytes(300, 1) runs 1 to 255, then 0, 1 and so
// on. Neighbouring bytes differ, which makes a shifted copy show up.
std::vector<unsigned char> Bytes(size_t n, unsigned char first = 0) {
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(first + i);
    return v;
}

std::vector<unsigned char> Content(const MemoryStream& s) {
    return {s.Storage(), s.Storage() + s.Size()};
}

// Also checks the rule that storage is null exactly when the capacity is zero.
void ExpectState(const MemoryStream& s, uint32_t capacity, uint32_t size, uint32_t position) {
    EXPECT_EQ(s.Capacity(), capacity);
    EXPECT_EQ(s.Size(), size);
    EXPECT_EQ(s.Position(), position);
    EXPECT_EQ(s.Storage() == nullptr, capacity == 0);
}

TEST(MemoryStream, NewStreamIsEmpty) {
    MemoryStream s;
    ExpectState(s, 0, 0, 0);
    EXPECT_EQ(s.GetSize(), 0u);
}

TEST(MemoryStream, FirstWriteAllocatesTheSmallestMultipleOf512) {
    struct Case {
        uint32_t len;
        uint32_t capacity;
    };
    // The capacity is the length rounded up to 512: 513 needs two units, 1024, and 1500 needs
    // three, 1536. A write of nothing allocates nothing.
    for (Case c : {Case{0, 0}, Case{1, 512}, Case{511, 512}, Case{512, 512}, Case{513, 1024},
                   Case{1500, 1536}}) {
        SCOPED_TRACE(c.len);
        MemoryStream s;
        auto data = Bytes(c.len, 7);
        EXPECT_EQ(s.Write(data.data(), c.len), c.len);
        ExpectState(s, c.capacity, c.len, c.len);
        EXPECT_EQ(Content(s), data);
    }
}

// 300 + 212 ends exactly at 512 and must keep the block; one byte more ends at 513 and needs 1024.
// The final comparison shows that the content survived both reallocations.
TEST(MemoryStream, GrowsOnlyWhenTheEndPassesCapacityAndKeepsContent) {
    MemoryStream s;
    auto first = Bytes(300, 1);
    s.Write(first.data(), 300);
    const unsigned char* block = s.Storage();

    auto second = Bytes(212, 100);  // ends exactly at 512
    s.Write(second.data(), 212);
    EXPECT_EQ(s.Storage(), block) << "a write ending within capacity must not reallocate";
    ExpectState(s, 512, 512, 512);

    auto third = Bytes(1, 200);
    s.Write(third.data(), 1);
    ExpectState(s, 1024, 513, 513);
    // Exact, not geometric: an end of 1025 needs 1536 bytes, not twice 1024.
    auto fourth = Bytes(512, 50);
    s.Write(fourth.data(), 512);
    ExpectState(s, 1536, 1025, 1025);

    auto expected = first;
    for (const auto* part : {&second, &third, &fourth}) {
        expected.insert(expected.end(), part->begin(), part->end());
    }
    EXPECT_EQ(Content(s), expected);
}

// The write ends at 6, inside the 10 bytes, so the size stays 10 and the bytes after it survive.
TEST(MemoryStream, WriteInsideContentOverwritesInPlace) {
    MemoryStream s;
    s.Write("abcdefghij", 10);
    const unsigned char* block = s.Storage();
    s.SetPosition(3);
    EXPECT_EQ(s.Write("XYZ", 3), 3u);
    ExpectState(s, 512, 10, 6);
    EXPECT_EQ(s.Storage(), block);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.Storage()), s.Size()), "abcXYZghij");
}

// From position 6 of 10, a request for 32 bytes gets 4 and moves the position by those 4. A
// position of 25 is neither clamped nor treated as an error.
TEST(MemoryStream, ReadReturnsTheRemainderThenNothing) {
    MemoryStream s;
    s.Write("abcdefghij", 10);
    s.SetPosition(6);
    char out[32] = {};
    EXPECT_EQ(s.Read(out, sizeof out), 4u);
    EXPECT_EQ(std::string(out, 4), "ghij");
    EXPECT_EQ(s.Position(), 10u);
    EXPECT_EQ(s.Read(out, sizeof out), 0u);

    s.SetPosition(25);  // beyond the content: nothing is copied from there
    EXPECT_EQ(s.Read(out, sizeof out), 0u);
    EXPECT_EQ(s.Position(), 25u);
}

// The target is base plus offset in unsigned 32-bit arithmetic, with no check against the size: 2
// - 5 gives 0xFFFFFFFD, and 20 from the end of 10 bytes gives 30. Seek still returns true, and the
// size does not change.
TEST(MemoryStream, SeekWrapsAndIsUnbounded) {
    struct Case {
        const char* what;
        uint32_t start;
        int32_t offset;
        int32_t origin;
        uint32_t position;
    };
    const Case cases[] = {
        {"back from the end", 0, -3, Stream::kFromEnd, 7},
        {"unknown origin acts as the start", 9, 5, 7, 5},
        {"from the start", 9, 4, Stream::kFromStart, 4},
        {"relative", 4, 3, Stream::kFromPosition, 7},
        {"relative, backwards", 4, -3, Stream::kFromPosition, 1},
        {"past the end", 0, 20, Stream::kFromEnd, 30},
        {"before the start wraps", 0, -1, Stream::kFromStart, 0xFFFFFFFFu},
        {"relative wraps", 2, -5, Stream::kFromPosition, 0xFFFFFFFDu},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryStream s;
        s.Write("0123456789", 10);
        s.SetPosition(c.start);
        EXPECT_TRUE(s.Seek(c.offset, c.origin));
        EXPECT_EQ(s.GetPosition(), c.position);
        EXPECT_EQ(s.Size(), 10u);
    }
}

// The end becomes 20 + 4 = 24. Bytes 10 to 19 are left unchecked on purpose of the comparison:
// nothing here fixes what the gap holds.
TEST(MemoryStream, WriteBeyondTheEndExtendsTheContent) {
    MemoryStream s;
    s.Write("0123456789", 10);
    s.Seek(20, Stream::kFromStart);
    EXPECT_EQ(s.Write("wxyz", 4), 4u);
    ExpectState(s, 512, 24, 24);
    EXPECT_EQ(std::memcmp(s.Storage(), "0123456789", 10), 0);
    EXPECT_EQ(std::memcmp(s.Storage() + 20, "wxyz", 4), 0);
}

// Even an empty write sets the end to the position if that lies further on. At 5 the size becomes
// 5 and a 512-byte block is allocated, although no byte was copied and the source is null.
TEST(MemoryStream, EmptyWriteAtZeroChangesNothingButElsewhereMovesTheEnd) {
    MemoryStream s;
    EXPECT_EQ(s.Write(nullptr, 0), 0u);
    ExpectState(s, 0, 0, 0);

    s.SetPosition(5);
    EXPECT_EQ(s.Write(nullptr, 0), 0u);
    ExpectState(s, 512, 5, 5);
}

// SetSize picks the block for the new size in both directions: 400 shrinks 1024 to 512, and 1025
// grows it to 1536. The position is cut to the new size only when it lies beyond it, as 900 is for
// 400.
TEST(MemoryStream, SetSizeReallocatesExactlyAndClampsThePosition) {
    struct Case {
        const char* what;
        uint32_t position;
        uint32_t n;
        uint32_t capacity;
        uint32_t newPosition;
    };
    // The stream holds 1000 bytes in a 1024-byte block.
    const Case cases[] = {
        {"shrink below the position", 900, 400, 512, 400},
        {"shrink to the position", 400, 400, 512, 400},
        {"shrink above the position", 100, 400, 512, 100},
        {"same block", 1000, 1024, 1024, 1000},
        {"grow", 1000, 1025, 1536, 1000},
        {"zero frees the block", 700, 0, 0, 0},
        {"zero, position at the start", 0, 0, 0, 0},
    };
    auto data = Bytes(1000, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryStream s;
        s.Write(data.data(), 1000);
        s.SetPosition(c.position);
        EXPECT_EQ(s.SetSize(c.n), static_cast<int32_t>(c.n));
        ExpectState(s, c.capacity, c.n, c.newPosition);
        // Compares the bytes that both sizes share; what growth adds after byte 1000 is not
        // checked. For zero both ranges are empty.
        uint32_t kept = std::min(c.n, 1000u);
        EXPECT_EQ(std::vector<unsigned char>(s.Storage(), s.Storage() + kept),
                  std::vector<unsigned char>(data.begin(), data.begin() + kept));
    }
}

// The position is clamped even though there is no block to free.
TEST(MemoryStream, SetSizeZeroOnAnEmptyStreamAllocatesNothing) {
    MemoryStream s;
    s.SetPosition(3);
    EXPECT_EQ(s.SetSize(0), 0);
    ExpectState(s, 0, 0, 0);
}

// A request whose end does not fit 32 bits is an allocation that cannot
// succeed: it throws and leaves the stream as it was.
TEST(MemoryStream, UnrepresentableSizesThrowAndChangeNothing) {
    MemoryStream s;
    s.Write("abc", 3);
    const unsigned char* block = s.Storage();

    // 0xFFFFFFFE + 3 wraps to 1 in 32 bits, which would seem to fit the 512-byte block, so the
    // overflow must be noticed before the capacity is compared. Adding 1 gives 0xFFFFFFFF, which
    // fits, but rounding that up to 512 gives 4 GiB, which does not.
    s.SetPosition(0xFFFFFFFEu);
    EXPECT_THROW(s.Write("abc", 3), std::bad_alloc);  // the end wraps past 4 GiB
    EXPECT_THROW(s.Write("a", 1), std::bad_alloc);    // rounds past 4 GiB
    EXPECT_THROW(s.SetSize(0xFFFFFE01u), std::bad_alloc);

    ExpectState(s, 512, 3, 0xFFFFFFFEu);
    EXPECT_EQ(s.Storage(), block);
    EXPECT_EQ(std::memcmp(s.Storage(), "abc", 3), 0);
}

// Only a 32-bit process is sure to be refused a block of nearly 4 GiB.
TEST(MemoryStream, FailedAllocationKeepsTheOldBlock) {
    if (sizeof(void*) != 4) GTEST_SKIP() << "needs a 32-bit address space";
    MemoryStream s;
    s.Write("abc", 3);
    const unsigned char* block = s.Storage();
    // 0xFFFFFE00 is already a multiple of 512, the largest that 32 bits hold, so the rounding
    // succeeds and the allocation itself has to fail.
    EXPECT_THROW(s.SetSize(0xFFFFFE00u), std::bad_alloc);
    ExpectState(s, 512, 3, 3);
    EXPECT_EQ(s.Storage(), block);
    EXPECT_EQ(std::memcmp(s.Storage(), "abc", 3), 0);
}

// A stream that only knows its position and a fixed end: what the base class
// builds on.
class FixedStream : public Stream {
  public:
    explicit FixedStream(uint32_t end) : end(end) {}
    bool Seek(int32_t offset, int32_t origin) override {
        // As in MemoryStream, an origin that is neither of these two counts from zero.
        uint32_t base = origin == kFromPosition ? position : origin == kFromEnd ? end : 0;
        position = base + static_cast<uint32_t>(offset);
        ++seeks;
        return true;
    }
    uint32_t Read(void*, uint32_t) override { return 0; }
    uint32_t Write(const void*, uint32_t) override { return 0; }
    uint32_t GetPosition() override { return position; }
    void SetPosition(uint32_t pos) override { position = pos; }

    uint32_t end;
    uint32_t position = 0;
    // Lets a test tell whether the base class went through Seek at all.
    int seeks = 0;
};

// The default finds the size by moving the position, so it must put it back. 0x90000000 exceeds
// the largest positive offset Seek can take, which tests the way back for large positions.
TEST(Stream, DefaultGetSizeSeeksToTheEndAndBack) {
    for (uint32_t start : {0u, 17u, 0x90000000u}) {
        SCOPED_TRACE(start);
        FixedStream s(42);
        s.position = start;
        EXPECT_EQ(s.GetSize(), 42u);
        EXPECT_EQ(s.position, start);
        EXPECT_GT(s.seeks, 0);
    }
}

TEST(Stream, DefaultSetSizeRefusesAndChangesNothing) {
    FixedStream s(42);
    s.position = 5;
    // FixedStream does not override SetSize, so this reaches the default, which must refuse with
    // -1 and without a single seek.
    Stream& base = s;
    EXPECT_EQ(base.SetSize(10), -1);
    EXPECT_EQ(s.end, 42u);
    EXPECT_EQ(s.position, 5u);
    EXPECT_EQ(s.seeks, 0);
}

}  // namespace
}  // namespace sessionlink
