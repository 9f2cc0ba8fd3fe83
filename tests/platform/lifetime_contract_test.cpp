// Named objects across processes: one namespace for all kinds, lifetime by
// holders, processes killed at every step, racing creators, and the
// liveness probe.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "contract_support.h"
#include "support/roles.h"

using namespace sessionlink::platform;
using sessionlink::testing::ChildProcess;
using sessionlink::testing::kChildTimeoutMs;
using sessionlink::testing::MakeSignal;
using sessionlink::testing::SignalParent;
using sessionlink::testing::SleepUntilKilled;
using sessionlink::testing::UniqueName;
using sessionlink::testing::WaitForChild;

namespace {

// Makes (create true) or opens an object of `kind`; the handle is kept in
// whichever holder matches.
struct AnyObject {
    // A given kind fills one of the three. The handles close with the AnyObject, so the scope of
    // the variable is the time for which the name is held.
    Section section;
    Mutex mutex;
    Semaphore semaphore;

    // The status is passed on as it came, so that a test can compare refusals across kinds. A
    // created section has 100 bytes, a created semaphore starts at 1 of at most 5.
    Status Make(ObjectKind kind, const char* name, bool create) {
        switch (kind) {
            case ObjectKind::kSection:
                return create ? Section::Create(name, 100, section) : Section::Open(name, section);
            case ObjectKind::kMutex:
                return create ? Mutex::Create(name, mutex) : Mutex::Open(name, mutex);
            case ObjectKind::kSemaphore:
                return create ? Semaphore::Create(name, 1, 5, semaphore)
                              : Semaphore::Open(name, semaphore);
        }
        // Reached for a value that is none of the three kinds.
        return Status::kFailed;
    }
};

const ObjectKind kKinds[] = {ObjectKind::kSection, ObjectKind::kMutex, ObjectKind::kSemaphore};

// The name is free: nothing opens under it, and a create makes it anew.
void ExpectFreeAndFresh(const std::string& name) {
    // All three kinds are tried because they share one namespace: a leftover of another kind would
    // answer kWrongKind here instead of kNotFound.
    Section s;
    Mutex m;
    Semaphore e;
    EXPECT_EQ(Section::Open(name.c_str(), s), Status::kNotFound) << name;
    EXPECT_EQ(Mutex::Open(name.c_str(), m), Status::kNotFound) << name;
    EXPECT_EQ(Semaphore::Open(name.c_str(), e), Status::kNotFound) << name;
    EXPECT_FALSE(IsHeldByLiveProcess(ObjectKind::kSection, name.c_str())) << name;
    // A leftover section would answer kAlreadyExists. A failed assertion leaves this helper but
    // not the test that called it.
    ASSERT_EQ(Section::Create(name.c_str(), 100, s), Status::kOk) << name;
    SectionView v;
    ASSERT_EQ(s.Map(v), Status::kOk);
    // The children write to byte 0 of their sections, so a zero tells new memory from old. The
    // section and view made here close on return, which leaves the name free again for the caller.
    EXPECT_EQ(v.Data()[0], 0) << "fresh bytes, not the dead section's";
}

}  // namespace

TEST(NamespaceContract, KindsClashOnOneName) {
    for (ObjectKind holder : kKinds) {
        // Three holders with two other kinds each make six pairs, each under a new name so that no
        // pair can disturb the next.
        for (ObjectKind other : kKinds) {
            if (holder == other) continue;
            std::string name = UniqueName("clash");
            AnyObject first, second;
            ASSERT_EQ(first.Make(holder, name.c_str(), true), Status::kOk);
            // A clash of kinds is told apart from kAlreadyExists, which a create reports over an
            // object of its own kind.
            EXPECT_EQ(second.Make(other, name.c_str(), true), Status::kWrongKind)
                << "create " << other << " over " << holder;
            EXPECT_EQ(second.Make(other, name.c_str(), false), Status::kWrongKind)
                << "open " << other << " over " << holder;
            EXPECT_TRUE(IsHeldByLiveProcess(holder, name.c_str()));
            // The probe looks for a kind as well as a name: the name is taken, but not by an
            // object of this kind.
            EXPECT_FALSE(IsHeldByLiveProcess(other, name.c_str()));
            AnyObject third;
            EXPECT_EQ(third.Make(holder, name.c_str(), false), Status::kOk) << "left intact";
        }
    }
}

