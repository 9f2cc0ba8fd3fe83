// Scribbler: natively, each named object is a file whose first page (the
// object's header: its layout words, the holder marks, its lock or count)
// any process of the user can map and write. A process writes into the
// header page of every object file in the namespace, at random and at the
// fields the library reads (random values, all ones, pointers into its own
// address space, the library's own values in the wrong places, other files'
// whole pages), while managers run: one receiver that lives through the
// whole attack, and owners that start a manager, post to the receiver and
// stop it, over and over. Everyone runs the library as built (natively the
// ASan+UBSan .so): no one may crash, hang or report, and every owner must
// end its run when told. A manager that cannot start because the scribbler
// ruined a file under its name is counted (refused), not failed: the
// library leaves a file that is no longer its own alone.
#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/posix/object_header.h"
#include "reliability/harness.h"
#include "reliability/host.h"
#include "sessionlink/sessionlink.h"
#include "support/child_process.h"
#include "support/clock.h"
#include "support/event.h"
#include "support/roles.h"

namespace sessionlink::reliability {
namespace {

using platform::posix::HolderSlot;
using platform::posix::kHolderSlots;
using platform::posix::ObjectHeader;
using testing::ChildProcess;
using testing::Event;
using testing::SleepMs;
using testing::SteadyMs;
using testing::UniqueName;

constexpr uint32_t kEndTimeoutMs = 30000;
constexpr size_t kPage = 4096;
// Each owner process names its manager of cycle c SenderName(prefix,
// owner * kCyclesPerOwner + c), so that the receiver's checker knows the
// streams of every cycle apart.
constexpr uint32_t kCyclesPerOwner = 100000;

// The header's fields, where a scribble of the library's own values goes.
struct Field {
    size_t at;
    size_t bytes;
};
std::vector<Field> Fields() {
    std::vector<Field> f = {
        {offsetof(ObjectHeader, magic), 8},      {offsetof(ObjectHeader, version), 4},
        {offsetof(ObjectHeader, kind), 4},       {offsetof(ObjectHeader, state), 4},
        {offsetof(ObjectHeader, nameLength), 4}, {offsetof(ObjectHeader, dataSize), 8},
        {offsetof(ObjectHeader, dataOffset), 8},
    };
    for (size_t s = 0; s < kHolderSlots; ++s) {
        const size_t slot = offsetof(ObjectHeader, slots) + s * sizeof(HolderSlot);
        f.push_back({slot, 8});
        f.push_back({slot + offsetof(HolderSlot, futex), 4});
    }
    const size_t payload = offsetof(ObjectHeader, payload);
    for (size_t w = 0; w < sizeof(ObjectHeader::payload); w += 4) f.push_back({payload + w, 4});
    for (size_t w = 0; w < sizeof(ObjectHeader::payload); w += 8) f.push_back({payload + w, 8});
    return f;
}

struct Vandal {
    std::mt19937_64& rng;
    uint8_t* page;  // this process's view of the file's header page
    const std::vector<Field>& fields;
    const std::vector<uint8_t>& other;  // another file's header page, as read earlier

    uint64_t Any() { return rng(); }
    uint32_t Below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); }
    size_t Offset(size_t bytes) { return Below(static_cast<uint32_t>(kPage - bytes + 1)); }
    const Field& AField() { return fields[Below(static_cast<uint32_t>(fields.size()))]; }
    void Put(size_t at, uint64_t value, size_t bytes) {
        std::memcpy(page + at, &value, bytes);  // little-endian: the low bytes
    }
    // An address of this process: its stack, heap, code or its view of the
    // page, or one of the usual places of a 64-bit address space.
    uint64_t Pointer() {
        static int onHeap = 0;
        const uint64_t choices[] = {
            reinterpret_cast<uint64_t>(__builtin_frame_address(0)),
            reinterpret_cast<uint64_t>(&onHeap),
            reinterpret_cast<uint64_t>(&SleepMs),
            reinterpret_cast<uint64_t>(page + Offset(8)),
            reinterpret_cast<uint64_t>(page + Offset(8)) & ~uint64_t{7},
            0x00007F0000000000ull + (Any() & 0xFFFFFFFFF8ull),
            0x0000550000000000ull + (Any() & 0xFFFFFFFFF8ull),
            0xFFFF800000000000ull + (Any() & 0xFFFFFFF8ull),
            Any() & 0xFFF,
            0x4141414141414141ull,
        };
        return choices[Below(std::size(choices))];
    }
    // What the library itself writes, in any field.
    uint64_t OwnValue() {
        const auto tid = static_cast<uint64_t>(syscall(SYS_gettid));
        const uint64_t choices[] = {
            platform::posix::kObjectMagic,
            platform::posix::kObjectVersion,
            1 + Below(3),  // a kind
            platform::posix::kStateLive,
            platform::posix::kStateRetired,
            kPage,
            kPage * (1 + Below(200)),
            platform::kMaxNameLength,
            tid,
            tid | FUTEX_OWNER_DIED,
            tid | FUTEX_WAITERS,
            FUTEX_OWNER_DIED,
            static_cast<uint64_t>(getppid()),
            uint64_t{1} << 32,  // one registered waiter of a count
            0xFFFFFFFFull,
        };
        return choices[Below(std::size(choices))];
    }
};

