// Natively only: the descriptor a poll loop watches for pending dispatch (an
// eventfd the manager owns), readable exactly while a wake-up is pending.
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

}  // namespace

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