TEST(NamespaceContract, AnyByteButNulIsANameAndNamesStayApart) {
    const std::string base = UniqueName("names");
    // These are names that a backend could confuse if it turned them into file names carelessly.
    // For instance "/x" and "%2Fx" would fall together if the slash were escaped but the percent
    // sign were not.
    const std::vector<std::string> names = {
        base + "/x",       base + "%2Fx", base + "/../x", base + ".",  base + "..", base + " x",
        base + ":*?\"<>|", base + "%",    base + "~",     base + "_x", base + "-x", base + "X",
    };
    // All the mutexes stay held until the test ends, so two names that were folded into one would
    // show up as kAlreadyExists at the second create.
    std::vector<std::unique_ptr<Mutex>> held;
    for (const std::string& n : names) {
        held.push_back(std::make_unique<Mutex>());
        EXPECT_EQ(Mutex::Create(n.c_str(), *held.back()), Status::kOk) << n;
    }
    for (const std::string& n : names) {
        Mutex again;
        EXPECT_EQ(Mutex::Open(n.c_str(), again), Status::kOk) << n;
        EXPECT_TRUE(IsHeldByLiveProcess(ObjectKind::kMutex, n.c_str())) << n;
    }
    Mutex none;
    EXPECT_EQ(Mutex::Open((base + "/y").c_str(), none), Status::kNotFound);
}

TEST(NamespaceContract, NamesUpToTheLimitAndNoLonger) {
    std::string prefix = UniqueName("long");
    // Pads the prefix to exactly kMaxNameLength bytes. The prefix must leave room for at least one
    // byte of padding, which the loop below overwrites.
    std::string longest = prefix + std::string(kMaxNameLength - prefix.size(), 'n');
    std::string tooLong = longest + "n";
    for (ObjectKind kind : kKinds) {
        AnyObject a, b;
        std::string name = longest;
        // Replaces the first byte of padding by a letter for the kind, which keeps the three names
        // apart without changing their length.
        name[prefix.size()] = static_cast<char>('a' + static_cast<int>(kind));
        EXPECT_EQ(a.Make(kind, name.c_str(), true), Status::kOk) << kind;
        EXPECT_EQ(b.Make(kind, name.c_str(), false), Status::kOk) << kind;
        EXPECT_EQ(a.Make(kind, tooLong.c_str(), true), Status::kInvalidName) << kind;
        EXPECT_EQ(b.Make(kind, tooLong.c_str(), false), Status::kInvalidName) << kind;
        // For a name over the limit the probe answers false, where create and open report
        // kInvalidName.
        EXPECT_FALSE(IsHeldByLiveProcess(kind, tooLong.c_str()));
    }
}

TEST_ROLE(hold_at_step) {
    // args: signal name, step, object name, [extra threads]. Reaches the
    // step, says so, and waits to be killed there.
    const std::string step = args[1];
    const char* name = args[2].c_str();
    // Without a fourth argument there are no extra threads, and the process is left with the one
    // that runs the role.
    std::vector<Thread> idle(args.size() > 3 ? std::stoul(args[3]) : 0);
    // The threads are started before the object is made, so they already exist when the parent
    // learns of the step and kills the process.
    for (Thread& t : idle) {
        if (Thread::Start([](void*) { return static_cast<uint32_t>(SleepUntilKilled()); }, nullptr,
                          t) != Status::kOk) {
            return 13;
        }
    }
    Section section;
    SectionView view;
    Mutex mutex;
    Semaphore semaphore;
    // The exit codes tell which step failed: 10 the create, 11 the lock or the map, 12 the signal,
    // 13 the start of a thread.
    if (step == "mutex_locked") {
        if (Mutex::Create(name, mutex) != Status::kOk) return 10;
        if (mutex.Lock(0) != WaitResult::kSignalled) return 11;
    } else if (step == "semaphore") {
        if (Semaphore::Create(name, 3, 5, semaphore) != Status::kOk) return 10;
    } else {
        // Serves the three section steps: section_created stops after the create, section_mapped
        // also maps and writes, and view_only then closes the handle. A misspelt step would land
        // here too and act like section_mapped.
        if (Section::Create(name, 100, section) != Status::kOk) return 10;
        if (step != "section_created") {
            if (section.Map(view) != Status::kOk) return 11;
            // Four bytes without a terminating zero. A survivor is recognised by them, and a fresh
            // section by their absence.
            std::memcpy(view.Data(), "dead", 4);
        }
        // Leaves the mapping as the one thing the child still has of the section, which must not
        // keep the name.
        if (step == "view_only") section.Close();
    }
    // The signal comes last, so that the parent's kill finds the step complete. The holders are
    // locals of this role and stay held through the sleep.
    if (!SignalParent(args[0])) return 12;
    return SleepUntilKilled();
}

