// The adaptive spin of a thread whose processors are few, on the processors
// the kernel really gives it: a thread pinned with sched_setaffinity, and a
// busy thread pinned beside a spinner to take its processor.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "manager/manager_test_util.h"
#include "manager/spin_budget.h"
#include "platform/usable_processors.h"
#include "support/clock.h"

using sessionlink::SpinBudget;
using sessionlink::testing::NowMs;

namespace {

constexpr uint64_t kUs = 1000;

// The processors the calling thread may run on, in order.
std::vector<int> AllowedProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    return cpus;
}

bool PinTo(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

// The adaptive mode, every wake 40 us, neither the machine-wide load nor
// descheduled spins followed (the tests here choose the processors' load);
// all put back at the end.
class ConfinedSpin : public ::testing::Test {
  protected:
    void SetUp() override {
        before = SessionLinkSetSpinBudget(-1);
        followed = SpinBudget::FollowMachineLoad(false);
        preemptions = SpinBudget::FollowPreemptions(false);
        for (uint64_t i = 0; i < 15; ++i) {
            const uint64_t slept = 5'000'000'000 + i * 1000 * kUs;
            SpinBudget::NoteWake(slept + 100 * kUs, slept, slept + 140 * kUs);
        }
        allowed = AllowedProcessors();
    }
    void TearDown() override {
        PinTo(allowed);
        SpinBudget::FollowPreemptions(preemptions);
        SpinBudget::FollowMachineLoad(followed);
        SessionLinkSetSpinBudget(before);
    }

    // Whether one adaptive wait that never sees work spun (40 us) or slept
    // at once, asked on a thread pinned to `cpus`.
    static bool SpinsOn(const std::vector<int>& cpus) {
        bool spun = false;
        std::thread waiter([&] {
            if (!PinTo(cpus)) return;
            // The look at the processors is made by the first waiter after
            // this (see FollowMachineLoad), here this one.
            SpinBudget::FollowMachineLoad(false);
            SpinBudget b;
            // That look's system calls take time of their own: the wait
            // timed is the next one.
            b.Spin([] { return false; });
            const uint64_t start = SpinBudget::NowNs();
            b.Spin([] { return false; });
            spun = SpinBudget::NowNs() - start >= 20 * kUs;
        });
        waiter.join();
        return spun;
    }

    int before = -1;
    bool followed = true;
    bool preemptions = true;
    std::vector<int> allowed;
};

}  // namespace

// A thread confined to one processor never spins adaptively: the peer it
// waits for needs that processor. Two or more processors leave room for one
// spinner. The count is the affinity mask's, or less under a CPU quota.
TEST_F(ConfinedSpin, AThreadWithOneUsableProcessorNeverSpins) {
    ASSERT_FALSE(allowed.empty());
    EXPECT_FALSE(SpinsOn({allowed[0]})) << "spun while confined to processor " << allowed[0];
    if (allowed.size() < 2 || sessionlink::platform::UsableProcessors() < 2)
        GTEST_SKIP() << "fewer than two usable processors here";
    EXPECT_TRUE(SpinsOn({allowed[0], allowed[1]})) << "did not spin on two processors";
}

// The real read: what the kernel says of the calling thread's mask, capped by
// its cgroup's quota.
TEST_F(ConfinedSpin, TheUsableProcessorsFollowTheAffinityMask) {
    using sessionlink::platform::UsableProcessors;
    ASSERT_FALSE(allowed.empty());
    const unsigned all = UsableProcessors();
    EXPECT_GE(all, 1u);
    EXPECT_LE(all, allowed.size());
    for (size_t n : {size_t{1}, size_t{2}}) {
        if (n > allowed.size()) break;
        SCOPED_TRACE("pinned to " + std::to_string(n));
        ASSERT_TRUE(PinTo(std::vector<int>(allowed.begin(), allowed.begin() + n)));
        EXPECT_EQ(UsableProcessors(), std::min<unsigned>(static_cast<unsigned>(n), all));
        ASSERT_TRUE(PinTo(allowed));
    }
}