struct Kind {
    const char* label;
    std::function<void(Vandal&)> apply;
};

// Each write is one of these, chosen at random. The page-wide ones are rare:
// they make a file the library no longer takes for its own.
const std::vector<Kind>& Kinds() {
    static const std::vector<Kind> kinds = {
        {"random word anywhere",
         [](Vandal& v) {
             const size_t bytes = v.Below(2) == 0 ? 4 : 8;
             v.Put(v.Offset(bytes) & ~(bytes - 1), v.Any(), bytes);
         }},
        {"random bytes anywhere",
         [](Vandal& v) {
             const size_t n = 1 + v.Below(64);
             const size_t at = v.Offset(n);
             for (size_t i = 0; i < n; ++i) v.page[at + i] = static_cast<uint8_t>(v.Any());
         }},
        {"field, random",
         [](Vandal& v) {
             const Field& f = v.AField();
             v.Put(f.at, v.Any(), f.bytes);
         }},
        {"field, all ones",
         [](Vandal& v) {
             const Field& f = v.AField();
             v.Put(f.at, ~uint64_t{0}, f.bytes);
         }},
        {"field, a pointer",
         [](Vandal& v) {
             const Field& f = v.AField();
             v.Put(f.at, v.Pointer(), f.bytes);
         }},
        {"every mark's link, a pointer",
         [](Vandal& v) {
             for (size_t s = 0; s < kHolderSlots; ++s)
                 v.Put(offsetof(ObjectHeader, slots) + s * sizeof(HolderSlot), v.Pointer(), 8);
         }},
        {"field, the library's own value elsewhere",
         [](Vandal& v) {
             const Field& f = v.AField();
             v.Put(f.at, v.OwnValue(), f.bytes);
         }},
        {"field, another file's value",
         [](Vandal& v) {
             if (v.other.size() < kPage) return;
             const Field& f = v.AField();
             std::memcpy(v.page + f.at, v.other.data() + f.at, f.bytes);
         }},
        {"whole page, another file's",
         [](Vandal& v) {
             if (v.Below(64) == 0 && v.other.size() >= kPage)
                 std::memcpy(v.page, v.other.data(), kPage);
         }},
        {"whole page, random or all ones",
         [](Vandal& v) {
             if (v.Below(256) != 0) return;
             if (v.Below(2) == 0) {
                 std::memset(v.page, 0xFF, kPage);
             } else {
                 for (size_t i = 0; i < kPage; i += 8) v.Put(i, v.Any(), 8);
             }
         }},
    };
    return kinds;
}

// The files of the managers' objects (the run's events are left alone).
std::vector<std::string> ObjectFiles(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> files;
    for (const std::string& n : NamespaceObjects(dir))
        if (n.rfind(prefix, 0) == 0) files.push_back(dir + "/" + n);
    return files;
}

}  // namespace

