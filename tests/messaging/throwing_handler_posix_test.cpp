// A C++ handler that throws, as a program sees it through the library: the
// call that ran it returns -1 with a code, and the manager goes on as before
// the call: what came after the packet that threw is still handed over, a
// poll loop on the dispatch descriptor wakes for it and for what arrives
// later, and a destroy on the owner thread frees the manager's name at once.
// Natively only: the poll loop is the descriptor's, and on Windows the
// program's exception would have to unwind through the DLL's frames, which
// the DLL's own unwinder (linked statically into each module) does not
// share with the program's.
#include <gtest/gtest.h>
#include <poll.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "messaging/fixtures.h"
#include "sessionlink/sessionlink.h"
#include "support/child_process.h"
#include "support/message_pump.h"

namespace sessionlink::testing {
namespace {

bool Readable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN) != 0;
}

enum class Thrown { kRuntimeError, kInt, kBadAlloc };

// What the receiving session's handlers saw: the msgType of each packet, or
// the gone manager's number for each notice. The first and the third call
// throw.
struct Seen {
    Thrown what = Thrown::kRuntimeError;
    std::vector<int> calls;
};

void Throw(Thrown what) {
    switch (what) {
        case Thrown::kRuntimeError:
            throw std::runtime_error("the handler failed");
        case Thrown::kInt:
            throw 7;
        case Thrown::kBadAlloc:
            throw std::bad_alloc();
    }
}

void SESSIONLINK_CALL OnPacket(void* userData, const tagSharePacketData* packet) {
    auto* seen = static_cast<Seen*>(userData);
    const int msgType = packet->msgType;  // the record is packed: copied, not bound
    seen->calls.push_back(msgType);
    if (seen->calls.size() % 2 == 1 && seen->calls.size() < 4) Throw(seen->what);
}

// The gone managers are named "<prefix>-<n>".
void SESSIONLINK_CALL OnNotice(void* userData, const char* gone) {
    auto* seen = static_cast<Seen*>(userData);
    const std::string name(gone);
    seen->calls.push_back(std::stoi(name.substr(name.rfind('-') + 1)));
    if (seen->calls.size() % 2 == 1 && seen->calls.size() < 4) Throw(seen->what);
}

SessionManagerStats Stats(void* manager) {
    SessionManagerStats s{};
    s.size = sizeof s;
    SessionManagerGetStats(manager, &s);
    return s;
}

struct Case {
    const char* label;
    Thrown what;
    bool notices;  // the send-failure handler throws, else the packet handler
    int code;      // what SessionManagerDispatch leaves as the last error
};

const Case kCases[] = {
    {"packet handler, std::runtime_error", Thrown::kRuntimeError, false, SESSIONLINK_E_SYSTEM},
    {"packet handler, an int", Thrown::kInt, false, SESSIONLINK_E_SYSTEM},
    {"packet handler, std::bad_alloc", Thrown::kBadAlloc, false, SESSIONLINK_E_RESOURCES},
    {"send-failure handler, std::runtime_error", Thrown::kRuntimeError, true, SESSIONLINK_E_SYSTEM},
};

// Each case: three packets (or notices) wait when the owner dispatches and
// the first one's handler throws; the next dispatch hands over the second,
// and the third throws; then a fourth arrives for the program's poll loop.
TEST(ThrowingHandler, TheManagerGoesOnAsBeforeTheCall) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.label);
        const std::string name = UniqueName("thrown_at");
        const std::string gonePrefix = UniqueName("never_ran");
        void* receiver = SessionManagerCreate();
        ASSERT_NE(receiver, nullptr);
        ASSERT_TRUE(SessionManagerStart(receiver, name.c_str()));
        Seen seen{c.what, {}};
        void* session = SessionCreate();
        SessionSetUserData(session, &seen);
        SessionSetRecvPacketHandler(session, &OnPacket);
        SessionSetSendFailHandler(session, &OnNotice);
        ASSERT_TRUE(SessionManagerInitSession(receiver, session, "s"));

        Manager sender;
        ASSERT_TRUE(sender.Start(UniqueName("thrower_feed")));
        Endpoint& out = sender.Open("out");
        // Packets from the sender to "s", or posts from "s" itself to
        // managers that do not run (each comes back as a notice to "s").
        auto send = [&](int n) {
            if (!c.notices) return out.Post(name, "s", n);
            const std::string gone = gonePrefix + "-" + std::to_string(n);
            tagSharePacketData d{};
            d.version = 1;
            d.destManager = gone.c_str();
            d.sessionName = "s";
            return SessionPostPacket(session, &d);
        };
        auto arrived = [&] {
            const SessionManagerStats s = Stats(receiver);
            return c.notices ? s.noticesRaised : s.recordsRead;
        };
        for (int n = 1; n <= 3; ++n) ASSERT_TRUE(send(n));
        ASSERT_TRUE(PollUntil([&] { return arrived() == 3; }, kSoonMs));

        const int fd = SessionManagerGetDispatchFd(receiver);
        ASSERT_TRUE(Readable(fd, static_cast<int>(kSoonMs)));
        EXPECT_EQ(SessionManagerDispatch(receiver, 0), -1);
        EXPECT_EQ(SessionLinkGetLastError(), c.code);
        EXPECT_EQ(seen.calls, std::vector<int>({1})) << "the call ended at the throw";

        EXPECT_TRUE(Readable(fd, 1000)) << "two are still pending";
        EXPECT_EQ(SessionManagerDispatch(receiver, 0), -1) << "the third throws too";
        EXPECT_EQ(seen.calls, std::vector<int>({1, 2, 3})) << "each once, in order";

        ASSERT_TRUE(send(4));
        ASSERT_TRUE(PollUntil([&] { return arrived() == 4; }, kSoonMs));
        EXPECT_TRUE(Readable(fd, 1000)) << "a poll loop wakes for what arrives later";
        EXPECT_EQ(SessionManagerDispatch(receiver, 0), 1);
        EXPECT_EQ(seen.calls, std::vector<int>({1, 2, 3, 4}));
        if (!c.notices) EXPECT_EQ(Stats(receiver).handed, 4u) << "the one that threw was handed";

        // The sender keeps the receiver's ring open until it finds it gone:
        // ended first, so that only the receiver can hold the name.
        ASSERT_TRUE(sender.Stop() && sender.WaitForEnd());
        SessionManagerDestroy(receiver);
        void* again = SessionManagerCreate();
        EXPECT_TRUE(SessionManagerStart(again, name.c_str()))
            << "the destroyed manager still holds its name: error " << SessionLinkGetLastError();
        SessionManagerDestroy(again);
        SessionDestroy(session);
    }
}

}  // namespace
}  // namespace sessionlink::testing
