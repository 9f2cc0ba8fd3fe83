// The posix backend's namespace directory: its modes, the encoding of
// names, and what it does with neighbours it did not make (files of the
// wrong kind, size, mode or owner; a directory that is not private). Every
// such case must fail clearly, crash nothing, and leave the file as it was.
// Also the holder marks in the objects' headers: when the keeper thread stops
// (the library's unload), and when a process that holds more objects than
// the kernel clears marks for is killed; handles inherited across fork(),
// and gates kept by another process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/futex.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "contract_support.h"
#include "platform/posix/holder_keeper.h"
#include "platform/posix/namespace_dir.h"
#include "platform/posix/object_header.h"
#include "support/roles.h"

using namespace sessionlink::platform;
using sessionlink::platform::posix::HolderKeeper;
using sessionlink::platform::posix::NamespaceDir;
using sessionlink::platform::posix::ObjectHeader;
using sessionlink::testing::ChildProcess;
using sessionlink::testing::kChildTimeoutMs;
using sessionlink::testing::MakeSignal;
using sessionlink::testing::UniqueName;
using sessionlink::testing::WaitForChild;

#ifdef SESSIONLINK_TEST_UNDER_TSAN
constexpr bool kUnderThreadSanitizer = true;
#else
constexpr bool kUnderThreadSanitizer = false;
#endif

namespace {

constexpr uid_t kOtherUid = 65534;  // nobody
constexpr int kSkipped = 77;

std::string FileOf(const std::string& name) {
    std::string file;
    EXPECT_TRUE(NamespaceDir::EncodeName(name.c_str(), file));
    return NamespaceDir::Path() + "/" + file;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct FileState {
    bool exists = false;
    struct stat st {};
    std::string bytes;
};

FileState Snapshot(const std::string& path) {
    FileState f;
    f.exists = lstat(path.c_str(), &f.st) == 0;
    if (f.exists && S_ISREG(f.st.st_mode)) f.bytes = ReadAll(path);
    return f;
}

void ExpectUnchanged(const FileState& before, const std::string& path, const std::string& what) {
    FileState now = Snapshot(path);
    ASSERT_TRUE(now.exists) << what << ": removed";
    EXPECT_EQ(now.st.st_ino, before.st.st_ino) << what;
    EXPECT_EQ(now.st.st_mode, before.st.st_mode) << what;
    EXPECT_EQ(now.st.st_uid, before.st.st_uid) << what;
    EXPECT_EQ(now.st.st_size, before.st.st_size) << what;
    EXPECT_EQ(now.bytes, before.bytes) << what;
}

// Points this process (and the children it starts) at another namespace
// directory for the length of a scope.
class NamespaceScope {
  public:
    explicit NamespaceScope(const std::string& path) {
        const char* old = std::getenv(NamespaceDir::kPathVariable);
        saved = old != nullptr ? old : "";
        setenv(NamespaceDir::kPathVariable, path.c_str(), 1);
    }
    ~NamespaceScope() { setenv(NamespaceDir::kPathVariable, saved.c_str(), 1); }

  private:
    std::string saved;
};

// A directory of this test's own beside the run's namespace.
std::string ScratchDir(const std::string& tag) {
    return NamespaceDir::Path() + "-" + UniqueName(tag);
}

void WriteFile(const std::string& path, const std::string& bytes, mode_t mode) {
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_EXCL, mode);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    fchmod(fd, mode);
    close(fd);
}

void RemoveTree(const std::string& path) {
    std::string cmd = "rm -rf '" + path + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
}

// Every kind of call under `name` fails with `expected`, and the probe
// finds nothing.
void ExpectAllRefused(const std::string& name, Status expected, const std::string& what) {
    Section s;
    Mutex m;
    Semaphore e;
    EXPECT_EQ(Section::Create(name.c_str(), 100, s), expected) << what;
    EXPECT_EQ(Section::Open(name.c_str(), s), expected) << what;
    EXPECT_EQ(Mutex::Create(name.c_str(), m), expected) << what;
    EXPECT_EQ(Mutex::Open(name.c_str(), m), expected) << what;
    EXPECT_EQ(Semaphore::Create(name.c_str(), 0, 5, e), expected) << what;
    EXPECT_EQ(Semaphore::Open(name.c_str(), e), expected) << what;
    EXPECT_FALSE(IsHeldByLiveProcess(ObjectKind::kSection, name.c_str())) << what;
    EXPECT_FALSE(s.Valid() || m.Valid() || e.Valid()) << what;
}

}  // namespace

TEST(PosixNamespace, PrivateDirectoryAndObjectFiles) {
    std::string name = UniqueName("modes");
    Mutex m;
    ASSERT_EQ(Mutex::Create(name.c_str(), m), Status::kOk);
    struct stat dir {
    }, file{};
    ASSERT_EQ(stat(NamespaceDir::Path().c_str(), &dir), 0);
    EXPECT_TRUE(S_ISDIR(dir.st_mode));
    EXPECT_EQ(dir.st_mode & 07777, 0700u);
    EXPECT_EQ(dir.st_uid, geteuid());
    ASSERT_EQ(stat(FileOf(name).c_str(), &file), 0);
    EXPECT_TRUE(S_ISREG(file.st_mode));
    EXPECT_EQ(file.st_mode & 07777, 0600u);
    EXPECT_EQ(file.st_uid, geteuid());
    m.Close();
    EXPECT_NE(access(FileOf(name).c_str(), F_OK), 0) << "the last close removed the file";
}

