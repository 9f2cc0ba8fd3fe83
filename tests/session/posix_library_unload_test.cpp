// Loading and unloading libsessionlink.so at run time (dlopen, dlclose). This
// binary must not link the library, only include its header: a library the
// program links is never unloaded.
//
// What an unload must leave: the library gone from the process (a dlopen with
// RTLD_NOLOAD finds nothing), none of its threads, and no descriptor or
// mapping of the namespace directory or its objects. A thread left behind
// would run on in unmapped code.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "sessionlink/sessionlink.h"
#include "support/child_process.h"
#include "support/clock.h"
#include "support/message_pump.h"
#include "support/roles.h"

using sessionlink::testing::ChildProcess;
using sessionlink::testing::kRoleOk;
using sessionlink::testing::kRoleSetUpFailed;
using sessionlink::testing::kRoleStepFailed;
using sessionlink::testing::kRoleUnexpected;
using sessionlink::testing::PollUntil;
using sessionlink::testing::SteadyMs;
using sessionlink::testing::UniqueName;

namespace {

// The name a program loads: the soname, found beside this binary.
constexpr const char* kSoname = "libsessionlink.so.0.1";
constexpr uint32_t kWaitMs = 10000;
// Longer than any wait of the child's own.
constexpr uint32_t kChildTimeoutMs = 3 * kWaitMs;

std::string LibraryPath() {
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return kSoname;
    const std::string path(exe, static_cast<size_t>(n));
    return path.substr(0, path.find_last_of('/') + 1) + kSoname;
}

bool Loaded() {
    void* h = dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h != nullptr) dlclose(h);
    return h != nullptr;
}

// Entries of a /proc/self folder, "." and ".." left out.
template <typename Visit>
void ForEachEntry(const char* folder, Visit&& visit) {
    DIR* dir = opendir(folder);
    if (dir == nullptr) return;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] != '.') visit(std::string(e->d_name));
    }
    closedir(dir);
}

int ThreadCount() {
    int n = 0;
    ForEachEntry("/proc/self/task", [&](const std::string&) { ++n; });
    return n;
}

// A joined thread leaves /proc/self/task a moment after its join returns.
bool ThreadsBackTo(int count) {
    return PollUntil([&] { return ThreadCount() == count; }, kWaitMs, 5);
}

std::string NamespacePath() {
    const char* dir = std::getenv("SESSIONLINK_NAMESPACE_DIR");
    if (dir != nullptr && dir[0] != '\0') return dir;
    return "/dev/shm/sessionlink-" + std::to_string(geteuid());
}

// What this process keeps open or mapped of the namespace: its directory,
// the files of named objects, and unnamed objects (memfd). Empty once the
// library is unloaded, whatever it did while loaded.
std::string NamespaceFilesInUse() {
    const std::string dir = NamespacePath();
    auto ours = [&](const std::string& target) {
        return target.rfind(dir, 0) == 0 || target.find("memfd:sessionlink") != std::string::npos;
    };
    std::string found;
    ForEachEntry("/proc/self/fd", [&](const std::string& fd) {
        char target[4096];
        const std::string link = "/proc/self/fd/" + fd;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && ours(std::string(target, static_cast<size_t>(n)))) {
            found += "fd " + fd + " -> " + std::string(target, static_cast<size_t>(n)) + "\n";
        }
    });
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        if (ours(line.substr(line.find('/') == std::string::npos ? 0 : line.find('/')))) {
            found += "mapped " + line + "\n";
        }
    }
    return found;
}

// The library's functions through one dlopen of it.
struct Library {
    void* handle = dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);

    template <typename Fn>
    Fn Get(const char* name) const {
        return handle == nullptr ? nullptr : reinterpret_cast<Fn>(dlsym(handle, name));
    }
#define SESSIONLINK_FUNCTION(field, name) decltype(&name) field = Get<decltype(&name)>(#name)
    SESSIONLINK_FUNCTION(create, SessionManagerCreate);
    SESSIONLINK_FUNCTION(destroy, SessionManagerDestroy);
    SESSIONLINK_FUNCTION(start, SessionManagerStart);
    SESSIONLINK_FUNCTION(initSession, SessionManagerInitSession);
    SESSIONLINK_FUNCTION(checkActive, SessionManagerCheckDestActive);
    SESSIONLINK_FUNCTION(dispatch, SessionManagerDispatch);
    SESSIONLINK_FUNCTION(sessionCreate, SessionCreate);
    SESSIONLINK_FUNCTION(sessionDestroy, SessionDestroy);
    SESSIONLINK_FUNCTION(setUserData, SessionSetUserData);
    SESSIONLINK_FUNCTION(setRecvHandler, SessionSetRecvPacketHandler);
    SESSIONLINK_FUNCTION(setSendFailHandler, SessionSetSendFailHandler);
    SESSIONLINK_FUNCTION(post, SessionPostPacket);
    SESSIONLINK_FUNCTION(memoryCreate, ShareMemoryCreate);
    SESSIONLINK_FUNCTION(memoryInit, ShareMemoryInit);
    SESSIONLINK_FUNCTION(memoryConnect, ShareMemoryConnect);
    SESSIONLINK_FUNCTION(memoryAppend, ShareMemoryAppendData);
    SESSIONLINK_FUNCTION(memoryBuffer, ShareMemoryGetBuffer);
    SESSIONLINK_FUNCTION(memoryUsed, ShareMemoryGetUseLength);