// args: namespace directory, managers' prefix, writes, seed. Picks a file of
// the managers' objects, maps its first page and writes a few scribbles into
// it, about eight writes a millisecond; the list of files is read again
// every 32 picks.
TEST_ROLE(scribbler) {
    TieToParent();
    const std::string dir = args[0];
    const std::string prefix = args[1];
    const uint64_t writes = std::strtoull(args[2].c_str(), nullptr, 10);
    std::mt19937_64 rng(std::stoul(args[3]));
    const std::vector<Field> fields = Fields();
    std::vector<uint64_t> perKind(Kinds().size());
    std::vector<std::string> files;
    std::vector<uint8_t> other;
    uint64_t done = 0, picks = 0, unopened = 0;
    const uint64_t start = SteadyMs();
    while (done < writes && SteadyMs() - start < 1800000) {
        if (picks++ % 32 == 0) files = ObjectFiles(dir, prefix);
        if (files.empty()) {
            SleepMs(1);
            continue;
        }
        const std::string& path = files[rng() % files.size()];
        const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        void* map =
            fd < 0 ? MAP_FAILED : mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (fd >= 0) close(fd);
        if (map == MAP_FAILED) {
            ++unopened;  // gone since the listing
            continue;
        }
        auto* page = static_cast<uint8_t*>(map);
        Vandal v{rng, page, fields, other};
        const uint32_t burst = 1 + v.Below(8);
        for (uint32_t i = 0; i < burst && done < writes; ++i, ++done) {
            const uint32_t k = v.Below(static_cast<uint32_t>(Kinds().size()));
            Kinds()[k].apply(v);
            ++perKind[k];
            // Now and then give the owners time to meet what was written.
            if (done % 8 == 7) SleepMs(1);
        }
        if (v.Below(4) == 0) other.assign(page, page + kPage);
        munmap(map, kPage);
    }
    for (size_t k = 0; k < perKind.size(); ++k)
        std::printf("wrote %llu x %s\n", static_cast<unsigned long long>(perKind[k]),
                    Kinds()[k].label);
    std::printf("writes %llu unopened %llu\n", static_cast<unsigned long long>(done),
                static_cast<unsigned long long>(unopened));
    return done == writes ? testing::kRoleOk : testing::kRoleTimedOut;
}

namespace {

struct OwnerCounts {
    uint64_t cycles = 0, refused = 0, posted = 0;
};

// One cycle of an owner: a manager under `name`, posting to `dest` for up to
// lifeMs, then stopped and destroyed on a watchdog. False when it could not
// start (refused).
bool Cycle(const std::string& name, const std::string& dest, uint32_t stream, uint32_t lifeMs,
           OwnerCounts& counts) {
    void* m = SessionManagerCreate();
    if (m == nullptr) return false;
    if (!SessionManagerStart(m, name.c_str())) {
        SessionManagerDestroy(m);
        return false;
    }
    void* session = SessionCreate();
    SessionManagerInitSession(m, session, "storm");
    std::atomic<bool> quit{false};
    std::atomic<uint64_t> posted{0};
    const uint64_t start = SteadyMs();
    PostStream(session, dest, stream, 4, 4, quit, posted);
    while (SteadyMs() - start < lifeMs) SessionManagerDispatch(m, 5);
    counts.posted += posted;
    Watchdog dog("an owner's Stop and WaitForEnd", kEndTimeoutMs);
    SessionManagerStop(m);
    SessionManagerWaitForEnd(m);
    SessionManagerDestroy(m);
    SessionDestroy(session);
    return true;
}

}  // namespace

// args: receiver name, prefix, owner number, stop event, seed. Starts a
// manager, posts to the receiver, stops it, and again, until told.
TEST_ROLE(owner) {
    TieToParent();
    const std::string dest = args[0], prefix = args[1];
    const uint32_t owner = std::stoul(args[2]);
    Event stop = Event::Open(args[3]);
    if (!stop.Valid()) return testing::kRoleSetUpFailed;
    std::mt19937 rng(std::stoul(args[4]));
    OwnerCounts counts;
    const uint64_t start = SteadyMs();
    bool told = false;
    for (uint32_t c = 0; !told && c < kCyclesPerOwner && SteadyMs() - start < 1800000; ++c) {
        const uint32_t process = owner * kCyclesPerOwner + c;
        const uint32_t lifeMs = 10 + rng() % 150;
        if (Cycle(SenderName(prefix, process), dest, process * kStreamsPerProcess, lifeMs, counts))
            ++counts.cycles;
        else
            ++counts.refused;
        told = stop.IsSet();
    }
    std::printf("owner cycles=%llu refused=%llu posted=%llu\n",
                static_cast<unsigned long long>(counts.cycles),
                static_cast<unsigned long long>(counts.refused),
                static_cast<unsigned long long>(counts.posted));
    return told ? testing::kRoleOk : testing::kRoleTimedOut;
}

namespace {

uint64_t Figure(const std::string& out, const std::string& key) {
    const size_t at = out.rfind(key + "=");
    return at == std::string::npos ? 0
                                   : std::strtoull(out.c_str() + at + key.size() + 1, nullptr, 10);
}

std::string Tail(const std::string& s) {
    return s.size() > 3000 ? "..." + s.substr(s.size() - 3000) : s;
}

}  // namespace
}  // namespace sessionlink::reliability