TEST(PosixNamespace, EveryByteOfANameStaysInsideTheDirectory) {
    std::string escape = "escape_" + std::to_string(getpid());
    std::string all;
    for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
    const std::string names[] = {"../" + escape, "../../" + escape, "/" + escape,
                                 "./" + escape,  all.substr(0, 80), all.substr(80, 80),
                                 all.substr(160)};
    for (const std::string& n : names) {
        Semaphore s;
        ASSERT_EQ(Semaphore::Create(n.c_str(), 1, 1, s), Status::kOk) << n.size();
        std::string file;
        ASSERT_TRUE(NamespaceDir::EncodeName(n.c_str(), file));
        EXPECT_EQ(file.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                         "0123456789_-%~"),
                  std::string::npos)
            << file;
        EXPECT_EQ(access((NamespaceDir::Path() + "/" + file).c_str(), F_OK), 0) << file;
        Semaphore again;
        EXPECT_EQ(Semaphore::Open(n.c_str(), again), Status::kOk);
        EXPECT_EQ(again.Wait(0), WaitResult::kSignalled) << "the same object";
    }
    std::string parent = NamespaceDir::Path() + "/..";
    EXPECT_NE(access((parent + "/" + escape).c_str(), F_OK), 0);
    EXPECT_NE(access(("/" + escape).c_str(), F_OK), 0);
}

TEST(PosixNamespace, ALongNameHashedToAnotherNamesFileIsRefusedNotAliased) {
    std::string a = UniqueName("a") + std::string(230, 'a');
    std::string b = UniqueName("b") + std::string(230, 'b');
    std::string fileA = FileOf(a), fileB = FileOf(b);
    ASSERT_EQ(fileA[NamespaceDir::Path().size() + 1], '~') << "long names are hashed";
    Mutex m;
    ASSERT_EQ(Mutex::Create(a.c_str(), m), Status::kOk);
    // What a collision would look like: b's file is a's live object.
    ASSERT_EQ(link(fileA.c_str(), fileB.c_str()), 0);
    Mutex other;
    EXPECT_EQ(Mutex::Open(b.c_str(), other), Status::kFailed);
    EXPECT_EQ(Mutex::Create(b.c_str(), other), Status::kFailed);
    EXPECT_FALSE(other.Valid());
    unlink(fileB.c_str());
    Mutex again;
    EXPECT_EQ(Mutex::Open(a.c_str(), again), Status::kOk);
}

TEST(PosixNamespace, ADirectoryThatIsNotPrivateIsRefusedAndLeftAlone) {
    struct Case {
        const char* what;
        void (*make)(const std::string& path);
        bool needsRoot;
    };
    const Case cases[] = {
        {"group and other may read", [](const std::string& p) { mkdir(p.c_str(), 0755); }, false},
        {"anyone may write",
         [](const std::string& p) {
             mkdir(p.c_str(), 0700);
             chmod(p.c_str(), 0777);
         },
         false},
        {"owned by another user",
         [](const std::string& p) {
             mkdir(p.c_str(), 0700);
             if (chown(p.c_str(), kOtherUid, kOtherUid) != 0) perror("chown");
         },
         true},
        {"a symbolic link to a private directory",
         [](const std::string& p) {
             mkdir((p + "-target").c_str(), 0700);
             if (symlink((p + "-target").c_str(), p.c_str()) != 0) perror("symlink");
         },
         false},
        {"a plain file",
         [](const std::string& p) { close(open(p.c_str(), O_CREAT | O_WRONLY, 0600)); }, false},
    };
    for (const Case& c : cases) {
        if (c.needsRoot && geteuid() != 0) continue;
        std::string path = ScratchDir("dir");
        c.make(path);
        FileState before = Snapshot(path);
        {
            NamespaceScope scope(path);
            ExpectAllRefused(UniqueName("inside"), Status::kAccessDenied, c.what);
        }
        FileState after = Snapshot(path);
        EXPECT_EQ(after.st.st_mode, before.st.st_mode) << c.what;
        EXPECT_EQ(after.st.st_uid, before.st.st_uid) << c.what;
        RemoveTree(path);
        RemoveTree(path + "-target");
    }
}

TEST(PosixNamespace, ADirectoryOpenedUpAfterUseIsRefusedFromThenOn) {
    std::string path = ScratchDir("opened");
    NamespaceScope scope(path);
    std::string name = UniqueName("obj");
    {
        Mutex m;
        ASSERT_EQ(Mutex::Create(name.c_str(), m), Status::kOk);
        ASSERT_EQ(chmod(path.c_str(), 0755), 0);
        Mutex other;
        EXPECT_EQ(Mutex::Open(name.c_str(), other), Status::kAccessDenied);
        EXPECT_EQ(Mutex::Create(UniqueName("new").c_str(), other), Status::kAccessDenied);
        ASSERT_EQ(chmod(path.c_str(), 0700), 0);
    }
    RemoveTree(path);
}