TEST(LifetimeContract, AnObjectWhoseLastHolderIsKilledIsGoneAndItsNameFree) {
    struct Step {
        const char* step;
        ObjectKind kind;
        bool named;   // whether the name is held when the child is killed
        int threads;  // extra threads the child runs
    };
    // A killed process of many threads can have its memory torn down after
    // it has been reaped (Linux does so for processes under
    // ThreadSanitizer's runtime): what it mapped must not keep the object
    // alive meanwhile.
    const Step steps[] = {
        {"section_created", ObjectKind::kSection, true, 0},
        {"section_mapped", ObjectKind::kSection, true, 0},
        {"view_only", ObjectKind::kSection, false, 0},  // a view does not hold the name
        {"mutex_locked", ObjectKind::kMutex, true, 0},
        {"semaphore", ObjectKind::kSemaphore, true, 0},
        {"section_mapped", ObjectKind::kSection, true, 8},
        {"mutex_locked", ObjectKind::kMutex, true, 8},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.step) + " with " + std::to_string(s.threads) + " threads");
        std::string name = UniqueName("killed"), signalName = UniqueName("signal");
        Semaphore signal = MakeSignal(signalName);
        ChildProcess child("hold_at_step", {signalName, s.step, name, std::to_string(s.threads)});
        ASSERT_TRUE(WaitForChild(signal, child)) << child.Output();
        // Looks before the kill, since a name that the child had never held would pass the check
        // after it just as well.
        EXPECT_EQ(IsHeldByLiveProcess(s.kind, name.c_str()), s.named);
        // The check follows without a wait or a retry, so the name has to be free by the time Kill
        // returns.
        child.Kill();
        ExpectFreeAndFresh(name);
    }
}

TEST(LifetimeContract, AnObjectOutlivesAKilledHolderWhileAnotherHoldsIt) {
    std::string name = UniqueName("shared"), signalName = UniqueName("signal");
    Semaphore signal = MakeSignal(signalName);
    ChildProcess child("hold_at_step", {signalName, "section_mapped", name});
    ASSERT_TRUE(WaitForChild(signal, child)) << child.Output();
    Section mine;
    // Opened while the child still lives, so that the object has a second holder at the moment of
    // the kill.
    ASSERT_EQ(Section::Open(name.c_str(), mine), Status::kOk);
    child.Kill();
    Section again;
    // Opened by name once more instead of mapping the handle in hand, which shows that the name
    // outlived the child along with the bytes.
    ASSERT_EQ(Section::Open(name.c_str(), again), Status::kOk) << "still held by this process";
    SectionView v;
    ASSERT_EQ(again.Map(v), Status::kOk);
    EXPECT_EQ(std::memcmp(v.Data(), "dead", 4), 0) << "the same object";
}

TEST_ROLE(create_forever) {
    // args: signal name, object name. Makes, maps and lets go of a section
    // (and a mutex) of that name again and again until killed, so that the
    // kill lands anywhere inside a create or a close.
    bool signalled = false;
    for (;;) {
        Section s;
        SectionView v;
        Mutex m;
        // All three holders are scoped to one pass, so each pass holds a full create and a full
        // close for the kill to land in. The 1 written here marks the bytes as old for the
        // parent's check.
        if (Section::Create(args[1].c_str(), 100, s) == Status::kOk && s.Map(v) == Status::kOk) {
            v.Data()[0] = 1;
        }
        Mutex::Create((args[1] + "_m").c_str(), m);
        // Signals after a first pass through both creates, and tries again on the next pass if the
        // signal was refused.
        if (!signalled) signalled = SignalParent(args[0]);
    }
}

