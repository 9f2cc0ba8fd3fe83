// Natively, the first page of each named object's file carries the holder
// marks (each with a list link of the marking process), the object's lock
// state and its size words. Any process of the user can write that page.
// A manager whose files were scribbled on must go on running and stop
// cleanly: no crash, no hang, no write through a link it did not set, and a
// sender that meets the scribbled files ends too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "messaging/fixtures.h"
#include "platform/posix/object_header.h"
#include "support/child_process.h"
#include "support/clock.h"
#include "support/message_pump.h"
#include "support/roles.h"

namespace sessionlink::testing {
namespace {

using platform::posix::HolderSlot;
using platform::posix::kHolderSlots;
using platform::posix::ObjectHeader;

constexpr size_t kPage = 4096;

std::string NamespacePath() {
    const char* dir = std::getenv("SESSIONLINK_NAMESPACE_DIR");
    return dir != nullptr && dir[0] != '\0' ? std::string(dir)
                                            : "/dev/shm/sessionlink-" + std::to_string(geteuid());
}

// The files of the objects of manager `name` (names of letters, digits and
// '_' are kept as they are in the directory).
std::vector<std::string> FilesOf(const std::string& name) {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(NamespacePath(), ec)) {
        const std::string file = e.path().filename().string();
        if (file.rfind(name + "_", 0) == 0) files.push_back(e.path().string());
    }
    return files;
}

void PutWord(uint8_t* page, size_t at, uint64_t value) {
    std::memcpy(page + at, &value, sizeof value);
}

size_t LinkAt(size_t slot) {
    return offsetof(ObjectHeader, slots) + slot * sizeof(HolderSlot);
}

struct Scribble {
    const char* what;
    // Writes into one mapped header page; `rng` for the random cases.
    std::function<void(uint8_t* page, std::mt19937_64& rng)> write;
};

const std::vector<Scribble>& Scribbles() {
    static const std::vector<Scribble> cases = {
        {"every mark's link 'AAAAAAAA'",
         [](uint8_t* p, std::mt19937_64&) {
             for (size_t s = 0; s < kHolderSlots; ++s) std::memcpy(p + LinkAt(s), "AAAAAAAA", 8);
         }},
        {"every mark's link all ones",
         [](uint8_t* p, std::mt19937_64&) {
             for (size_t s = 0; s < kHolderSlots; ++s) PutWord(p, LinkAt(s), ~uint64_t{0});
         }},
        {"every mark's link at a mapped address of the writer (its own view of the page)",
         [](uint8_t* p, std::mt19937_64&) {
             for (size_t s = 0; s < kHolderSlots; ++s)
                 PutWord(p, LinkAt(s), reinterpret_cast<uint64_t>(p + LinkAt((s + 1) % 4)));
         }},
        {"every 8-byte word of the lock state 'AAAAAAAA'",
         [](uint8_t* p, std::mt19937_64&) {
             const size_t at = offsetof(ObjectHeader, payload);
             for (size_t w = 0; w < sizeof(ObjectHeader::payload) / 8; ++w)
                 std::memcpy(p + at + 8 * w, "AAAAAAAA", 8);
         }},
        {"the whole page random",
         [](uint8_t* p, std::mt19937_64& rng) {
             for (size_t i = 0; i < kPage; i += 8) PutWord(p, i, rng());
         }},
        {"the whole page all ones",
         [](uint8_t* p, std::mt19937_64&) { std::memset(p, 0xFF, kPage); }},
    };
    return cases;
}

// Whether a child's output carries a sanitizer's report.
bool Reported(const std::string& out) {
    return out.find("Sanitizer") != std::string::npos ||
           out.find("runtime error") != std::string::npos;
}

// Applies the case to the header page of every file of manager `name`.
void ScribbleOn(const std::string& name, const Scribble& scribble, uint32_t seed) {
    std::mt19937_64 rng(seed);
    for (const std::string& path : FilesOf(name)) {
        const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) continue;
        void* map = mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        if (map == MAP_FAILED) continue;
        scribble.write(static_cast<uint8_t*>(map), rng);
        munmap(map, kPage);
    }
}

// args: manager name, event set once it runs, event that ends it. Runs a
// manager, then stops it and waits for its end.
TEST_ROLE(scribbled_manager) {
    Manager m;
    if (!m.Start(args[0])) return kRoleSetUpFailed;
    Endpoint& in = m.Open("in");
    in.keepPackets = false;
    Event ready = Event::Open(args[1]), quit = Event::Open(args[2]);
    if (!ready.Valid() || !quit.Valid()) return kRoleSetUpFailed;
    ready.Set();
    if (!PumpUntil([&] { return quit.IsSet(); }, 4 * kSoonMs)) return kRoleTimedOut;
    if (!m.Stop()) return kRoleStepFailed;
    if (!m.WaitForEnd(kSoonMs)) return kRoleTimedOut;
    return kRoleOk;
}

// args: destination. Posts a few packets to it, whatever becomes of them,
// then stops.
TEST_ROLE(post_and_go) {
    Manager m;
    if (!m.Start(UniqueName("scribble_sender"))) return kRoleSetUpFailed;
    Endpoint& out = m.Open("out");
    for (int i = 0; i < 10; ++i) out.Post(args[0], "in", i);
    PumpFor(100);
    if (!m.Stop()) return kRoleStepFailed;
    return m.WaitForEnd(kSoonMs) ? kRoleOk : kRoleTimedOut;
}

TEST(PosixHeaderPage, AManagerWhoseFilesAreScribbledOnStopsCleanly) {
    uint32_t seed = 1;
    for (const Scribble& scribble : Scribbles()) {
        SCOPED_TRACE(scribble.what);
        const std::string dest = UniqueName("scribbled");
        Event ready(UniqueName("ready")), quit(UniqueName("quit"));
        ChildProcess manager("scribbled_manager", {dest, ready.name, quit.name});
        ASSERT_TRUE(manager.WaitForSignalOrExit(ready, kSoonMs)) << manager.Output();
        ASSERT_FALSE(FilesOf(dest).empty());
        ScribbleOn(dest, scribble, seed++);
        {
            ChildProcess sender("post_and_go", {dest});
            const uint32_t code = sender.Wait(2 * kSoonMs);
            EXPECT_EQ(code, 0u) << sender.Output();
            EXPECT_FALSE(Reported(sender.Output())) << sender.Output();
        }
        quit.Set();
        EXPECT_EQ(manager.Wait(2 * kSoonMs), 0u) << manager.Output();
        EXPECT_FALSE(Reported(manager.Output())) << manager.Output();
    }
}

}  // namespace
}  // namespace sessionlink::testing