TEST(PosixNamespace, FilesThisLayerDidNotMakeAreRefusedAndLeftAsTheyWere) {
    // A real section's file, to forge from.
    std::string model = UniqueName("model");
    Section real;
    ASSERT_EQ(Section::Create(model.c_str(), 100, real), Status::kOk);
    const std::string modelBytes = ReadAll(FileOf(model));
    ASSERT_EQ(modelBytes.size(), 8192u);

    struct Case {
        const char* what;
        Status expected;
        bool needsRoot;
        void (*make)(const std::string& path, const std::string& model);
    };
    const Case cases[] = {
        {"another user's file", Status::kAccessDenied, true,
         [](const std::string& p, const std::string& m) {
             WriteFile(p, m, 0600);
             if (chown(p.c_str(), kOtherUid, kOtherUid) != 0) perror("chown");
         }},
        {"readable by others", Status::kAccessDenied, false,
         [](const std::string& p, const std::string& m) { WriteFile(p, m, 0644); }},
        {"empty", Status::kCorrupt, false,
         [](const std::string& p, const std::string&) { WriteFile(p, "", 0600); }},
        {"shorter than a header", Status::kCorrupt, false,
         [](const std::string& p, const std::string& m) { WriteFile(p, m.substr(0, 100), 0600); }},
        {"a section cut short", Status::kCorrupt, false,
         [](const std::string& p, const std::string& m) { WriteFile(p, m.substr(0, 4096), 0600); }},
        {"not an object", Status::kCorrupt, false,
         [](const std::string& p, const std::string&) {
             WriteFile(p, std::string(8192, 'x'), 0600);
         }},
        // A whole object, but its header carries another name.
        {"another name's object", Status::kFailed, false,
         [](const std::string& p, const std::string& m) { WriteFile(p, m, 0600); }},
        {"a directory", Status::kCorrupt, false,
         [](const std::string& p, const std::string&) { mkdir(p.c_str(), 0700); }},
        {"a symbolic link", Status::kCorrupt, false,
         [](const std::string& p, const std::string&) {
             if (symlink("/etc/passwd", p.c_str()) != 0) perror("symlink");
         }},
        {"a fifo", Status::kCorrupt, false,
         [](const std::string& p, const std::string&) { mkfifo(p.c_str(), 0600); }},
    };
    for (const Case& c : cases) {
        if (c.needsRoot && geteuid() != 0) continue;
        std::string name = UniqueName("forged");
        std::string path = FileOf(name);
        c.make(path, modelBytes);
        FileState before = Snapshot(path);
        ASSERT_TRUE(before.exists) << c.what;
        ExpectAllRefused(name, c.expected, c.what);
        NamespaceDir::Ref dir;
        ASSERT_EQ(NamespaceDir::Get(dir), Status::kOk);
        NamespaceDir::Sweep(dir);
        ExpectUnchanged(before, path, c.what);
        RemoveTree(path);
    }
}

// A file of this layer's own format under the right name, whose header words
// lie about the file: the sizes a reader would map by, or a semaphore's
// maximum. Each is refused before anything is mapped by its words, and left
// as it was (no process could tell whose it is).
TEST(PosixNamespace, HeadersWhoseWordsDisagreeWithTheFileAreRefusedAndLeftAsTheyWere) {
    struct Case {
        const char* what;
        ObjectKind kind;
        void (*patch)(ObjectHeader& h, std::string& bytes);
    };
    const Case cases[] = {
        {"a section larger than its file", ObjectKind::kSection,
         [](ObjectHeader& h, std::string&) { h.dataSize = 1 << 20; }},
        {"a section whose data starts past the header page", ObjectKind::kSection,
         [](ObjectHeader& h, std::string&) { h.dataOffset = 2 * 4096; }},
        {"a section of no data", ObjectKind::kSection,
         [](ObjectHeader& h, std::string&) { h.dataSize = 0; }},
        {"a mutex that claims data", ObjectKind::kMutex,
         [](ObjectHeader& h, std::string&) { h.dataSize = 16; }},
        {"a mutex file longer than its header", ObjectKind::kMutex,
         [](ObjectHeader&, std::string& bytes) { bytes.append(4096, '\0'); }},
        {"a semaphore of maximum 0", ObjectKind::kSemaphore,
         [](ObjectHeader& h, std::string&) { h.payload.semaphore.maximum = 0; }},
    };
    for (const Case& c : cases) {
        const std::string name = UniqueName("lying");
        const std::string path = FileOf(name);
        std::string bytes;
        {
            // A real object under the name, its bytes kept; gone once closed.
            Section s;
            Mutex m;
            Semaphore e;
            const Status made =
                c.kind == ObjectKind::kSection ? Section::Create(name.c_str(), 100, s)
                : c.kind == ObjectKind::kMutex ? Mutex::Create(name.c_str(), m)
                                               : Semaphore::Create(name.c_str(), 0, 5, e);
            ASSERT_EQ(made, Status::kOk) << c.what;
            bytes = ReadAll(path);
        }
        ASSERT_GE(bytes.size(), sizeof(ObjectHeader)) << c.what;
        ObjectHeader h;
        std::memcpy(&h, bytes.data(), sizeof h);
        c.patch(h, bytes);
        std::memcpy(bytes.data(), &h, sizeof h);
        WriteFile(path, bytes, 0600);
        FileState before = Snapshot(path);
        ExpectAllRefused(name, Status::kCorrupt, c.what);
        NamespaceDir::Ref dir;
        ASSERT_EQ(NamespaceDir::Get(dir), Status::kOk);
        NamespaceDir::Sweep(dir);
        ExpectUnchanged(before, path, c.what);
        RemoveTree(path);
    }
}

TEST_ROLE(hold_in_namespace) {
    // args: signal name, object name. Holds a section and a mutex until
    // killed.
    Section s;
    Mutex m;
    if (Section::Create(args[1].c_str(), 100000, s) != Status::kOk) return 10;
    if (Mutex::Create((args[1] + "_m").c_str(), m) != Status::kOk) return 11;
    if (!sessionlink::testing::SignalParent(args[0])) return 12;
    return sessionlink::testing::SleepUntilKilled();
}

TEST_ROLE(touch_namespace) {
    // args: object name. A process's first use of a namespace.
    Mutex m;
    return Mutex::Create(args[0].c_str(), m) == Status::kOk ? 0 : 10;
}

