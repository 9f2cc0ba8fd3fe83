/*
 * Checks how a packet is built, released and turned into and out of the plain record
 * tagSharePacketData. FromData copies names and body into a packet that owns them, while ToData
 * lends pointers into a packet, so its record lasts no longer than that packet stays alive and
 * unchanged. The pool tests share process-wide state: AddUser makes releases keep packets, and the
 * matching RemoveUser must leave the pool at zero. Their exact counts therefore need every earlier
 * user in the process to have been removed.
 */
#include "packet/share_packet.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "packet/recycling/packet_pool.h"
#include "packet/recycling/packet_returns.h"

namespace sessionlink {
namespace {

// The record is packed, so its fields are read out by value before gtest
// binds references to them.
struct Fields {
    // Copies the pointers, not the text behind them. A Fields built from ToData may outlive the
    // record itself, but not the packet the pointers lead into.
    explicit Fields(const tagSharePacketData& d)
        : version(d.version),
          destManager(d.destManager),
          srcManager(d.srcManager),
          sessionName(d.sessionName),
          msgType(d.msgType),
          dataLen(d.dataLen),
          data(d.data) {}
    short version;
    const char* destManager;
    const char* srcManager;
    const char* sessionName;
    int msgType;
    int dataLen;
    const unsigned char* data;
};

// Each packet is held by a PacketPtr, its one owner; LeakSanitizer (native
// build) reports an owner's release that failed to delete.

TEST(SharePacket, NewPacketDefaults) {
    // Built with new rather than Make, so the values seen are the constructor's and not those of a
    // reused packet.
    PacketPtr p(new SharePacket);
    EXPECT_EQ(p->version, 1);
    EXPECT_EQ(p->kind, SharePacket::kKindData);
    EXPECT_TRUE(p->destManager.empty());
    EXPECT_TRUE(p->srcManager.empty());
    EXPECT_TRUE(p->sessionName.empty());
    EXPECT_EQ(p->body.Size(), 0u);
    EXPECT_EQ(p->body.Storage(), nullptr);
}

// The owner's release is the packet's end: while a manager runs in the
// process the pool keeps it, and the next Make hands out that same packet as
// freshly constructed (with the storage of its body kept); with no manager it
// is deleted.
TEST(SharePacket, TheOwnersReleaseGivesThePacketBackAsNew) {
    PacketPool::AddUser();
    PacketPtr p = SharePacket::Make();
    // Kept only to compare addresses after the release; it no longer owns or guards anything then.
    SharePacket* const given = p.get();
    // Each field gets a value other than its default, so one that was not reset before reuse shows
    // up below.
    p->version = 7;
    p->kind = SharePacket::kKindSendFailNotice;
    p->msgType = 42;
    p->destManager = "dest";
    p->srcManager = "src";
    p->sessionName = "chat";
    p->body.Write("xyz", 3);
    // Counted after Make, which may itself have taken a packet out of the pool; the release must
    // then add exactly one.
    const size_t kept = PacketPool::Kept();
    p.reset();
    EXPECT_EQ(PacketPool::Kept(), kept + 1);

    PacketPtr again = SharePacket::Make();
    EXPECT_EQ(again.get(), given);
    EXPECT_EQ(again->version, 1);
    EXPECT_EQ(again->kind, SharePacket::kKindData);
    EXPECT_EQ(again->msgType, 0);
    EXPECT_TRUE(again->destManager.empty());
    EXPECT_TRUE(again->srcManager.empty());
    EXPECT_TRUE(again->sessionName.empty());
    EXPECT_EQ(again->body.Size(), 0u);
    // Size is 0 but room for the 3 bytes written earlier remains: reuse empties the body without
    // freeing its storage.
    EXPECT_GE(again->body.Capacity(), 3u);
    again.reset();
    PacketPool::RemoveUser();
    EXPECT_EQ(PacketPool::Kept(), 0u);

    PacketPtr unkept = SharePacket::Make();
    unkept.reset();
    EXPECT_EQ(PacketPool::Kept(), 0u) << "no manager runs: the packet is deleted";
}

// Packets handed on in a batch go back to the pool together, when the batch
// is full and when it goes, and each only once.
TEST(PacketReturns, GivesEveryPacketBackOnce) {
    PacketPool::AddUser();
    // Three more than a full batch: the first kBatch go back during the loop, the last 3 wait for
    // the end of the scope.
    const size_t n = PacketReturns::kBatch + 3;
    std::vector<PacketPtr> packets(n);
    for (PacketPtr& p : packets) p = SharePacket::Make();
    {
        PacketReturns returns;
        for (PacketPtr& p : packets) {
            returns.Add(p);
            EXPECT_EQ(p, nullptr) << "the owner ends empty";
        }
        EXPECT_EQ(PacketPool::Kept(), PacketReturns::kBatch) << "a full batch went back";
    }
    // A packet given back twice would push the count above n, and a lost one would leave it below.
    EXPECT_EQ(PacketPool::Kept(), n);
    PacketPool::RemoveUser();
    EXPECT_EQ(PacketPool::Kept(), 0u);
}

TEST(SharePacket, FromDataCopiesWhatIsThere) {
    // The zero in the middle shows that the body is copied by length: a copy that ended at a
    // terminator would hold 1 byte, not 3.
    unsigned char bytes[] = {0x78, 0x00, 0x7A};
    struct Case {
        const char* what;
        tagSharePacketData data;
        const char* dest;
        const char* src;
        const char* session;
        size_t bodyLength;
    };
    // Null names become empty strings. A length of -3 must give an empty body instead of turning
    // into a huge unsigned size, and null data gives one even though the length says 3.
    const Case cases[] = {
        {"everything", {1, "dest", "src", "chat", 7, 3, bytes}, "dest", "src", "chat", 3},
        {"null names", {1, nullptr, nullptr, nullptr, 7, 3, bytes}, "", "", "", 3},
        {"null session only", {1, "dest", "src", nullptr, 7, 3, bytes}, "dest", "src", "", 3},
        {"zero length", {1, "dest", "src", "chat", 7, 0, bytes}, "dest", "src", "chat", 0},
        {"negative length", {1, "dest", "src", "chat", 7, -3, bytes}, "dest", "src", "chat", 0},
        {"null data", {1, "dest", "src", "chat", 7, 3, nullptr}, "dest", "src", "chat", 0},
        {"other version", {-2, "dest", "src", "chat", 7, 2, bytes}, "dest", "src", "chat", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PacketPtr p = SharePacket::FromData(c.data);
        ASSERT_NE(p, nullptr);
        // The record's version is not carried over: the row with -2 gives a packet of version 1
        // too.
        EXPECT_EQ(p->version, 1);
        EXPECT_EQ(p->kind, SharePacket::kKindData);
        EXPECT_EQ(p->destManager, c.dest);
        EXPECT_EQ(p->srcManager, c.src);
        EXPECT_EQ(p->sessionName, c.session);
        EXPECT_EQ(p->msgType, 7);
        // Must stop the test on a mismatch, since the next check reads bodyLength bytes from the
        // storage.
        ASSERT_EQ(p->body.Size(), c.bodyLength);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(p->body.Storage()), c.bodyLength),
                  std::string(reinterpret_cast<const char*>(bytes), c.bodyLength));
    }
}

TEST(SharePacket, ToDataPointsIntoThePacket) {
    PacketPtr p(new SharePacket);
    // Unlike FromData, ToData passes the packet's version on. Both bytes are nonzero, so a value
    // cut to one byte would read 0x34.
    p->version = 0x1234;
    p->destManager = "dest";
    p->srcManager = "src";
    p->sessionName = "chat";
    p->msgType = -9;
    p->body.Write("xyz", 3);

    Fields d(p->ToData());
    EXPECT_EQ(d.version, 0x1234);
    // EXPECT_EQ on char pointers compares addresses, which proves that no copy was made;
    // EXPECT_STREQ below compares the text.
    EXPECT_EQ(d.destManager, p->destManager.c_str());
    EXPECT_EQ(d.srcManager, p->srcManager.c_str());
    EXPECT_EQ(d.sessionName, p->sessionName.c_str());
    EXPECT_STREQ(d.sessionName, "chat");
    EXPECT_EQ(d.msgType, -9);
    EXPECT_EQ(d.dataLen, 3);
    EXPECT_EQ(d.data, p->body.Storage());
}

TEST(SharePacket, ToDataOfAnEmptyPacket) {
    PacketPtr p(new SharePacket);
    Fields d(p->ToData());
    EXPECT_EQ(d.version, 1);
    // Unset names come out as empty strings, never null, so a reader needs no null check for them;
    // only data is null.
    EXPECT_STREQ(d.destManager, "");
    EXPECT_STREQ(d.srcManager, "");
    EXPECT_STREQ(d.sessionName, "");
    EXPECT_EQ(d.dataLen, 0);
    EXPECT_EQ(d.data, nullptr);
}

TEST(SharePacket, DataRecordRoundTrip) {
    unsigned char bytes[] = {1, 2, 3, 4, 5};
    tagSharePacketData in = {1, "dest", "src", "chat", 42, 5, bytes};
    PacketPtr p = SharePacket::FromData(in);
    Fields out(p->ToData());
    EXPECT_STREQ(out.destManager, "dest");
    EXPECT_STREQ(out.srcManager, "src");
    EXPECT_STREQ(out.sessionName, "chat");
    EXPECT_EQ(out.msgType, 42);
    ASSERT_EQ(out.dataLen, 5);
    EXPECT_NE(out.data, bytes) << "the body is a copy";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data), 5),
              std::string(reinterpret_cast<const char*>(bytes), 5));
}

