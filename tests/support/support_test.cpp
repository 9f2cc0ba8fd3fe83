// The test-support layer itself, one source on every platform: named events
// between processes, a child that ends or cannot start, the memory figure.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/clock.h"
#include "support/event.h"
#include "support/process_memory.h"
#include "support/roles.h"

namespace sessionlink::testing {
namespace {

constexpr uint32_t kChildTimeoutMs = 20000;

// args: event to set, event to wait for. Sets the first, then exits kRoleOk
// once the second is set.
TEST_ROLE(event_echo) {
    Event mine = Event::Open(args[0]);
    Event theirs = Event::Open(args[1]);
    if (!mine.Valid() || !theirs.Valid()) return kRoleSetUpFailed;
    mine.Set();
    return theirs.Wait(kChildTimeoutMs) ? kRoleOk : kRoleTimedOut;
}

TEST(Event, IsSeenAcrossProcessesBothWaysAndStaysSet) {
    Event fromChild(UniqueName("from_child"));
    Event toChild(UniqueName("to_child"));
    EXPECT_FALSE(fromChild.IsSet());
    ChildProcess child("event_echo", {fromChild.name, toChild.name});
    ASSERT_TRUE(child.Started()) << child.Output();
    ASSERT_TRUE(child.WaitForSignalOrExit(fromChild, kChildTimeoutMs)) << child.Output();
    EXPECT_TRUE(fromChild.IsSet()) << "an observed event is still set";
    EXPECT_TRUE(fromChild.Wait(0));
    toChild.Set();
    toChild.Set();  // set twice is set once
    EXPECT_TRUE(toChild.IsSet());
    EXPECT_EQ(child.Wait(kChildTimeoutMs), 0u) << child.Output();
}

// Observers take a count and give it back: several at once must all find a
// set event set, whichever moment they look.
TEST(Event, ObserversLookingTogetherAllFindItSet) {
    Event e(UniqueName("observed"));
    e.Set();
    std::atomic<int> unset{0};
    std::vector<std::thread> observers;
    for (int t = 0; t < 4; ++t)
        observers.emplace_back([&] {
            Event mine = Event::Open(e.name);
            for (int i = 0; i < 5000; ++i)
                if (!mine.IsSet()) ++unset;
        });
    for (auto& o : observers) o.join();
    EXPECT_EQ(unset, 0);
}

TEST(Event, ANameNobodyMadeOpensNothing) {
    Event missing = Event::Open(UniqueName("nobody"));
    EXPECT_FALSE(missing.Valid());
    missing.Set();
    EXPECT_FALSE(missing.Wait(10));
}

// args: exit code. Ends at once, setting nothing.
TEST_ROLE(exit_with) {
    return std::stoi(args[0]);
}

// The wait for a signal ends with the child, long before its time-out.
TEST(ChildProcess, WaitForSignalGivesUpWhenTheChildEnds) {
    Event never(UniqueName("never"));
    ChildProcess child("exit_with", {"3"});
    ASSERT_TRUE(child.Started()) << child.Output();
    const uint64_t start = SteadyMs();
    EXPECT_FALSE(child.WaitForSignalOrExit(never, 8 * kChildTimeoutMs));
    EXPECT_LT(SteadyMs() - start, 4 * kChildTimeoutMs) << "waited for the time-out instead";
    EXPECT_EQ(child.Wait(0), 3u) << child.Output();
}

TEST(ChildProcess, AProgramThatCannotStartSaysWhyAndIsNeverWaitedFor) {
    Event never(UniqueName("never"));
    ChildProcess child("no-such-program-" + UniqueName("x"), "exit_with", {"0"});
    EXPECT_FALSE(child.Started());
    EXPECT_NE(child.Output().find("not started"), std::string::npos) << child.Output();
    EXPECT_EQ(child.Wait(kChildTimeoutMs), ChildProcess::kNoExit);
    EXPECT_FALSE(child.WaitForSignalOrExit(never, 8 * kChildTimeoutMs));
}

// Keeps the compiler from dropping a block nobody reads.
void Escape(void* p) {
    asm volatile("" : : "r"(p) : "memory");
}

TEST(ProcessMemory, FollowsWhatTheProcessAllocatesAndFrees) {
    constexpr size_t kBlock = 64 * 1024 * 1024;
    const size_t before = PrivateMemoryBytes();
    ASSERT_GT(before, 0u) << "no memory figure from the system";
    auto block = std::make_unique<unsigned char[]>(kBlock);
    std::memset(block.get(), 1, kBlock);
    Escape(block.get());
    const size_t during = PrivateMemoryBytes();
    EXPECT_GE(during, before + kBlock / 2);
    block.reset();
    EXPECT_LT(PrivateMemoryBytes(), during - kBlock / 2);
}

}  // namespace
}  // namespace sessionlink::testing