TEST(PosixNamespace, ThePilesOfKilledProcessesGoAtTheNextProcessStart) {
    std::string path = ScratchDir("pile");
    NamespaceScope scope(path);
    auto countFiles = [&] {
        int n = 0;
        std::string cmd = "ls -A '" + path + "' | wc -l";
        FILE* p = popen(cmd.c_str(), "r");
        if (p != nullptr) {
            if (fscanf(p, "%d", &n) != 1) n = -1;
            pclose(p);
        }
        return n;
    };
    std::string signalName = UniqueName("signal");
    Semaphore signal = MakeSignal(signalName);
    for (int i = 0; i < 3; ++i) {
        ChildProcess child("hold_in_namespace", {signalName, UniqueName("dead")});
        ASSERT_TRUE(WaitForChild(signal, child)) << child.Output();
        child.Kill();
        // The killed child's two objects and the signal: each child, as it
        // started, swept away what the one before it left.
        EXPECT_EQ(countFiles(), 3) << i;
    }
    ChildProcess next("touch_namespace", {UniqueName("fresh")});
    EXPECT_EQ(next.Wait(kChildTimeoutMs), 0u) << next.Output();
    EXPECT_EQ(countFiles(), 1) << "only the live signal is left";
    signal.Close();
    EXPECT_EQ(countFiles(), 0);
    RemoveTree(path);
}

TEST_ROLE(other_user_tries) {
    // args: object file path. As another user: the file must be neither
    // readable nor writable, and the namespace must refuse this user.
    if (geteuid() != 0) return kSkipped;
    if (setgid(kOtherUid) != 0 || setuid(kOtherUid) != 0) return kSkipped;
    // A changed user clears the dumpable flag, which the leak checker of a
    // sanitized build needs to inspect this process at exit.
    prctl(PR_SET_DUMPABLE, 1);
    int code = 0;
    if (open(args[0].c_str(), O_RDONLY) >= 0) code |= 1;
    if (open(args[0].c_str(), O_RDWR) >= 0) code |= 2;
    struct stat st {};
    if (stat(args[0].c_str(), &st) == 0) code |= 4;  // the directory hides even its entries
    Section s;
    std::string name = args[1];
    if (Section::Open(name.c_str(), s) != Status::kAccessDenied) code |= 8;
    if (IsHeldByLiveProcess(ObjectKind::kSection, name.c_str())) code |= 16;
    return code;
}

TEST(PosixNamespace, AnotherUserCanNeitherReadNorOpenThisUsersObjects) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become a second user";
    std::string name = UniqueName("private");
    Section s;
    ASSERT_EQ(Section::Create(name.c_str(), 100, s), Status::kOk);
    ChildProcess child("other_user_tries", {FileOf(name), name});
    uint32_t code = child.Wait(kChildTimeoutMs);
    if (code == static_cast<uint32_t>(kSkipped)) GTEST_SKIP() << "no second user here";
    EXPECT_EQ(code, 0u) << "bits: 1 read, 2 write, 4 stat, 8 open, 16 probe\n" << child.Output();
}

// The keeper's stop clears every mark it set, to 0 (no FUTEX_OWNER_DIED left
// behind), and takes nothing else: an object still held stays alive to the
// probe, which then tests the holder lock, and goes when it is closed. An
// object made afterwards gets no mark and is just as alive. The keeper is
// gone for the rest of this process.
TEST(PosixNamespace, StoppingTheKeeperClearsTheMarksAndKeepsTheObjects) {
    auto marks = [](const std::string& name) {
        ObjectHeader h{};
        std::string bytes = ReadAll(FileOf(name));
        if (bytes.size() >= sizeof h) std::memcpy(&h, bytes.data(), sizeof h);
        std::vector<uint32_t> set;
        for (const auto& slot : h.slots) {
            if (slot.futex != 0) set.push_back(slot.futex);
        }
        return set;
    };
    const std::string held = UniqueName("held");
    Mutex m;
    ASSERT_EQ(Mutex::Create(held.c_str(), m), Status::kOk);
    ASSERT_EQ(marks(held).size(), 1u) << "marked by this process's keeper";
    EXPECT_TRUE(IsHeldByLiveProcess(ObjectKind::kMutex, held.c_str()));

    HolderKeeper::Stop();
    EXPECT_TRUE(marks(held).empty());
    EXPECT_TRUE(IsHeldByLiveProcess(ObjectKind::kMutex, held.c_str()));
    const std::string later = UniqueName("later");
    Section s;
    ASSERT_EQ(Section::Create(later.c_str(), 100, s), Status::kOk);
    EXPECT_TRUE(marks(later).empty());
    EXPECT_TRUE(IsHeldByLiveProcess(ObjectKind::kSection, later.c_str()));

    m.Close();
    s.Close();
    EXPECT_FALSE(IsHeldByLiveProcess(ObjectKind::kMutex, held.c_str()));
    EXPECT_FALSE(IsHeldByLiveProcess(ObjectKind::kSection, later.c_str()));
}

TEST_ROLE(hold_many) {
    // args: signal name, name prefix, count. Holds `count` semaphores named
    // prefix + index, made in index order, until killed.
    const size_t count = std::stoul(args[2]);
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0) return 10;
    if (files.rlim_cur < count + 100) {
        if (files.rlim_max < count + 100) return kSkipped;
        files.rlim_cur = count + 100;
        if (setrlimit(RLIMIT_NOFILE, &files) != 0) return kSkipped;
    }
    std::vector<Semaphore> held(count);
    for (size_t i = 0; i < count; ++i) {
        if (Semaphore::Create((args[1] + std::to_string(i)).c_str(), 0, 1, held[i]) !=
            Status::kOk) {
            std::printf("create %zu failed\n", i);
            return 11;
        }
    }
    if (!sessionlink::testing::SignalParent(args[0])) return 12;
    return sessionlink::testing::SleepUntilKilled();
}

