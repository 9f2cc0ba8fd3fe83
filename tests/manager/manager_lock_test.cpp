// The manager's locks refuse re-entry: the thread that holds one is refused
// by TryEnter as any other thread is, and one that enters again ends the
// process (a plain lock would hang it there, holding what the lock guards).
// Only a lock made re-entrant lets its holder in again.
#include <gtest/gtest.h>

#include <thread>

#include "manager/locked.h"
#include "platform/thread_annotations.h"

using sessionlink::Locked;
using sessionlink::ManagerLock;

namespace {

// Whether the calling thread got the lock, let go of at once.
bool TryOnce(ManagerLock& lock) {
    const bool got = lock.TryEnter();
    if (got) lock.Leave();
    return got;
}

// The fault the lock ends the process for, which the thread-safety
// analysis would refuse to compile.
void EnterTwice(ManagerLock& lock) SL_NO_THREAD_SAFETY_ANALYSIS {
    Locked held(lock);
    Locked again(lock);
}

}  // namespace

TEST(ManagerLock, ItsHolderIsRefusedByTryEnterAsAnotherThreadIs) {
    ManagerLock lock;
    {
        Locked held(lock);
        EXPECT_FALSE(TryOnce(lock)) << "the holder";
        bool other = true;
        std::thread([&] { other = TryOnce(lock); }).join();
        EXPECT_FALSE(other) << "another thread";
    }
    EXPECT_TRUE(TryOnce(lock)) << "free again once left";
}

TEST(ManagerLockDeathTest, ItsHolderEnteringAgainEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            ManagerLock lock;
            EnterTwice(lock);
        },
        "entered again");
}

namespace {

// Enters twice and leaves twice: a path the analysis does not follow (it
// models no re-entry), which the kind of lock it is made for allows.
bool EnteredTwice(ManagerLock& lock) SL_NO_THREAD_SAFETY_ANALYSIS {
    lock.Enter();
    const bool again = lock.TryEnter();
    lock.Enter();
    lock.Leave();
    if (again) lock.Leave();
    lock.Leave();
    return again;
}

}  // namespace

TEST(ManagerLock, OneMadeReentrantLetsItsHolderInAgain) {
    ManagerLock lock(ManagerLock::kReentrant);
    EXPECT_TRUE(EnteredTwice(lock));
    bool other = false;
    std::thread([&] { other = TryOnce(lock); }).join();
    EXPECT_TRUE(other) << "left as often as entered";
}
