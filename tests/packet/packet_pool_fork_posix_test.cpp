// The pool across fork(): a child runs none of its parent's managers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "packet/recycling/packet_pool.h"
#include "packet/recycling/packet_returns.h"
#include "packet/share_packet.h"

namespace sessionlink {
namespace {

// Makes n packets (from the pool while it has some) and releases them
// together, so that a pool with a user keeps them.
void CycleThrough(size_t n) {
    std::vector<PacketPtr> held;
    for (size_t i = 0; i < n; ++i) held.push_back(SharePacket::Make());
    PacketReturns returns;
    for (PacketPtr& p : held) returns.Add(p);
}

// The child's pool has no user, and so keeps nothing and takes nothing
// back, until a manager of its own starts; the parent's is as it was.
TEST(PacketPool, AForkedChildStartsWithNoUserAndNothingKept) {
    PacketPool::AddUser();
    CycleThrough(8);
    ASSERT_EQ(PacketPool::Kept(), 8u);
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int wrong = 0;
        if (PacketPool::Kept() != 0) wrong |= 1;
        CycleThrough(3);
        if (PacketPool::Kept() != 0) wrong |= 2;
        PacketPool::AddUser();
        CycleThrough(3);
        if (PacketPool::Kept() != 3) wrong |= 4;
        PacketPool::RemoveUser();
        if (PacketPool::Kept() != 0) wrong |= 8;
        _exit(wrong);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            FAIL() << "the child hung";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "bits: 1 kept the parent's packets, 2 kept packets with no user, 4 a user of its own "
           "got none kept, 8 its last user left some";
    EXPECT_EQ(PacketPool::Kept(), 8u) << "the parent's pool changed";
    PacketPool::RemoveUser();
    EXPECT_EQ(PacketPool::Kept(), 0u);
}

}  // namespace
}  // namespace sessionlink