// When a thread dies the kernel clears the marks of at most 2048 entries of
// its robust list, newest first. A process holding 2100 objects must leave
// none of its marks set when it is killed: the probes that found its oldest
// and newest objects alive (and keep a look at them) say "gone" at once, and
// each name can be made anew.
TEST(PosixNamespace, AKilledHolderOfMoreObjectsThanTheKernelUnmarksLeavesNoneAlive) {
    constexpr size_t kHeld = 2100;
    constexpr size_t kEachEnd = 30;  // probed at each end: within the probe's cache
    std::string path = ScratchDir("many");
    NamespaceScope scope(path);
    const std::string prefix = UniqueName("held") + "_";
    std::vector<std::string> probed;
    for (size_t i = 0; i < kEachEnd; ++i) {
        probed.push_back(prefix + std::to_string(i));
        probed.push_back(prefix + std::to_string(kHeld - 1 - i));
    }
    {
        std::string signalName = UniqueName("signal");
        Semaphore signal = MakeSignal(signalName);
        ChildProcess child("hold_many", {signalName, prefix, std::to_string(kHeld)});
        if (!WaitForChild(signal, child, kChildTimeoutMs * 3)) {
            if (child.Wait(0) == static_cast<uint32_t>(kSkipped)) {
                GTEST_SKIP() << "the descriptor limit is below " << kHeld;
            }
            FAIL() << "the child did not make its objects\n" << child.Output();
        }
        for (const std::string& n : probed) {
            ASSERT_EQ(ProbeLiveness(ObjectKind::kSemaphore, n.c_str()), Liveness::kAlive) << n;
        }
        child.Kill();
        ASSERT_NE(child.Wait(0), ChildProcess::kNoExit) << "killed and reaped";
        for (const std::string& n : probed) {
            EXPECT_EQ(ProbeLiveness(ObjectKind::kSemaphore, n.c_str()), Liveness::kGone)
                << n << ": after its holder was killed";
        }
        for (const std::string& n : probed) {
            Semaphore again;
            EXPECT_EQ(Semaphore::Create(n.c_str(), 1, 1, again), Status::kOk) << n;
            EXPECT_EQ(again.Wait(0), WaitResult::kSignalled) << n << ": a fresh object";
        }
    }
    RemoveTree(path);
}

TEST_ROLE(third_process_creates) {
    // args: kind (1 section, 2 mutex, 3 semaphore), object name. After a
    // forked child closed its inherited copy, the parent's object must still
    // own the name. Exit code: bits of what went wrong.
    const auto kind = static_cast<ObjectKind>(std::stoi(args[0]));
    const char* name = args[1].c_str();
    int code = 0;
    if (!IsHeldByLiveProcess(kind, name)) code |= 1;
    Section s;
    Mutex m;
    Semaphore e;
    Status made = kind == ObjectKind::kSection ? Section::Create(name, 100, s)
                  : kind == ObjectKind::kMutex ? Mutex::Create(name, m)
                                               : Semaphore::Create(name, 0, 5, e);
    if (made != Status::kAlreadyExists) code |= 2;
    // The parent holds the mutex: this process must not get it too.
    if (kind == ObjectKind::kMutex && m.Valid() && m.Lock(200) != WaitResult::kTimedOut) code |= 4;
    if (code != 0) std::printf("create said %s\n", ToString(made));
    return code;
}

// A child forked while the parent holds an object shares the parent's open
// file description, locks and all. Its close of the inherited handle must
// end nothing: a third process still finds the object alive under its name
// (Create opens it, the probe says alive) and the parent's lock on the
// mutex still excludes it.
TEST(PosixNamespace, AForkedChildClosingAnInheritedHandleLeavesTheParentsObject) {
    for (ObjectKind kind : {ObjectKind::kSection, ObjectKind::kMutex, ObjectKind::kSemaphore}) {
        SCOPED_TRACE(ToString(kind));
        const std::string name = UniqueName("forked");
        Section s;
        Mutex m;
        Semaphore e;
        Status made = kind == ObjectKind::kSection ? Section::Create(name.c_str(), 100, s)
                      : kind == ObjectKind::kMutex ? Mutex::Create(name.c_str(), m)
                                                   : Semaphore::Create(name.c_str(), 0, 5, e);
        ASSERT_EQ(made, Status::kOk);
        if (kind == ObjectKind::kMutex) {
            ASSERT_EQ(m.Lock(0), WaitResult::kSignalled);
        }
        ASSERT_TRUE(IsHeldByLiveProcess(kind, name.c_str()));

        fflush(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            s.Close();
            m.Close();
            e.Close();
            _exit(0);
        }
        int status = -1;
        for (int waited = 0; waited < 2000 && waitpid(child, &status, WNOHANG) == 0; ++waited) {
            usleep(10 * 1000);
        }
        if (!WIFEXITED(status)) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            FAIL() << "the forked child did not end";
        }
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(access(FileOf(name).c_str(), F_OK), 0) << "the child's close removed the file";
        EXPECT_TRUE(IsHeldByLiveProcess(kind, name.c_str()));

        ChildProcess third("third_process_creates", {std::to_string(static_cast<int>(kind)), name});
        EXPECT_EQ(third.Wait(kChildTimeoutMs), 0u)
            << "bits: 1 probe said gone, 2 create made a second object, 4 both hold the mutex\n"
            << third.Output();
        if (kind == ObjectKind::kMutex) {
            EXPECT_TRUE(m.Unlock());
        }
    }
}

