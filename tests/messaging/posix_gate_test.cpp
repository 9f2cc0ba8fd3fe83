// Natively, each named object is a file whose gate byte (byte 0) is locked
// for the few calls of an open or a close. Another process of the user can
// keep that lock: take it itself, or be stopped (SIGSTOP, a debugger) in the
// middle of an open or a close. Neither may freeze anyone else: probes and
// the first-use sweep never wait for a gate, and an open or a close waits
// for one only a bounded time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "messaging/fixtures.h"
#include "support/child_process.h"
#include "support/clock.h"
#include "support/message_pump.h"
#include "support/roles.h"

namespace sessionlink::testing {
namespace {

constexpr int kPackets = 20;

// The file of a named object, for the names these tests make (letters,
// digits and '_' only, which the namespace directory keeps as they are).
std::string FileOf(const std::string& name) {
    const char* dir = std::getenv("SESSIONLINK_NAMESPACE_DIR");
    std::string path = dir != nullptr && dir[0] != '\0'
                           ? std::string(dir)
                           : "/dev/shm/sessionlink-" + std::to_string(geteuid());
    return path + "/" + name;
}

// Whether some process holds a lock on the file's byte 0.
bool GateTaken(int fd) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    return fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

bool IsStopped(uint32_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T';
}

// Stops the child (SIGSTOP) at a moment it holds the gate of `path`, trying
// again at other moments until it does; false when it never did.
bool StopHoldingTheGate(ChildProcess& child, const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool caught = false;
    for (int attempt = 0; attempt < 5000 && !caught; ++attempt) {
        kill(static_cast<pid_t>(child.Pid()), SIGSTOP);
        const uint64_t until = SteadyMs() + 2000;
        while (!IsStopped(child.Pid()) && SteadyMs() < until) usleep(100);
        caught = IsStopped(child.Pid()) && GateTaken(fd);
        if (!caught) {
            kill(static_cast<pid_t>(child.Pid()), SIGCONT);
            usleep(static_cast<useconds_t>(attempt % 7) * 100);
        }
    }
    close(fd);
    return caught;
}

// args: own manager name, event set once started, event set once it has
// received kPackets, event that ends the role.
TEST_ROLE(gated_dest) {
    Manager m;
    if (!m.Start(args[0])) return kRoleSetUpFailed;
    Endpoint& in = m.Open("in");
    in.keepPackets = false;
    int got = 0;
    Event ready = Event::Open(args[1]), gotAll = Event::Open(args[2]), quit = Event::Open(args[3]);
    if (!ready.Valid() || !gotAll.Valid() || !quit.Valid()) return kRoleSetUpFailed;
    in.onPacket = [&](const Received&) {
        if (++got == kPackets) gotAll.Set();
    };
    ready.Set();
    bool quitting = PumpUntil([&] { return quit.IsSet(); }, 8 * kSoonMs);
    std::printf("received %d\n", got);
    return quitting ? kRoleOk : kRoleTimedOut;
}

// args: object file, event set once its gate byte is locked. Keeps the lock
// until killed.
TEST_ROLE(gate_squatter) {
    Event held = Event::Open(args[1]);
    int fd = open(args[0].c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 || !held.Valid()) return kRoleSetUpFailed;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    if (fcntl(fd, F_OFD_SETLKW, &fl) != 0) return kRoleStepFailed;
    held.Set();
    SleepMs(8 * kSoonMs);
    return kRoleOk;
}

// args: a section's name. Connects to it and lets go, over and over.
TEST_ROLE(connect_forever) {
    for (;;) {
        void* region = ShareMemoryCreate();
        ShareMemoryConnect(region, args[0].c_str());
        ShareMemoryDestroy(region);
    }
}

// args: destination, event that tells all was received ("-": do not wait).
// Posts kPackets to the destination, then stops and waits for its manager.
// Exit 0 when no send-failure notice came (the destination lives) and
// WaitForEnd returned in time.
TEST_ROLE(post_then_stop) {
    Manager m;
    if (!m.Start(UniqueName("gsender"))) return kRoleSetUpFailed;
    Endpoint& out = m.Open("out");
    for (int i = 0; i < kPackets; ++i) {
        if (!out.Post(args[0], "in", i)) return kRoleStepFailed;
    }
    if (args[1] != "-") {
        Event gotAll = Event::Open(args[1]);
        if (!gotAll.Valid()) return kRoleSetUpFailed;
        if (!PumpUntil([&] { return gotAll.IsSet(); }, kSoonMs)) return kRoleTimedOut;
    } else {
        PumpFor(200);
    }
    if (!m.Stop()) return kRoleStepFailed;
    if (!m.WaitForEnd(kSoonMs)) return kRoleTimedOut;
    PumpFor(0);
    if (!out.failures.empty()) {
        std::printf("told that %s is gone\n", out.failures[0].name.c_str());
        return kRoleUnexpected;
    }
    return kRoleOk;
}

// A process new to the namespace: its first use sweeps it.
TEST_ROLE(fresh_start) {
    Manager m;
    return m.Start(UniqueName("fresh")) && m.Stop() && m.WaitForEnd(kSoonMs) ? kRoleOk
                                                                             : kRoleStepFailed;
}

// A process keeps the gate byte of a live destination's _ACTIVE_MUTEX file:
// senders still find it alive and deliver to it, and their Stop and
// WaitForEnd return. Then a second one is stopped in the middle of an open or
// a close of the destination's queue section as well: a sender's Stop and
// WaitForEnd and a new process's first SessionManagerStart still return.
TEST(PosixGate, AProcessKeepingAGateFreezesNoOtherProcess) {
    const std::string dest = UniqueName("gated");
    Event ready(UniqueName("ready")), gotAll(UniqueName("got")), quit(UniqueName("quit")),
        held(UniqueName("held"));
    ChildProcess destination("gated_dest", {dest, ready.name, gotAll.name, quit.name});
    ASSERT_TRUE(destination.WaitForSignalOrExit(ready, kSoonMs)) << destination.Output();

    ChildProcess squatter("gate_squatter", {FileOf(ActiveMutexName(dest)), held.name});
    ASSERT_TRUE(squatter.WaitForSignalOrExit(held, kSoonMs)) << squatter.Output();
    {
        ChildProcess sender("post_then_stop", {dest, gotAll.name});
        EXPECT_EQ(sender.Wait(kSoonMs), 0u) << "a sender froze on the destination's gate\n"
                                            << sender.Output();
    }

    ChildProcess looper("connect_forever", {QueueSectionName(dest)});
    ASSERT_TRUE(StopHoldingTheGate(looper, FileOf(QueueSectionName(dest))))
        << "never caught inside an open or a close\n"
        << looper.Output();
    {
        ChildProcess sender("post_then_stop", {dest, "-"});
        EXPECT_EQ(sender.Wait(kSoonMs), 0u) << "a sender's Stop and WaitForEnd froze on a gate\n"
                                            << sender.Output();
        ChildProcess fresh("fresh_start", {});
        EXPECT_EQ(fresh.Wait(kSoonMs), 0u) << "a new process's first start froze on a gate\n"
                                           << fresh.Output();
    }
    looper.Kill();
    squatter.Kill();
    quit.Set();
    EXPECT_EQ(destination.Wait(kSoonMs), 0u) << destination.Output();
}

}  // namespace
}  // namespace sessionlink::testing