TEST(LifetimeContract, AProcessKilledInsideCreateOrCloseLeavesNothingBehind) {
    std::string name = UniqueName("midcreate");
    // The delays shift the point at which the kill lands. The object's name stays the same for all
    // rounds, so the next child also has to cope with whatever a round left.
    for (uint32_t delayMs : {0u, 1u, 3u, 7u, 13u}) {
        std::string signalName = UniqueName("signal");
        Semaphore signal = MakeSignal(signalName);
        ChildProcess child("create_forever", {signalName, name});
        ASSERT_TRUE(WaitForChild(signal, child)) << child.Output();
        Thread::Sleep(delayMs);
        child.Kill();
        ExpectFreeAndFresh(name);
        // The kill may land in the work on either object, so the mutex's name is checked as well
        // as the section's.
        Mutex m;
        EXPECT_EQ(Mutex::Open((name + "_m").c_str(), m), Status::kNotFound);
        // ExpectFreeAndFresh made the name again and let it go.
        Section s;
        ASSERT_EQ(Section::Open(name.c_str(), s), Status::kNotFound) << "closed by its holder";
    }
}

TEST_ROLE(race_create) {
    // args: go name, done name, finish name, object name. Exit code: 0 made
    // it, 1 found it made, 2 anything else.
    Semaphore go, done, finish;
    // The codes 3 and 4 count neither as made nor as found, so a racer that failed to take part
    // spoils the totals in the parent.
    if (Semaphore::Open(args[0].c_str(), go) != Status::kOk ||
        Semaphore::Open(args[1].c_str(), done) != Status::kOk ||
        Semaphore::Open(args[2].c_str(), finish) != Status::kOk) {
        return 3;
    }
    if (go.Wait(kChildTimeoutMs) != WaitResult::kSignalled) return 4;
    Section s;
    Status st = Section::Create(args[3].c_str(), 4096, s);
    // Released whatever the create returned, because the parent counts attempts here and not
    // successes.
    done.Release();
    // Held until every racer has tried, so that a late one cannot find the
    // name free again.
    finish.Wait(kChildTimeoutMs);
    return st == Status::kOk ? 0 : st == Status::kAlreadyExists ? 1 : 2;
}

TEST(LifetimeContract, OfProcessesRacingToCreateOneNameExactlyOneMakesIt) {
    constexpr int kRacers = 4;
    for (int round = 0; round < 3; ++round) {
        std::string go = UniqueName("go"), done = UniqueName("done"), finish = UniqueName("finish"),
                    name = UniqueName("race");
        Semaphore goS, doneS, finishS;
        // Each semaphore starts at 0 and can hold one release per racer, so the parent can give
        // all of them at once without passing the maximum.
        ASSERT_EQ(Semaphore::Create(go.c_str(), 0, kRacers, goS), Status::kOk);
        ASSERT_EQ(Semaphore::Create(done.c_str(), 0, kRacers, doneS), Status::kOk);
        ASSERT_EQ(Semaphore::Create(finish.c_str(), 0, kRacers, finishS), Status::kOk);
        std::vector<std::unique_ptr<ChildProcess>> racers;
        for (int i = 0; i < kRacers; ++i) {
            racers.push_back(std::make_unique<ChildProcess>(
                "race_create", std::vector<std::string>{go, done, finish, name}));
        }
        // A racer that is not waiting yet misses nothing, as the semaphore keeps its release until
        // it comes.
        for (int i = 0; i < kRacers; ++i) goS.Release();
        for (int i = 0; i < kRacers; ++i) {
            // One wait per racer: after the fourth, all have tried the create, and not before that
            // may the winner be told to let go.
            ASSERT_EQ(doneS.Wait(kChildTimeoutMs), WaitResult::kSignalled) << i;
        }
        for (int i = 0; i < kRacers; ++i) finishS.Release();
        int made = 0, found = 0;
        for (auto& r : racers) {
            // Waiting for each exit also makes sure that the racers are gone before the name is
            // checked below.
            uint32_t code = r->Wait(kChildTimeoutMs);
            // Each comparison adds 0 or 1. With four racers the round passes with 1 made and 3
            // found, and any other exit code leaves the sum short.
            made += code == 0;
            found += code == 1;
        }
        EXPECT_EQ(made, 1) << "round " << round;
        EXPECT_EQ(found, kRacers - 1) << "round " << round;
        Section s;
        EXPECT_EQ(Section::Open(name.c_str(), s), Status::kNotFound) << "all let go";
    }
}