namespace {

// Waits up to `ms` for one byte on `fd`; '\0' when none came.
char ReadByte(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    char c = '\0';
    if (poll(&p, 1, ms) == 1 && read(fd, &c, 1) != 1) c = '\0';
    return c;
}

// The thread ids that hold marks in an object's header (its file's bytes).
std::vector<uint32_t> MarkingThreads(const std::string& path) {
    std::vector<uint32_t> tids;
    const std::string bytes = ReadAll(path);
    if (bytes.size() < sizeof(ObjectHeader)) return tids;
    ObjectHeader h;
    std::memcpy(&h, bytes.data(), sizeof h);
    for (const auto& slot : h.slots) {
        if ((slot.futex & FUTEX_TID_MASK) != 0) tids.push_back(slot.futex & FUTEX_TID_MASK);
    }
    return tids;
}

}  // namespace

// A child forked from a process that holds objects has none of the parent's
// threads, the one that keeps its holder marks among them: the library must
// give the child its own on the child's first object. The child makes and
// holds an object of its own, marked by one of its own threads; the object
// lives while the child holds it and is gone when the child closes it and
// exits, or is killed; the parent's object lives through all of it.
TEST(PosixNamespace, AForkedChildHoldsObjectsOfItsOwnWhileTheParentKeepsItsOwn) {
    if (kUnderThreadSanitizer) {
        GTEST_SKIP() << "ThreadSanitizer ends a child of a threaded process that starts a thread";
    }
    const std::string parents = UniqueName("parents");
    Mutex held;
    ASSERT_EQ(Mutex::Create(parents.c_str(), held), Status::kOk);
    ASSERT_FALSE(MarkingThreads(FileOf(parents)).empty()) << "the parent's object has no mark";
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "the child is killed" : "the child closes and exits");
        const std::string childs = UniqueName("childs");
        int toChild[2], fromChild[2];
        ASSERT_EQ(pipe(toChild), 0);
        ASSERT_EQ(pipe(fromChild), 0);
        fflush(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(toChild[1]);
            close(fromChild[0]);
            Section own;
            const bool made = Section::Create(childs.c_str(), 100, own) == Status::kOk;
            const char said = made ? 'k' : 'f';
            if (write(fromChild[1], &said, 1) != 1) _exit(4);
            ReadByte(toChild[0], 20000);  // the parent's word, or its end
            own.Close();
            // exit, not _exit: the library's own ending runs in the child.
            exit(made ? 0 : 3);
        }
        close(toChild[0]);
        close(fromChild[1]);
        const char said = ReadByte(fromChild[0], 10000);
        EXPECT_EQ(said, 'k') << "the child could not make an object (or hung making it)";
        if (said == 'k') {
            const std::vector<uint32_t> marks = MarkingThreads(FileOf(childs));
            EXPECT_EQ(marks.size(), 1u);
            for (uint32_t tid : marks) {
                const std::string task =
                    "/proc/" + std::to_string(child) + "/task/" + std::to_string(tid);
                EXPECT_EQ(access(task.c_str(), F_OK), 0)
                    << "marked by thread " << tid << ", not one of the child's";
            }
            EXPECT_TRUE(IsHeldByLiveProcess(ObjectKind::kSection, childs.c_str()));
        }
        if (killed) {
            kill(child, SIGKILL);
        } else {
            EXPECT_EQ(write(toChild[1], "x", 1), 1);
        }
        int status = -1;
        for (int waited = 0; waited < 1000 && waitpid(child, &status, WNOHANG) == 0; ++waited) {
            usleep(10 * 1000);
        }
        if (!WIFEXITED(status) && !WIFSIGNALED(status)) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            ADD_FAILURE() << "the forked child did not end";
        } else if (!killed) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        }
        close(toChild[1]);
        close(fromChild[0]);
        EXPECT_FALSE(IsHeldByLiveProcess(ObjectKind::kSection, childs.c_str()));
        EXPECT_TRUE(IsHeldByLiveProcess(ObjectKind::kMutex, parents.c_str()));
        Section again;
        EXPECT_EQ(Section::Create(childs.c_str(), 100, again), Status::kOk)
            << "the child's name is not free after it ended";
    }
}

namespace {

// Locks byte 0 (the gate) of a file through a description of its own, as
// another process of the user can.
class GateKeeper {
  public:
    explicit GateKeeper(const std::string& path) : fd(open(path.c_str(), O_RDWR | O_CLOEXEC)) {
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_len = 1;
        held = fd >= 0 && fcntl(fd, F_OFD_SETLK, &fl) == 0;
    }
    ~GateKeeper() { LetGo(); }
    void LetGo() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    bool held = false;

  private:
    int fd;
};

}  // namespace

TEST_ROLE(meet_a_kept_gate) {
    // args: object name. Its file's gate is kept by the parent. Exit code:
    // bits of what went wrong.
    int code = 0;
    if (ProbeLiveness(ObjectKind::kMutex, args[0].c_str()) != Liveness::kAlive) code |= 1;
    Mutex m;
    if (Mutex::Open(args[0].c_str(), m) != Status::kTimedOut) code |= 2;
    if (Mutex::Create(args[0].c_str(), m) != Status::kTimedOut) code |= 4;
    return code;
}