int main(int argc, char** argv) {
    using namespace sessionlink::reliability;
    using sessionlink::testing::ChildProcess;
    using sessionlink::testing::Event;
    using sessionlink::testing::SteadyMs;
    using sessionlink::testing::UniqueName;
    if (auto code = RunAsRole(argc, argv)) return *code;
    Options o(argc, argv,
              {{"target", "native"}, {"writes", "1000000"}, {"owners", "4"}, {"seed", "0"}});
    if (!o.ok) return 2;
    StartHarness();
    const std::string ns = UsePrivateNamespace("scribble");
    const uint32_t seed = SeedFrom(o), owners = o.Number("owners");
    std::printf("scribbler on %s: %u writes, %u owners, seed %u\n", o.Text("target").c_str(),
                o.Number("writes"), owners, seed);
    bool ok = true;
    auto fail = [&](const std::string& what) {
        std::printf("FAILED: %s\n", what.c_str());
        ok = false;
    };
    uint32_t crashes = 0, reports = 0;
    uint64_t writes = 0, seconds = 0, cycles = 0, refused = 0, checked = 0;
    size_t left = 0;
    {
        const std::string prefix = UniqueName("scribbled"), name = prefix + "_recv";
        Event served(UniqueName("served")), stop(UniqueName("stop"));
        const uint64_t start = SteadyMs();
        ChildProcess receiver("receiver", {name, prefix, served.name, stop.name});
        std::vector<std::unique_ptr<ChildProcess>> owned;
        for (uint32_t i = 0; i < owners; ++i)
            owned.push_back(std::make_unique<ChildProcess>(
                "owner", std::vector<std::string>{name, prefix, std::to_string(i), stop.name,
                                                  std::to_string(seed + 1 + i)}));
        ChildProcess vandal("scribbler",
                            {ns, prefix, std::to_string(o.Number("writes")), std::to_string(seed)});
        const uint32_t code = vandal.Wait(1800000);
        const std::string out = vandal.Output();
        if (code != 0) fail("the scribbler ended with " + std::to_string(code) + ":\n" + Tail(out));
        unsigned long long w = 0;
        const size_t at = out.rfind("writes ");
        if (at != std::string::npos && std::sscanf(out.c_str() + at, "writes %llu", &w) == 1)
            writes = w;
        seconds = (SteadyMs() - start) / 1000;
        stop.Set();
        struct Party {
            std::string what;
            ChildProcess& c;
        };
        std::vector<Party> parties = {{"the receiver", receiver}};
        for (uint32_t i = 0; i < owners; ++i)
            parties.push_back({"owner " + std::to_string(i), *owned[i]});
        for (Party& p : parties) {
            const uint32_t end = p.c.Wait(kEndTimeoutMs + 10000);
            const std::string pout = p.c.Output();
            reports += SanitizerReports(pout);
            cycles += Figure(pout, "owner cycles");
            refused += Figure(pout, "refused");
            if (&p.c == &receiver) checked = Figure(pout, "checked");
            if (end != 0) {
                ++crashes;
                fail(p.what + " ended with " + std::to_string(end) + ":\n" + Tail(pout));
            }
        }
        reports += SanitizerReports(out);
        if (reports > 0) fail(std::to_string(reports) + " sanitizer reports");
    }
    // Files the scribbler made into something else than the library's are
    // left alone by it, by design: counted, then cleared with the directory.
    for (const std::string& l : NamespaceObjects(ns)) {
        std::printf("left in the namespace: %s\n", l.c_str());
        unlink((ns + "/" + l).c_str());
        ++left;
    }
    RemoveNamespace(ns);
    PrintFigures(o.Text("target"), "scribbler",
                 {{"writes", std::to_string(writes)},
                  {"restarts", std::to_string(cycles)},
                  {"refused", std::to_string(refused)},
                  {"packets", std::to_string(checked)},
                  {"crashes", std::to_string(crashes)},
                  {"sanitizer_reports", std::to_string(reports)},
                  {"objects_left", std::to_string(left)},
                  {"seconds", std::to_string(seconds)},
                  {"result", ok ? "PASS" : "FAIL"}});
    std::printf("scribbler %s\n", ok ? "passed" : "FAILED");
    return ok ? 0 : 1;
}
