// Natively only: the descriptor a poll loop watches for pending dispatch (an
// eventfd the manager owns), readable exactly while a wake-up is pending,
// also for what arrived while a dispatch ran (the workers post no wake-up
// to an owner inside Dispatch).
#include <gtest/gtest.h>
#include <poll.h>

#include "manager/manager_test_util.h"
#include "session/session.h"

using Internals = sessionlink::testing::ManagerInternals;
using sessionlink::SessionManager;
using sessionlink::testing::UniqueName;

namespace {

bool Readable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN) != 0;
}

// A session whose first notice queues another, as a worker would while the
// owner thread runs the handler.
struct QueuesOneMore {
    SessionManager* m = nullptr;
    int notices = 0;
};

void SESSIONLINK_CALL OnNotice(void* userData, const char*) {
    auto* q = static_cast<QueuesOneMore*>(userData);
    if (q->notices++ == 0) Internals::QueueSendFailNotice(*q->m, "s", "second");
}

}  // namespace

// The second notice is queued while Dispatch runs the first one's handler:
// no wake-up is posted then, so Dispatch must leave one for it as it returns,
// or a poll loop would sleep with a packet pending.
TEST(DispatchFd, WhatArrivedDuringADispatchLeavesTheDescriptorReadable) {
    SessionManager m;
    ASSERT_TRUE(m.Start(UniqueName("fd_during").c_str()));
    QueuesOneMore q{&m};
    auto* session = new sessionlink::Session;
    session->SetUserData(&q);
    session->SetSendFailHandler(&OnNotice);
    ASSERT_TRUE(m.InitSession(session, "s"));
    Internals::QueueSendFailNotice(m, "s", "first");
    ASSERT_TRUE(Readable(m.DispatchFd(), 1000));
    EXPECT_EQ(m.Dispatch(0), 1);
    EXPECT_TRUE(Readable(m.DispatchFd(), 0)) << "the second notice left no wake-up";
    EXPECT_EQ(m.Dispatch(0), 1);
    EXPECT_EQ(q.notices, 2);
    EXPECT_FALSE(Readable(m.DispatchFd(), 0));
    ASSERT_TRUE(m.Stop());
    m.WaitForEnd();
    session->Release();
}

TEST(DispatchFd, ReadableWhileDispatchIsPendingAndStableForTheManagersLife) {
    SessionManager m;
    const int fd = m.DispatchFd();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(m.Start(UniqueName("fd").c_str()));
    EXPECT_EQ(m.DispatchFd(), fd);
    EXPECT_FALSE(Readable(fd, 0)) << "nothing pending";

    Internals::QueueSendFailNotice(m, "nobody", "gone");
    EXPECT_TRUE(Readable(fd, 1000)) << "a notice waits for the owner thread";
    EXPECT_TRUE(Readable(fd, 0)) << "polling does not take it";
    EXPECT_EQ(m.Dispatch(0), 1);
    EXPECT_FALSE(Readable(fd, 0)) << "dispatch took the wake-up";

    ASSERT_TRUE(m.Stop());
    m.WaitForEnd();
    EXPECT_EQ(m.DispatchFd(), fd) << "the same descriptor until the manager goes";
}