// A gate kept by another process: the probe still answers at once, Open and
// Create give up with kTimedOut, and Close lets go of its handle; the dead
// file it leaves is reclaimed by the first look once the gate is free.
TEST(PosixNamespace, AKeptGateBoundsOpenCreateAndCloseAndNeverStopsTheProbe) {
    const std::string name = UniqueName("kept");
    Mutex m;
    ASSERT_EQ(Mutex::Create(name.c_str(), m), Status::kOk);
    GateKeeper keeper(FileOf(name));
    ASSERT_TRUE(keeper.held);

    ChildProcess child("meet_a_kept_gate", {name});
    EXPECT_EQ(child.Wait(kChildTimeoutMs), 0u)
        << "bits: 1 probe not alive, 2 open not timed out, 4 create not timed out\n"
        << child.Output();

    std::atomic<bool> closed{false};
    std::thread closer([&] {
        m.Close();
        closed = true;
    });
    for (int waited = 0; waited < 1000 && !closed; ++waited) usleep(10 * 1000);
    EXPECT_TRUE(closed) << "Close waited for the kept gate";
    EXPECT_EQ(ProbeLiveness(ObjectKind::kMutex, name.c_str()), Liveness::kGone);
    keeper.LetGo();  // frees the old code's Close too
    closer.join();

    Mutex again;
    EXPECT_EQ(Mutex::Open(name.c_str(), again), Status::kNotFound);
    EXPECT_NE(access(FileOf(name).c_str(), F_OK), 0) << "the dead file was reclaimed";
    EXPECT_EQ(Mutex::Create(name.c_str(), again), Status::kOk);
}

// args: mutex name, signal name, go name. Takes the mutex, says so, waits
// for the go (a semaphore the parent releases), and lets go of it; then
// takes it once more, briefly. Exits 0 whatever the calls answered: what is
// judged is that none of them crashed, hung or reported.
TEST_ROLE(hold_until_go) {
    Mutex m;
    Semaphore go;
    if (Mutex::Open(args[0].c_str(), m) != Status::kOk) return 10;
    if (Semaphore::Open(args[2].c_str(), go) != Status::kOk) return 11;
    if (m.Lock(kChildTimeoutMs) != WaitResult::kSignalled) return 12;
    if (!sessionlink::testing::SignalParent(args[1])) return 13;
    if (go.Wait(kChildTimeoutMs) != WaitResult::kSignalled) return 14;
    std::printf("unlock %d\n", m.Unlock() ? 1 : 0);
    const WaitResult again = m.Lock(200);
    std::printf("lock again %s\n", ToString(again));
    if (again == WaitResult::kSignalled || again == WaitResult::kAbandoned) m.Unlock();
    return 0;
}

// Another process of the user writes into the state of a mutex while a
// thread owns it: pointer-like words (a lock that kept list links in shared
// memory would have its unlock write through them), each word alone or all
// of them, all ones, random words, the id of another live thread, or a freed
// word. The owner's unlock and later locks, and a locker in this process,
// must neither crash nor hang: the mutex is refused, taken as abandoned, or
// waited for within the time-out.
TEST(PosixNamespace, AHeldMutexWhoseStateIsScribbledOnCrashesAndHangsNoOne) {
    // The words from the start of the kind's state, as far as its alignment
    // keeps the page for it.
    constexpr size_t kWords = 64 / 8;
    constexpr uint64_t kAll = (1u << kWords) - 1;
    struct Case {
        std::string what;
        uint64_t words;  // bit w: word w is written
        std::function<uint64_t(size_t word)> value;
    };
    std::mt19937_64 rng(7);
    const uint64_t liveTid = static_cast<uint64_t>(syscall(SYS_gettid));
    std::vector<Case> cases = {
        {"all 'AAAAAAAA'", kAll, [](size_t) { return 0x4141414141414141ull; }},
        {"all ones", kAll, [](size_t) { return ~uint64_t{0}; }},
        {"all random", kAll, [&](size_t) { return rng(); }},
        {"this process's thread as the owner", 1, [&](size_t) { return liveTid; }},
        {"freed", kAll, [](size_t) { return 0; }},
    };
    for (size_t w = 0; w < kWords; ++w)
        cases.push_back({"word " + std::to_string(w) + " alone 'AAAAAAAA'", uint64_t{1} << w,
                         [](size_t) { return 0x4141414141414141ull; }});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = UniqueName("scribbled"), signalName = UniqueName("signal"),
                          goName = UniqueName("go");
        Semaphore signal = MakeSignal(signalName), go;
        ASSERT_EQ(Semaphore::Create(goName.c_str(), 0, 1, go), Status::kOk);
        Mutex m;
        ASSERT_EQ(Mutex::Create(name.c_str(), m), Status::kOk);
        ChildProcess child("hold_until_go", {name, signalName, goName});
        ASSERT_TRUE(WaitForChild(signal, child)) << child.Output();

        const int fd = open(FileOf(name).c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        for (size_t w = 0; w < kWords; ++w) {
            if ((c.words & (uint64_t{1} << w)) == 0) continue;
            const uint64_t v = c.value(w);
            const auto at = static_cast<off_t>(offsetof(ObjectHeader, payload) + 8 * w);
            ASSERT_EQ(pwrite(fd, &v, 8, at), 8);
        }
        close(fd);

        const WaitResult mine = m.Lock(100);
        if (mine == WaitResult::kSignalled || mine == WaitResult::kAbandoned) m.Unlock();
        EXPECT_EQ(go.Release(), Status::kOk);
        EXPECT_EQ(child.Wait(kChildTimeoutMs), 0u) << child.Output();
        EXPECT_EQ(child.Output().find("runtime error"), std::string::npos) << child.Output();
        EXPECT_EQ(child.Output().find("Sanitizer"), std::string::npos) << child.Output();
    }
}