#undef SESSIONLINK_FUNCTION

    bool Complete() const {
        return handle && create && destroy && start && initSession && checkActive && dispatch &&
               sessionCreate && sessionDestroy && setUserData && setRecvHandler &&
               setSendFailHandler && post && memoryCreate && memoryInit && memoryConnect &&
               memoryAppend && memoryBuffer && memoryUsed;
    }
    // False when dlclose refused; the library may still stay loaded.
    bool Close() {
        const bool closed = dlclose(handle) == 0;
        handle = nullptr;
        return closed;
    }
};

struct Failures {
    int count = 0;
    std::string manager;
};

void CountFailure(void* userData, const char* managerName) {
    auto& f = *static_cast<Failures*>(userData);
    ++f.count;
    f.manager = managerName;
}

// Dispatches `manager` on this thread until done() holds or the time-out.
template <typename Done>
bool DispatchUntil(const Library& lib, void* manager, Done&& done) {
    const uint64_t deadline = SteadyMs() + kWaitMs;
    while (!done()) {
        if (SteadyMs() >= deadline || lib.dispatch(manager, 50) < 0) return false;
    }
    return true;
}

// The work one load does: a started manager whose liveness probe has looked
// at a live name (its own), and a post to a manager that does not exist,
// whose send-failure notice comes back through SessionManagerDispatch.
void RoundTrip(const Library& lib, const char* label) {
    SCOPED_TRACE(label);
    void* m = lib.create();
    ASSERT_NE(m, nullptr);
    const std::string name = UniqueName(label);
    ASSERT_TRUE(lib.start(m, name.c_str()));
    EXPECT_TRUE(lib.checkActive(m, name.c_str()));
    void* session = lib.sessionCreate();
    Failures failures;
    lib.setUserData(session, &failures);
    lib.setSendFailHandler(session, &CountFailure);
    ASSERT_TRUE(lib.initSession(m, session, "s"));
    const std::string nobody = UniqueName("nobody");
    tagSharePacketData record{1, nobody.c_str(), nullptr, "s", 0, 0, nullptr};
    ASSERT_TRUE(lib.post(session, &record));
    EXPECT_TRUE(DispatchUntil(lib, m, [&] { return failures.count == 1; }));
    EXPECT_EQ(failures.manager, nobody);
    lib.destroy(m);
    lib.sessionDestroy(session);
}

struct Received {
    int count = 0;
    std::string body;
};

void CountPacket(void* userData, const tagSharePacketData* packet) {
    auto& r = *static_cast<Received*>(userData);
    ++r.count;
    r.body.assign(reinterpret_cast<const char*>(packet->data),
                  static_cast<size_t>(packet->dataLen));
}

// Sanitizer runtimes may start a thread of their own at the first thread a
// program makes: make one, and count once it has left /proc/self/task.
int SettledThreadCount() {
    pid_t tid = 0;
    std::thread([&] { tid = gettid(); }).join();
    const std::string entry = "/proc/self/task/" + std::to_string(tid);
    PollUntil([&] { return access(entry.c_str(), F_OK) != 0; }, kWaitMs, 1);
    return ThreadCount();
}

// The handle hold_past_unload never closes, where a program would keep it.
void* gLeaked = nullptr;

}  // namespace

// A handle is a token, not the object's address, so once the library is
// unloaded nothing reaches the region hold_past_unload leaves open: a leak
// that role makes on purpose, which the leak checker is told of (the library
// frames have no names by then; the role's own does).
extern "C" const char* __lsan_default_suppressions() {
    return "leak:Role_hold_past_unload\n";
}

// args: a section name. Makes the section, leaves its handle open and
// unloads the library; then, loaded again, connects to it: the section is
// still there, held by the handle the program kept. Exits 0 when all holds.
TEST_ROLE(hold_past_unload) {
    const std::string& name = args.at(0);
    const int threads = SettledThreadCount();
    const std::string bytes = "held";
    {
        Library lib;
        if (!lib.Complete()) return kRoleSetUpFailed;
        gLeaked = lib.memoryCreate();
        if (!lib.memoryInit(gLeaked, name.c_str(), 4096) ||
            !lib.memoryAppend(gLeaked,
                              reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data())),
                              static_cast<unsigned long>(bytes.size()))) {
            return kRoleSetUpFailed;
        }
        if (!lib.Close()) return kRoleStepFailed;
    }
    if (Loaded()) {
        std::printf("still loaded with only a section handle left open\n");
        return kRoleUnexpected;
    }
    if (!ThreadsBackTo(threads)) {
        std::printf("%d threads after the unload, %d before the load\n", ThreadCount(), threads);
        return kRoleUnexpected;
    }
    Library lib;
    if (!lib.Complete()) return kRoleSetUpFailed;
    void* again = lib.memoryCreate();
    const bool connected = lib.memoryConnect(again, name.c_str());
    const bool same =
        connected && lib.memoryUsed(again) == bytes.size() &&
        std::string(reinterpret_cast<char*>(lib.memoryBuffer(again)), bytes.size()) == bytes;
    lib.destroy(again);
    if (!lib.Close()) return kRoleStepFailed;
    if (!same) {
        std::printf("the section left open %s\n", connected ? "changed" : "is gone");
        return kRoleUnexpected;
    }
    return kRoleOk;
}