// The record is packed: every field directly follows the previous one, on any
// target; with 4-byte pointers that makes the 26 bytes callers rely on.
TEST(TagSharePacketData, IsPacked) {
    using T = tagSharePacketData;
    // Each offset is the previous offset plus the previous size, so padding anywhere fails. With
    // 8-byte pointers the offsets run 0, 2, 10, 18, 26, 30, 34 and the size is 42.
    EXPECT_EQ(offsetof(T, version), 0u);
    EXPECT_EQ(offsetof(T, destManager), offsetof(T, version) + sizeof(T::version));
    EXPECT_EQ(offsetof(T, srcManager), offsetof(T, destManager) + sizeof(T::destManager));
    EXPECT_EQ(offsetof(T, sessionName), offsetof(T, srcManager) + sizeof(T::srcManager));
    EXPECT_EQ(offsetof(T, msgType), offsetof(T, sessionName) + sizeof(T::sessionName));
    EXPECT_EQ(offsetof(T, dataLen), offsetof(T, msgType) + sizeof(T::msgType));
    EXPECT_EQ(offsetof(T, data), offsetof(T, dataLen) + sizeof(T::dataLen));
    // Rules out padding after the last field, which would shift the elements of an array of
    // records.
    EXPECT_EQ(sizeof(T), offsetof(T, data) + sizeof(T::data));
    EXPECT_EQ(sizeof(T::version), 2u);
    EXPECT_EQ(sizeof(T::msgType), 4u);
    EXPECT_EQ(sizeof(T::dataLen), 4u);
    EXPECT_EQ(sizeof(tagSessionCreatorNode), sizeof(void*));
}

TEST(TagSharePacketData, LayoutWithFourBytePointers) {
    if (sizeof(void*) != 4) GTEST_SKIP() << "pointers are " << sizeof(void*) << " bytes here";
    using T = tagSharePacketData;
    // 2 for version, 3 * 4 for the names, 4 + 4 for the two ints and 4 for data make 26; natural
    // alignment would put destManager at 4 instead of 2.
    EXPECT_EQ(sizeof(T), 26u);
    EXPECT_EQ(offsetof(T, destManager), 2u);
    EXPECT_EQ(offsetof(T, srcManager), 6u);
    EXPECT_EQ(offsetof(T, sessionName), 10u);
    EXPECT_EQ(offsetof(T, msgType), 14u);
    EXPECT_EQ(offsetof(T, dataLen), 18u);
    EXPECT_EQ(offsetof(T, data), 22u);
    EXPECT_EQ(sizeof(tagSessionCreatorNode), 4u);
}

}  // namespace
}  // namespace sessionlink