// A spinner that another thread pushed off its processor (the peer it waits
// for, or any thread with work) did not pay, even when its work came: the
// spinning thread competes for the processor. Then nothing in the process
// spins for a while; once the processor is free again, spinning comes back.
// A busy thread pinned to the spinner's processor plays the competitor.
TEST_F(ConfinedSpin, ASpinPushedOffItsProcessorHoldsSpinningOff) {
    ASSERT_FALSE(allowed.empty());
    const unsigned assumed = SpinBudget::AssumeUsableProcessors(64);
    SpinBudget::FollowPreemptions(true);
    const std::vector<int> one{allowed[0]};
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        PinTo(one);
        while (!stop.load(std::memory_order_relaxed)) {
        }
    });
    // Spins of 40 us on the contended processor: within 5 s one is pushed
    // off, and then a wait sleeps at once.
    bool sleptAtOnce = false;
    std::thread waiter([&] {
        if (!PinTo(one)) return;
        SpinBudget b;
        const uint64_t end = NowMs() + 5000;
        while (!sleptAtOnce && NowMs() < end) {
            const uint64_t start = SpinBudget::NowNs();
            b.Spin([] { return false; });
            sleptAtOnce = SpinBudget::NowNs() - start < 20 * kUs;
            // Told that work came while it spun: the waiter's own record of
            // misses never makes it sleep at once here.
            b.NoteArrival(start, true);
        }
    });
    waiter.join();
    stop = true;
    busy.join();
    EXPECT_TRUE(sleptAtOnce) << "the waiter kept spinning on a processor another thread needed";
    // Free again: spinning comes back once the hold ends (10 s at most).
    bool spun = false;
    const uint64_t end = NowMs() + 10000;
    SpinBudget b;
    while (!spun && NowMs() < end) {
        const uint64_t start = SpinBudget::NowNs();
        b.Spin([] { return false; });
        spun = SpinBudget::NowNs() - start >= 20 * kUs;
        b.NoteArrival(start, true);
        if (!spun) sessionlink::testing::SleepMs(20);
    }
    EXPECT_TRUE(spun) << "spinning never came back on a free processor";
    SpinBudget::AssumeUsableProcessors(assumed);
}

namespace {

// A cgroup file system tree in a temporary folder: files by path, removed
// at the end.
class CgroupTree {
  public:
    CgroupTree() {
        char pattern[] = "/tmp/sessionlink-cgroups-XXXXXX";
        const char* made = mkdtemp(pattern);
        root = made == nullptr ? std::string() : made;
    }
    ~CgroupTree() {
        if (!root.empty()) std::filesystem::remove_all(root);
    }
    CgroupTree(const CgroupTree&) = delete;
    CgroupTree& operator=(const CgroupTree&) = delete;

    void Write(const std::string& path, const std::string& text) const {
        const std::filesystem::path file = root + path;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }

    std::string root;
};

}  // namespace

// The quota read where the kernel puts it: v2 alone or beside v1 under
// unified/, v1's cfs quota, a limit on an ancestor, and a container whose
// own cgroup is the mount's root (its path names cgroups outside it).
TEST(UsableProcessorsRead, TheSmallestQuotaOfTheCgroupAndItsAncestorsCounts) {
    struct File {
        const char* path;
        const char* text;
    };
    struct Case {
        const char* what;
        const char* procSelfCgroup;
        std::vector<File> files;
        unsigned quota;
    };
    const Case cases[] = {
        {"v2, the leaf limited",
         "0::/app/worker\n",
         {{"/cgroup.controllers", "cpu\n"},
          {"/app/cpu.max", "max 100000\n"},
          {"/app/worker/cpu.max", "200000 100000\n"}},
         2},
        {"v2, an ancestor limited below the leaf",
         "0::/app/worker\n",
         {{"/cgroup.controllers", "cpu\n"},
          {"/app/cpu.max", "100000 100000\n"},
          {"/app/worker/cpu.max", "400000 100000\n"}},
         1},
        {"v2, no limit anywhere",
         "0::/app\n",
         {{"/cgroup.controllers", "cpu\n"}, {"/app/cpu.max", "max 100000\n"}},
         0},
        {"v2 under unified/ beside v1",
         "1:cpu:/\n0::/job\n",
         {{"/unified/cgroup.controllers", "cpu\n"}, {"/unified/job/cpu.max", "300000 100000\n"}},
         3},
        {"v1 cpu,cpuacct",
         "4:cpu,cpuacct:/batch\n0::/\n",
         {{"/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
          {"/cpu,cpuacct/cpu.cfs_period_us", "100000\n"},
          {"/cpu,cpuacct/batch/cpu.cfs_quota_us", "200000\n"},
          {"/cpu,cpuacct/batch/cpu.cfs_period_us", "100000\n"}},
         2},
        {"v1 in a container: its path is not under the mount",
         "4:cpu:/docker/0123abcd\n",
         {{"/cpu/cpu.cfs_quota_us", "150000\n"}, {"/cpu/cpu.cfs_period_us", "100000\n"}},
         1},
        {"nothing mounted", "0::/app\n", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CgroupTree tree;
        ASSERT_FALSE(tree.root.empty());
        for (const File& f : c.files) tree.Write(f.path, f.text);
        EXPECT_EQ(sessionlink::platform::QuotaProcessorsIn(c.procSelfCgroup, tree.root), c.quota);
    }
}