// args: mutex name, signal name. In a pid namespace of its own, with its own
// /proc, a process takes the mutex, says so, and holds it until killed (with
// this process). Exit kSkipped when the system refuses the namespaces.
TEST_ROLE(hold_in_another_pid_namespace) {
    if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) return kSkipped;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kSkipped;
    const pid_t holder = fork();
    if (holder < 0) return 20;
    if (holder == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (mount("proc", "/proc", "proc", 0, nullptr) != 0) _exit(kSkipped);
        Mutex m;
        if (Mutex::Open(args[0].c_str(), m) != Status::kOk) _exit(21);
        if (m.Lock(kChildTimeoutMs) != WaitResult::kSignalled) _exit(22);
        if (!sessionlink::testing::SignalParent(args[1])) _exit(23);
        _exit(sessionlink::testing::SleepUntilKilled());
    }
    int status = 0;
    while (waitpid(holder, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Processes that share the namespace directory from different pid
// namespaces (containers) cannot look up each other's thread ids. A lock
// held by a live thread of another pid namespace must never be taken as
// abandoned: it is waited for until the time-out, and taken as abandoned
// once its holder is gone.
TEST(PosixNamespace, ALockHeldFromAnotherPidNamespaceIsNeverTakenAsAbandoned) {
    const std::string name = UniqueName("mutex"), signalName = UniqueName("signal");
    Semaphore signal = MakeSignal(signalName);
    Mutex m;
    ASSERT_EQ(Mutex::Create(name.c_str(), m), Status::kOk);
    ChildProcess child("hold_in_another_pid_namespace", {name, signalName});
    if (!WaitForChild(signal, child)) {
        if (child.Wait(kChildTimeoutMs) == static_cast<uint32_t>(kSkipped)) {
            GTEST_SKIP() << "no pid and mount namespace of its own here";
        }
        FAIL() << child.Output();
    }
    EXPECT_EQ(m.Lock(300), WaitResult::kTimedOut) << "a live holder's lock was taken";
    child.Kill();
    EXPECT_EQ(m.Lock(kChildTimeoutMs), WaitResult::kAbandoned);
    EXPECT_TRUE(m.Unlock());
}

namespace {

// The lock word of a mutex's file, as any process of the user can read it.
uint64_t LockWordOf(const std::string& name) {
    uint64_t word = 0;
    const int fd = open(FileOf(name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const auto at = static_cast<off_t>(offsetof(ObjectHeader, payload));
    if (pread(fd, &word, sizeof word, at) != static_cast<ssize_t>(sizeof word)) word = 0;
    close(fd);
    return word;
}

}  // namespace

// Two threads sleep on a held mutex. The holder's unlock wakes one of them
// and clears the waiters' bit; the one woken must take the lock with the bit
// set again, since the other still sleeps: else its own unlock would wake
// nobody, and the other would sleep out its whole slice (under contention, a
// convoy of 10 ms waits).
TEST(PosixNamespace, ALockTakenFromSleepersKeepsTheOthersWaitersBit) {
    const std::string name = UniqueName("handover");
    Mutex holder;
    ASSERT_EQ(Mutex::Create(name.c_str(), holder), Status::kOk);
    ASSERT_EQ(holder.Lock(0), WaitResult::kSignalled);
    // The lock word each taker saw as it got the lock, in the order they did.
    std::atomic<int> taken{0};
    std::atomic<uint64_t> words[2] = {0, 0};
    std::vector<std::thread> sleepers;
    for (int i = 0; i < 2; ++i)
        sleepers.emplace_back([&] {
            Mutex m;
            if (Mutex::Open(name.c_str(), m) != Status::kOk) return;
            if (m.Lock(kChildTimeoutMs) != WaitResult::kSignalled) return;
            words[taken.fetch_add(1)] = LockWordOf(name);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            m.Unlock();
        });
    // Both asleep on it: the bit is set, and a moment more lets the second
    // reach its futex wait too.
    for (int i = 0; i < 2000 && (LockWordOf(name) & FUTEX_WAITERS) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_NE(LockWordOf(name) & FUTEX_WAITERS, 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(holder.Unlock());
    for (std::thread& t : sleepers) t.join();
    ASSERT_EQ(taken, 2);
    EXPECT_NE(words[0] & FUTEX_WAITERS, 0u)
        << "the first taker, with the other asleep, cleared the waiters' bit: " << std::hex
        << words[0];
}

namespace {

// The read() calls this process has made so far (/proc/self/io's syscr).
long ReadCalls() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long value = -1;
    while (io >> key >> value)
        if (key == "syscr:") return value;
    return -1;
}

}  // namespace

// A try against a live owner asks about it (a read of /proc) at most once per
// 10 ms through one handle: a poster that tries a busy ring before each write
// paid that read every time, and a 4 KiB stream ran at a fifth of its speed.
// A try still sees an owner that ended.
TEST(PosixNamespace, TriesOfABusyLockLookAtTheOwnerSeldomAndStillSeeItEnd) {
    const std::string name = UniqueName("trylook");
    Mutex mine;
    ASSERT_EQ(Mutex::Create(name.c_str(), mine), Status::kOk);
    std::atomic<bool> held{false}, release{false};
    std::thread owner([&] {
        Mutex m;
        if (Mutex::Open(name.c_str(), m) != Status::kOk || m.Lock(0) != WaitResult::kSignalled)
            return;
        held = true;
        for (int i = 0; i < 10000 && !release; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Ends owning it.
    });
    for (int i = 0; i < 5000 && !held; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(held);
    const auto start = std::chrono::steady_clock::now();
    const long before = ReadCalls();
    int tries = 0;
    for (; tries < 20000; ++tries) ASSERT_EQ(mine.Lock(0), WaitResult::kTimedOut);
    const long reads = ReadCalls() - before;
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    EXPECT_LE(reads, ms / 10 + 3) << tries << " tries in " << ms << " ms";
    release = true;
    owner.join();
    WaitResult r = WaitResult::kTimedOut;
    for (int i = 0; i < 1000 && r == WaitResult::kTimedOut; ++i) {
        r = mine.Lock(0);
        if (r == WaitResult::kTimedOut) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(r, WaitResult::kAbandoned);
    if (r == WaitResult::kAbandoned) mine.Unlock();
}