TEST(LibraryUnload, UnloadsLeavingNoThreadNorFileAndLoadsAgain) {
    ASSERT_FALSE(Loaded()) << "this binary must not link " << kSoname;
    const int threads = SettledThreadCount();
    ASSERT_EQ(NamespaceFilesInUse(), "");
    for (const char* load : {"first-load", "second-load"}) {
        SCOPED_TRACE(load);
        Library lib;
        ASSERT_TRUE(lib.Complete()) << dlerror();
        RoundTrip(lib, load);
        ASSERT_TRUE(lib.Close());
        EXPECT_FALSE(Loaded());
        EXPECT_TRUE(ThreadsBackTo(threads))
            << ThreadCount() << " threads, " << threads << " before the load";
        EXPECT_EQ(NamespaceFilesInUse(), "");
    }
}

// A handle the program never closed: the unload neither crashes nor takes
// the object from it (it lives until the process ends, as a handle left open
// does), and leaves no thread. Its holder lock stays; its holder mark goes
// with the keeper thread, so the liveness of what it holds rests on the lock
// alone. In a child, so that the object ends with that process: loaded here
// afterwards, the library finds it gone.
TEST(LibraryUnload, AHandleLeftOpenKeepsItsObjectAndTheUnloadCompletes) {
    const std::string name = UniqueName("left-open");
    ChildProcess child("hold_past_unload", {name});
    ASSERT_TRUE(child.Started()) << child.Output();
    ASSERT_EQ(child.Wait(kChildTimeoutMs), static_cast<uint32_t>(kRoleOk)) << child.Output();
    Library lib;
    ASSERT_TRUE(lib.Complete()) << dlerror();
    void* look = lib.memoryCreate();
    EXPECT_FALSE(lib.memoryConnect(look, name.c_str())) << "the section outlived its process";
    lib.destroy(look);
    EXPECT_TRUE(lib.Close());
}

// A manager still running at dlclose: its worker threads run the library's
// code, so the library stays loaded under them (unmapped, they would crash at
// their next wake-up). A later dlopen gets the same library, through which the
// manager still receives and is destroyed; then the library unloads.
TEST(LibraryUnload, ARunningManagerKeepsTheLibraryLoadedUntilItIsDestroyed) {
    ASSERT_FALSE(Loaded()) << "this binary must not link " << kSoname;
    const int threads = SettledThreadCount();
    const std::string name = UniqueName("running");
    Library first;
    ASSERT_TRUE(first.Complete()) << dlerror();
    void* running = first.create();
    ASSERT_TRUE(first.start(running, name.c_str()));
    void* receiver = first.sessionCreate();
    Received received;
    first.setUserData(receiver, &received);
    first.setRecvHandler(receiver, &CountPacket);
    ASSERT_TRUE(first.initSession(running, receiver, "s"));
    const auto create = first.create;
    ASSERT_TRUE(first.Close());
    ASSERT_TRUE(Loaded()) << "unloaded under a running manager";

    Library again;
    ASSERT_TRUE(again.Complete()) << dlerror();
    EXPECT_EQ(again.create, create) << "a second copy of the library";
    void* sender = again.create();
    ASSERT_TRUE(again.start(sender, UniqueName("sender").c_str()));
    void* session = again.sessionCreate();
    ASSERT_TRUE(again.initSession(sender, session, "s"));
    unsigned char body[] = {'p', 'i', 'n', 'g'};
    tagSharePacketData record{1, name.c_str(), nullptr, "s", 7, sizeof body, body};
    ASSERT_TRUE(again.post(session, &record));
    EXPECT_TRUE(DispatchUntil(again, running, [&] { return received.count == 1; }));
    EXPECT_EQ(received.body, "ping");
    again.destroy(sender);
    again.destroy(running);
    again.sessionDestroy(session);
    again.sessionDestroy(receiver);
    ASSERT_TRUE(again.Close());
    EXPECT_FALSE(Loaded());
    EXPECT_TRUE(ThreadsBackTo(threads))
        << ThreadCount() << " threads, " << threads << " before the load";
    EXPECT_EQ(NamespaceFilesInUse(), "");
}