TEST(ProbeContract, TellsALiveObjectFromAGoneOneAndHoldsNothing) {
    std::string name = UniqueName("probe");
    EXPECT_FALSE(IsHeldByLiveProcess(ObjectKind::kMutex, name.c_str()));
    EXPECT_FALSE(IsHeldByLiveProcess(ObjectKind::kMutex, nullptr));
    EXPECT_FALSE(IsHeldByLiveProcess(ObjectKind::kMutex, ""));
    {
        Mutex m;
        ASSERT_EQ(Mutex::Create(name.c_str(), m), Status::kOk);
        // Probes repeatedly, so that a handle left open by one of the probes would keep the name
        // and fail the checks after the block.
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(IsHeldByLiveProcess(ObjectKind::kMutex, name.c_str()));
        EXPECT_FALSE(IsHeldByLiveProcess(ObjectKind::kSemaphore, name.c_str()));
    }
    EXPECT_FALSE(IsHeldByLiveProcess(ObjectKind::kMutex, name.c_str()))
        << "the probe kept nothing alive";
    Mutex m;
    EXPECT_EQ(Mutex::Open(name.c_str(), m), Status::kNotFound);
}

TEST(ProbeContract, FollowsANameThroughDeathAndRebirthInOtherProcesses) {
    std::string name = UniqueName("probe");
    // The second child creates the mutex under the same name and gives up with code 10 if it
    // already exists, so reaching its signal proves that the first life was over.
    for (int life = 0; life < 2; ++life) {
        std::string signalName = UniqueName("signal");
        Semaphore signal = MakeSignal(signalName);
        ChildProcess child("hold_at_step", {signalName, "mutex_locked", name});
        ASSERT_TRUE(WaitForChild(signal, child)) << child.Output();
        EXPECT_TRUE(IsHeldByLiveProcess(ObjectKind::kMutex, name.c_str())) << life;
        // Asked twice, because a probe must not change what the next one sees.
        EXPECT_TRUE(IsHeldByLiveProcess(ObjectKind::kMutex, name.c_str())) << life;
        child.Kill();
        EXPECT_FALSE(IsHeldByLiveProcess(ObjectKind::kMutex, name.c_str())) << life;
    }
    Mutex m;
    EXPECT_EQ(Mutex::Open(name.c_str(), m), Status::kNotFound);
}

// A probe that cannot look (the system refuses it a handle or a descriptor,
// here through the fault table) says so: a live object is never reported
// gone for it, and once the system gives again the probe finds it alive.
TEST(ProbeContract, AProbeThatCannotLookSaysSoAndNeverGone) {
    for (ObjectKind kind : kKinds) {
        std::string name = UniqueName("unseen");
        AnyObject held;
        ASSERT_EQ(held.Make(kind, name.c_str(), true), Status::kOk) << kind;
        {
            // The refusal lasts as long as this scope, while the object in held lives on beyond
            // it.
            FaultScope refuse(FaultPoint::kProbe);
            EXPECT_EQ(ProbeLiveness(kind, name.c_str()), Liveness::kCannotTell) << kind;
            // The boolean form answers false both for gone and for cannot tell. A caller to whom
            // the difference matters has to use ProbeLiveness.
            EXPECT_FALSE(IsHeldByLiveProcess(kind, name.c_str())) << "not known to be alive";
        }
        EXPECT_EQ(ProbeLiveness(kind, name.c_str()), Liveness::kAlive) << kind;
    }
    // A name that was not made and a null name both count as gone, not as something the probe
    // could not see.
    EXPECT_EQ(ProbeLiveness(ObjectKind::kMutex, UniqueName("none").c_str()), Liveness::kGone);
    EXPECT_EQ(ProbeLiveness(ObjectKind::kMutex, nullptr), Liveness::kGone);
}
