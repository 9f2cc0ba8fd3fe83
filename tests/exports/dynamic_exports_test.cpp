// Every exported function resolved at run time with GetProcAddress, under its
// plain name and under its decorated name, and called through each to show
// that the name leads to the working function. This binary does not import
// the DLL: it loads it like a caller that knows only the names.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sessionlink/sessionlink.h"
#include "support/child_process.h"
#include "support/message_pump.h"

using sessionlink::testing::PumpUntil;
using sessionlink::testing::UniqueName;

namespace {

// {plain, decorated} of every function, derived from the header for this
// build's architecture by scripts/export_names.py.
struct DerivedName {
    // The key: a case finds its row by comparing this text with its own, so both tables must spell
    // the name alike.
    const char* plain;
    const char* decorated;
};
// The included rows become the initialisers and the array takes its size from them, so a new
// export needs no change here, but it does need an entry in kCases and a new expected count in the
// coverage test.
constexpr DerivedName kDerived[] = {
#include "export_table.inc"
};
// The functions exported under their plain name only.
constexpr const char* kPlainOnly[] = {
#include "plain_only_table.inc"
};

// An upper bound on waiting, not a delay: a condition that comes true ends the wait sooner. Calls
// that take an int timeout get it through a cast.
constexpr uint32_t kSoonMs = 15000;

// The load runs once, on the first call, and its result is kept even when it is null, so the tests
// assert it before they resolve anything. The module is never freed, which keeps every resolved
// address valid to the end of the process.
HMODULE Library() {
    static HMODULE module = [] {
        wchar_t path[MAX_PATH];
        DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
        std::wstring dir(path, n);
        // The full path makes the loader take the DLL beside this program. For C:\t\a.exe the last
        // separator is at index 4, so the first 5 characters, C:\t\, are kept. With no separator,
        // npos + 1 wraps to 0 and the bare file name is left.
        return LoadLibraryW(
            (dir.substr(0, dir.find_last_of(L"\\/") + 1) + L"sessionlink.dll").c_str());
    }();
    return module;
}

// Fn comes from decltype of the header's declaration, so the pointer carries the declared
// signature and calling convention. The operand of decltype is not evaluated, so naming the
// function there makes no import of it.
template <typename Fn>
Fn Resolve(const char* name) {
    // A name the DLL does not export gives null here, and nothing checks it before the call. The
    // step through void* lets one function pointer type be turned into an unrelated one without a
    // compiler warning.
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(Library(), name)));
}

// A helper call through the plain name, for setting up and observing around
// the function under test.
#define PLAIN(fn) Resolve<decltype(&fn)>(#fn)
// The function under test, resolved by whichever name the case runs under.
#define AS(fn) reinterpret_cast<decltype(&fn)>(under)

// What a session's handlers saw.
struct Inbox {
    // Conditions compare this count with exactly 1, so a packet delivered twice fails a case as
    // surely as one that never comes.
    int packets = 0;
    int msgType = 0;
    std::string body;
    std::string src;
    // The pointer the handler was called with, which RoundTrip compares with the address of its
    // own inbox.
    void* userData = nullptr;
    int failures = 0;
    std::string failedName;
    int undelivered = 0;
    // Stays -1 until a notice arrives; the case waits for the count before it looks at the reason.
    int undeliveredReason = -1;
};

void SESSIONLINK_CALL OnPacket(void* userData, const tagSharePacketData* p) {
    auto* inbox = static_cast<Inbox*>(userData);
    inbox->packets++;
    inbox->userData = userData;
    inbox->msgType = p->msgType;
    // The length comes from dataLen and not from a terminator, so zero bytes in the body are kept.
    // The copy lets a case compare the body after the handler has returned.
    inbox->body.assign(reinterpret_cast<const char*>(p->data), p->dataLen);
    inbox->src = p->srcManager;
}

void SESSIONLINK_CALL OnSendFail(void* userData, const char* managerName) {
    auto* inbox = static_cast<Inbox*>(userData);
    inbox->failures++;
    inbox->failedName = managerName;
}

// Counted apart from OnSendFail because one packet to a missing manager raises both. The names and
// the message type are ignored, as only the reason is checked.
void SESSIONLINK_CALL OnUndelivered(void* userData, const char*, const char*, int, int reason) {
    auto* inbox = static_cast<Inbox*>(userData);
    inbox->undelivered++;
    inbox->undeliveredReason = reason;
}

// A started manager on this thread with one session, "inbox", registered;
// each step goes through the plain names unless the case replaces it with
// the function under test.
struct Loopback {
    // A case that replaces a setter must do so before Open, which calls all three. The post
    // pointer is read at each Post, so it may be replaced until then.
    decltype(&SessionSetUserData) setUserData = PLAIN(SessionSetUserData);
    decltype(&SessionSetRecvPacketHandler) setRecv = PLAIN(SessionSetRecvPacketHandler);
    decltype(&SessionSetSendFailHandler) setFail = PLAIN(SessionSetSendFailHandler);
    decltype(&SessionPostPacket) post = PLAIN(SessionPostPacket);

    // The receive queue's section is named after the manager for the whole machine, so two
    // loopbacks sharing a name would meet in one queue.
    std::string name = UniqueName("loop");
    void* manager = nullptr;
    void* session = nullptr;
    // Open hands out this member's address as the session's user data, so a Loopback must stay
    // where it is, neither copied nor moved, once it is open.
    Inbox inbox;

    // May fail half way: whatever was created stays in the members, and the destructor cleans up
    // from there.
    bool Open() {
        manager = PLAIN(SessionManagerCreate)();
        session = PLAIN(SessionCreate)();
        if (manager == nullptr || session == nullptr) return false;
        // User data and handlers are set before the session is registered, so no packet can reach
        // a session that has nothing to receive it.
        setUserData(session, &inbox);
        setRecv(session, OnPacket);
        setFail(session, OnSendFail);
        return PLAIN(SessionManagerStart)(manager, name.c_str()) &&
               PLAIN(SessionManagerInitSession)(manager, session, "inbox");
    }
    // The result only says whether the packet was accepted. A post to a name without a manager
    // also returns true, and its failure arrives later through OnSendFail.
    bool Post(const std::string& dest, int msgType, const std::string& body) {
        // Zeroed first, so that fields not set below have a defined value. The pointers borrow
        // from dest and body, which outlive the call.
        tagSharePacketData p{};
        p.destManager = dest.c_str();
        p.sessionName = "inbox";
        p.msgType = msgType;
        p.dataLen = static_cast<int>(body.size());
        // The cast only meets the field's non-const type; the body is not meant to be written
        // through it.
        p.data = reinterpret_cast<unsigned char*>(const_cast<char*>(body.data()));
        return post(session, &p);
    }
    // True when a packet posted to this manager comes back whole.
    bool RoundTrip() {
        // Good for one use per Loopback: after a second packet the count is 2, the test for
        // exactly 1 stays false and the wait runs out. Each field is compared, so whichever
        // function the case replaced shows up here.
        return Post(name, 71, "round trip") &&
               PumpUntil([&] { return inbox.packets == 1; }, kSoonMs) && inbox.msgType == 71 &&
               inbox.body == "round trip" && inbox.src == name && inbox.userData == &inbox;
    }
    // True when a packet to a name no manager runs under comes back as a
    // notice naming it.
    bool FailureNotice() {
        // The name is made afresh, so no manager runs under it. The body is empty, which also
        // sends a packet with dataLen 0. Like RoundTrip, it expects the first notice and so works
        // once per Loopback.
        std::string ghost = UniqueName("ghost");
        return Post(ghost, 1, "") && PumpUntil([&] { return inbox.failures == 1; }, kSoonMs) &&
               inbox.failedName == ghost;
    }
    // The order matters: stop, wait for the workers, destroy the manager, and only then drop the
    // session. Members are destroyed after this body, so the inbox outlives every step that could
    // still call a handler. The results are ignored because some cases have already stopped the
    // manager.
    ~Loopback() {
        if (manager != nullptr) {
            PLAIN(SessionManagerStop)(manager);
            PLAIN(SessionManagerWaitForEnd)(manager);
            PLAIN(SessionManagerDestroy)(manager);
        }
        // A case that gives up the caller's reference itself sets session to null, so that it is
        // not dropped twice.
        if (session != nullptr) PLAIN(SessionDestroy)(session);
    }
};

// A region handle for one case.
struct Region {
    void* h = PLAIN(ShareMemoryCreate)();
    std::string name = UniqueName("region");
    // Runs on each way out of a case, also when a check failed early, so no section outlives the
    // case that made it.
    ~Region() { PLAIN(ShareMemoryDestroy)(h); }
    bool Init(unsigned long capacity = 64) {
        return PLAIN(ShareMemoryInit)(h, name.c_str(), capacity);
    }
    // Adds the characters without a terminator: "shared" adds 6 bytes. False is the library's
    // refusal, for instance when the data does not fit.
    bool Append(const std::string& s) {
        return PLAIN(ShareMemoryAppendData)(
            h, reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())),
            static_cast<unsigned long>(s.size()));
    }
};

// The used length must match before memcmp runs, so this is an exact match and not a prefix test,
// and the comparison never reads past the bytes in use.
bool Contains(void* region, const std::string& s) {
    const unsigned char* buffer = PLAIN(ShareMemoryGetBuffer)(region);
    return buffer != nullptr && PLAIN(ShareMemoryGetUseLength)(region) == s.size() &&
           std::memcmp(buffer, s.data(), s.size()) == 0;
}

// True when a region by this name can be connected to (someone holds it).
bool Reachable(const std::string& name) {
    // The probe becomes a holder itself while connected. Its destructor lets go before the caller
    // gets the answer, so probing does not keep the region alive.
    Region probe;
    bool connected = PLAIN(ShareMemoryConnect)(probe.h, name.c_str());
    return connected;
}

// The name a started manager's receive queue section has on the machine.
std::string QueueSection(const std::string& manager) {
    // Must match the name the library builds: for a manager "a" it is
    // a_RECV_DATA_QUEUE_SPQ_SHAREMEMORY. The SessionManagerWaitForEnd case looks for the section
    // before and after the wait, so a wrong suffix fails its first look.
    return manager + "_RECV_DATA_QUEUE_SPQ_SHAREMEMORY";
}

// The call is a plain function pointer, so the lambdas capture nothing: each case builds its own
// objects and gets the tested address only through its parameter, which AS casts to the right
// type.
struct Case {
    const char* plain;
    // Calls the function under test (resolved by one of its names) and
    // returns whether it did its work.
    bool (*call)(void* under);
};

// Each case runs twice in one process, under the plain and then the decorated name. It must
// therefore leave nothing behind that would upset the second run, and take its names from
// UniqueName.
const Case kCases[] = {
    // ShareMemory family.
    {"ShareMemoryCreate",
     [](void* under) {
         void* h = AS(ShareMemoryCreate)();
         // A new handle must not claim a region yet, so a false answer from the check is part of
         // success.
         bool ok = h != nullptr && !PLAIN(ShareMemoryCheckInit)(h);
         PLAIN(ShareMemoryDestroy)(h);
         return ok;
     }},
    {"ShareMemoryDestroy",
     [](void* under) {
         void* h = PLAIN(ShareMemoryCreate)();
         std::string name = UniqueName("destroyed");
         // The region must be seen to exist first; otherwise not finding it at the end would prove
         // nothing about the destroy.
         bool ok = PLAIN(ShareMemoryInit)(h, name.c_str(), 64) && Reachable(name);
         AS(ShareMemoryDestroy)(h);  // closes the section: nobody else holds it
         return ok && !Reachable(name);
     }},
    {"ShareMemoryInit",
     [](void* under) {
         Region r;
         // The length must be the 100 bytes asked for, not a size rounded up to a page.
         return AS(ShareMemoryInit)(r.h, r.name.c_str(), 100) && PLAIN(ShareMemoryCheckInit)(r.h) &&
                PLAIN(ShareMemoryGetLength)(r.h) == 100 && PLAIN(ShareMemoryGetUseLength)(r.h) == 0;
     }},
    {"ShareMemoryConnect",
     [](void* under) {
         Region owner, reader;
         // The data is appended before the reader connects, so connecting must show the existing
         // contents and not start the region afresh.
         return owner.Init() && owner.Append("shared") &&
                AS(ShareMemoryConnect)(reader.h, owner.name.c_str()) &&
                Contains(reader.h, "shared");
     }},
    {"ShareMemoryDisconnect",
     [](void* under) {
         Region r;
         return r.Init() && AS(ShareMemoryDisconnect)(r.h) && !PLAIN(ShareMemoryCheckInit)(r.h) &&
                !Reachable(r.name);
     }},
    {"ShareMemoryGetName",
     [](void* under) {
         Region r;
         return r.Init() && std::string(AS(ShareMemoryGetName)(r.h)) == r.name;
     }},
    {"ShareMemoryCheckInit",
     [](void* under) {
         Region r;
         return !AS(ShareMemoryCheckInit)(r.h) && r.Init() && AS(ShareMemoryCheckInit)(r.h);
     }},
    {"ShareMemoryGetLength",
     [](void* under) {
         Region r;
         return AS(ShareMemoryGetLength)(r.h) == 0 && r.Init(200) &&
                AS(ShareMemoryGetLength)(r.h) == 200;
     }},
    {"ShareMemoryGetBuffer",
     [](void* under) {
         Region r;
         unsigned char* buffer = nullptr;
         // Init and Append come first, and the assignment inside the condition stops the chain on
         // a null buffer before memcmp reads it.
         return r.Init() && r.Append("bytes") && (buffer = AS(ShareMemoryGetBuffer)(r.h)) &&
                std::memcmp(buffer, "bytes", 5) == 0;
     }},
    {"ShareMemoryGetUseLength",
     [](void* under) {
         Region r;
         // 0xFFFFFFFF means that the handle has no region, as opposed to 0 for a region that is
         // still empty.
         return AS(ShareMemoryGetUseLength)(r.h) == 0xFFFFFFFFul && r.Init() && r.Append("12345") &&
                AS(ShareMemoryGetUseLength)(r.h) == 5;
     }},
    {"ShareMemoryAppendData",
     [](void* under) {
         Region r;
         unsigned char data[8] = {9, 8, 7, 6, 5, 4, 3, 2};
         // After the refused append the region must still hold just the first 8 bytes: a refusal
         // may not write a part.
         return r.Init(12) && AS(ShareMemoryAppendData)(r.h, data, 8) &&
                !AS(ShareMemoryAppendData)(r.h, data, 8) &&  // 16 bytes do not fit in 12
                Contains(r.h, std::string(data, data + 8));
     }},
    {"ShareMemoryGetHandle",
     [](void* under) {
         Region r;
         DWORD flags = 0;
         // GetHandleInformation succeeds only for a handle open in this process, so this shows
         // more than a non-null value would.
         return r.Init() && GetHandleInformation(AS(ShareMemoryGetHandle)(r.h), &flags) != 0;
     }},

    // SessionManager family.
    {"SessionManagerCreate",
     [](void* under) {
         void* m = AS(SessionManagerCreate)();
         std::string name = UniqueName("created");
         bool ok = m != nullptr && PLAIN(SessionManagerStart)(m, name.c_str()) &&
                   PLAIN(SessionManagerCheckDestActive)(m, name.c_str());
         PLAIN(SessionManagerDestroy)(m);
         return ok;
     }},
    {"SessionManagerDestroy",
     [](void* under) {
         void* m = PLAIN(SessionManagerCreate)();
         // Asks about the other manager from outside, since that one cannot be asked once
         // destroyed. It is never started itself: the check does not need that.
         void* observer = PLAIN(SessionManagerCreate)();
         std::string name = UniqueName("destroyed");
         bool ok = PLAIN(SessionManagerStart)(m, name.c_str()) &&
                   PLAIN(SessionManagerCheckDestActive)(observer, name.c_str());
         AS(SessionManagerDestroy)(m);  // stops a started manager first
         ok = ok && !PLAIN(SessionManagerCheckDestActive)(observer, name.c_str());
         // The same entry point destroys a region handle too.
         Region r;
         ok = ok && r.Init() && Reachable(r.name);
         AS(SessionManagerDestroy)(r.h);
         // The handle is already gone; without this the Region's destructor would destroy it a
         // second time.
         r.h = nullptr;
         PLAIN(SessionManagerDestroy)(observer);
         return ok && !Reachable(r.name);
     }},
    {"SessionManagerStart",
     [](void* under) {
         Loopback observer;
         void* m = PLAIN(SessionManagerCreate)();
         std::string name = UniqueName("started");
         bool ok = observer.Open() && AS(SessionManagerStart)(m, name.c_str()) &&
                   !AS(SessionManagerStart)(m, name.c_str()) &&  // started once
                   PLAIN(SessionManagerCheckDestActive)(observer.manager, name.c_str());
         PLAIN(SessionManagerDestroy)(m);
         return ok;
     }},
    {"SessionManagerStop",
     [](void* under) {
         Loopback l;
         // The second Stop must answer false. The destructor's own Stop then finds the manager
         // stopped as well, which is why it ignores the answer.
         return l.Open() && AS(SessionManagerStop)(l.manager) &&
                !PLAIN(SessionManagerCheckDestActive)(l.manager, l.name.c_str()) &&
                !AS(SessionManagerStop)(l.manager);
     }},
    {"SessionManagerWaitForEnd",
     [](void* under) {
         // Stop leaves the receive queue open until the workers are joined.
         Loopback l;
         return l.Open() && PLAIN(SessionManagerStop)(l.manager) &&
                Reachable(QueueSection(l.name)) && AS(SessionManagerWaitForEnd)(l.manager) == 0 &&
                !Reachable(QueueSection(l.name));
     }},
    {"SessionManagerInitSession",
     [](void* under) {
         Loopback l;
         void* s = PLAIN(SessionCreate)();
         bool ok = l.Open() && AS(SessionManagerInitSession)(l.manager, s, "second") &&
                   !AS(SessionManagerInitSession)(l.manager, s, "third") &&  // registered once
                   PLAIN(SessionManagerGetSession)(l.manager, "second") == s;
         // Drops only the caller's reference. The registration holds its own until the manager
         // stops, which happens when l is destroyed at the end of the case.
         PLAIN(SessionDestroy)(s);
         return ok;
     }},
    {"SessionManagerGetSession",
     [](void* under) {
         Loopback l;
         return l.Open() && AS(SessionManagerGetSession)(l.manager, "inbox") == l.session &&
                AS(SessionManagerGetSession)(l.manager, "nobody") == nullptr;
     }},
    {"SessionManagerCheckDestActive",
     [](void* under) {
         Loopback l;
         return l.Open() && AS(SessionManagerCheckDestActive)(l.manager, l.name.c_str()) &&
                !AS(SessionManagerCheckDestActive)(l.manager, UniqueName("ghost").c_str());
     }},

    // Session family.
    {"SessionCreate",
     [](void* under) {
         Loopback l;
         void* s = AS(SessionCreate)();
         // Being accepted by a manager shows that the new handle really is a session.
         bool ok =
             s != nullptr && l.Open() && PLAIN(SessionManagerInitSession)(l.manager, s, "created");
         PLAIN(SessionDestroy)(s);
         return ok;
     }},
    {"SessionDestroy",
     [](void* under) {
         // The caller's reference goes; the manager's keeps the session
         // registered and delivering until Stop.
         Loopback l;
         bool ok = l.Open();
         AS(SessionDestroy)(l.session);
         ok = ok && PLAIN(SessionManagerGetSession)(l.manager, "inbox") == l.session &&
              l.RoundTrip();
         // The caller's one reference was given up above, so the destructor must not drop another.
         l.session = nullptr;
         return ok;
     }},
    {"SessionPostPacket",
     [](void* under) {
         Loopback l;
         l.post = AS(SessionPostPacket);
         return l.Open() && l.RoundTrip();
     }},
    {"SessionSetUserData",
     [](void* under) {
         Loopback l;
         l.setUserData = AS(SessionSetUserData);
         return l.Open() && l.RoundTrip();
     }},
    {"SessionSetRecvPacketHandler",
     [](void* under) {
         Loopback l;
         l.setRecv = AS(SessionSetRecvPacketHandler);
         return l.Open() && l.RoundTrip();
     }},
    {"SessionSetSendFailHandler",
     [](void* under) {
         Loopback l;
         l.setFail = AS(SessionSetSendFailHandler);
         return l.Open() && l.FailureNotice();
     }},
    {"SessionFactoryRegSessionCreator",
     [](void* under) {
         int token = 0;
         // Any address will do, because the library never looks inside a creator. That matters
         // here: the record stays until the library unloads, long after token is gone.
         tagSessionCreatorNode node{&token};
         std::string name = UniqueName("creator");
         return AS(SessionFactoryRegSessionCreator)(name.c_str(), node) &&
                !AS(SessionFactoryRegSessionCreator)(name.c_str(), node);  // one per name
     }},
};

}  // namespace

// The plain-only functions, each called through the one name it has.
const Case kPlainOnlyCases[] = {
    {"SessionManagerDispatch",
     [](void* under) {
         Loopback loop;
         if (!loop.Open() || !loop.Post(loop.name, 5, "dispatched")) return false;
         // No message pump: the call itself runs the handler, on this thread.
         int handed = 0;
         // 30 turns of 500 add up to 15000, the same bound as kSoonMs. The loop ends as soon as
         // the handler has run.
         for (int turn = 0; turn < 30 && loop.inbox.packets == 0; ++turn) {
             const int n = AS(SessionManagerDispatch)(loop.manager, 500);
             // A negative answer is a refusal, which another turn would not change; 0 only means
             // that nothing came in this turn.
             if (n < 0) return false;
             handed += n;
         }
         bool ok = handed == 1 && loop.inbox.packets == 1 && loop.inbox.body == "dispatched";
         ok = ok && AS(SessionManagerDispatch)(loop.manager, 0) == 0;
         // Another thread than the owner is refused, as are bad handles.
         int fromOther = 0;
         // The join comes before fromOther is read, so the write is finished and the captured
         // locals outlive the thread.
         std::thread([&] { fromOther = AS(SessionManagerDispatch)(loop.manager, 0); }).join();
         return ok && fromOther == -1 && AS(SessionManagerDispatch)(nullptr, 0) == -1 &&
                AS(SessionManagerDispatch)(loop.session, 0) == -1;
     }},
    {"SessionManagerGetDispatchFd",
     [](void* under) {
         Loopback loop;
         // Windows has no descriptor: the wake message does that job.
         return loop.Open() && AS(SessionManagerGetDispatchFd)(loop.manager) == -1 &&
                AS(SessionManagerGetDispatchFd)(nullptr) == -1 &&
                AS(SessionManagerGetDispatchFd)(loop.session) == -1;
     }},
    {"SessionLinkGetLastError",
     [](void* under) {
         const bool refused = !PLAIN(ShareMemoryInit)(nullptr, "x", 16);
         // Read straight after the failing call, because a later successful call resets the code,
         // as the next two lines show.
         const int code = AS(SessionLinkGetLastError)();
         void* region = PLAIN(ShareMemoryCreate)();
         const int cleared = AS(SessionLinkGetLastError)();
         PLAIN(ShareMemoryDestroy)(region);
         return refused && code == SESSIONLINK_E_HANDLE_NOT_LIVE && cleared == SESSIONLINK_OK;
     }},
    {"SessionLinkErrorString",
     [](void* under) {
         return std::string(AS(SessionLinkErrorString)(SESSIONLINK_E_ACCESS_DENIED)) ==
                    "access denied" &&
                std::string(AS(SessionLinkErrorString)(-7)) == "unknown error";
     }},
    {"SessionLinkGetVersion",
     [](void* under) {
         return std::string(AS(SessionLinkGetVersion)()) == SESSIONLINK_VERSION_STRING;
     }},
    {"SessionManagerFlush",
     [](void* under) {
         // The first flush has nothing pending and so must succeed even with a wait of 0; the
         // second has a packet to wait for.
         Loopback loop;
         // Written to its own ring once the flush returns: no pump needed
         // for the record to be there.
         return loop.Open() && AS(SessionManagerFlush)(loop.manager, 0) &&
                loop.Post(loop.name, 1, "flushed") &&
                AS(SessionManagerFlush)(loop.manager, static_cast<int>(kSoonMs)) &&
                !AS(SessionManagerFlush)(nullptr, 0) && !AS(SessionManagerFlush)(loop.session, 0);
     }},
    {"SessionPostPacketWait",
     [](void* under) {
         Loopback loop;
         // Data stays null and dataLen 0: a packet without a body is valid.
         tagSharePacketData p{};
         p.destManager = loop.name.c_str();
         p.sessionName = "inbox";
         p.msgType = 5;
         if (!loop.Open() ||
             !AS(SessionPostPacketWait)(loop.session, &p, static_cast<int>(kSoonMs)))
             return false;
         // In the ring already: the handler runs without a flush.
         const bool arrived = PumpUntil([&] { return loop.inbox.packets == 1; }, kSoonMs);
         // Kept in a variable because p.destManager only points into it, and it must last until
         // the call below.
         const std::string ghost = UniqueName("ghost");
         p.destManager = ghost.c_str();
         // Unlike SessionPostPacket, this call reports a missing destination itself. The last
         // error is read before the call with a null handle, which would replace it.
         return arrived && !AS(SessionPostPacketWait)(loop.session, &p, 1000) &&
                PLAIN(SessionLinkGetLastError)() == SESSIONLINK_E_NO_SUCH_OBJECT &&
                !AS(SessionPostPacketWait)(nullptr, &p, 1000);
     }},
    {"SessionSetUndeliveredHandler",
     [](void* under) {
         Loopback loop;
         if (!loop.Open()) return false;
         AS(SessionSetUndeliveredHandler)(loop.session, OnUndelivered);
         AS(SessionSetUndeliveredHandler)(nullptr, OnUndelivered);  // refused, harmless
         // The same ghost packet must raise both notices. Setting the handler also turns
         // undelivered notices on for the whole process, and they stay on for the cases that
         // follow.
         return loop.FailureNotice() &&
                PumpUntil([&] { return loop.inbox.undelivered == 1; }, kSoonMs) &&
                loop.inbox.undeliveredReason == SESSIONLINK_DEST_GONE;
     }},
    {"SessionManagerGetDestStats",
     [](void* under) {
         Loopback loop;
         SessionManagerDestStats stats{};
         // Tells the library how large the caller's structure is, and must be set before the call.
         stats.size = sizeof stats;
         // A post only queues the packet. Without the flush, written could still be 0 when the
         // figures are read.
         if (!loop.Open() || !loop.Post(loop.name, 1, "counted") ||
             !PLAIN(SessionManagerFlush)(loop.manager, static_cast<int>(kSoonMs)))
             return false;
         return AS(SessionManagerGetDestStats)(loop.manager, loop.name.c_str(), &stats) &&
                stats.size == sizeof stats && stats.written == 1 &&
                stats.lastOutcome == SESSIONLINK_DEST_WRITTEN &&
                !AS(SessionManagerGetDestStats)(loop.manager, "nobody", &stats) &&
                PLAIN(SessionLinkGetLastError)() == SESSIONLINK_E_NO_SUCH_OBJECT &&
                !AS(SessionManagerGetDestStats)(nullptr, loop.name.c_str(), &stats);
     }},
    {"SessionManagerGetStats",
     [](void* under) {
         Loopback loop;
         SessionManagerStats stats{};
         stats.size = sizeof stats;
         if (!loop.Open() || !loop.Post(loop.name, 1, "counted") ||
             !PLAIN(SessionManagerFlush)(loop.manager, static_cast<int>(kSoonMs)))
             return false;
         return AS(SessionManagerGetStats)(loop.manager, &stats) && stats.size == sizeof stats &&
                stats.posted == 1 && stats.written == 1 &&
                !AS(SessionManagerGetStats)(nullptr, &stats) &&
                !AS(SessionManagerGetStats)(loop.manager, nullptr);
     }},
    {"SessionLinkSetSpinBudget",
     [](void* under) {
         // Each call answers with the setting it replaced; put back as found.
         const int before = AS(SessionLinkSetSpinBudget)(0);
         // Each answer shows what the previous call stored: 0 is kept, -5 is stored as -1, and
         // 2000000 is cut to 1000000. The last call both reads that value and restores the setting
         // found at the start.
         const bool ok = AS(SessionLinkSetSpinBudget)(-5) == 0 &&
                         AS(SessionLinkSetSpinBudget)(2000000) == -1 &&
                         AS(SessionLinkSetSpinBudget)(before) == 1000000;
         // Cutting a value to the range is not an error, so the last error must still be OK.
         return ok && PLAIN(SessionLinkGetLastError)() == SESSIONLINK_OK;
     }},
    {"SessionLinkSetLogHandler",
     [](void* under) {
         const SessionLinkLogHandler handler = [](void*, int, int, const char*) {};
         // Level 0 is refused together with a handler but accepted with a null one, which removes
         // the handler. The last call thus leaves none set for later tests.
         return AS(SessionLinkSetLogHandler)(handler, nullptr, SESSIONLINK_LOG_WARNING) &&
                !AS(SessionLinkSetLogHandler)(handler, nullptr, 0) &&
                AS(SessionLinkSetLogHandler)(nullptr, nullptr, 0);
     }},
};

// The tables above cover exactly the functions the header declares.
TEST(DynamicExports, TheTableCoversEveryDeclaredFunction) {
    std::set<std::string> derived, covered;
    for (const DerivedName& d : kDerived) derived.insert(d.plain);
    for (const Case& c : kCases) covered.insert(c.plain);
    // The fixed count guards the generated table: if it came out short, a kCases cut down to match
    // would still compare equal. It must be raised with each function added.
    EXPECT_EQ(derived.size(), 27u);
    EXPECT_EQ(covered, derived);

    std::set<std::string> plainOnly(std::begin(kPlainOnly), std::end(kPlainOnly)), plainCovered;
    for (const Case& c : kPlainOnlyCases) plainCovered.insert(c.plain);
    EXPECT_EQ(plainOnly.size(), 12u);
    EXPECT_EQ(plainCovered, plainOnly);
}

TEST(DynamicExports, PlainOnlyFunctionsWorkUnderTheirPlainName) {
    // A fatal check, because without the module each PLAIN in a case would call through null.
    ASSERT_NE(Library(), nullptr);
    for (const Case& c : kPlainOnlyCases) {
        void* plain = reinterpret_cast<void*>(GetProcAddress(Library(), c.plain));
        // Fatal too: the case calls this address without a check of its own. The result below is
        // only expected, so one failing case does not hide those after it.
        ASSERT_NE(plain, nullptr) << c.plain;
        EXPECT_TRUE(c.call(plain)) << c.plain;
    }
}

TEST(DynamicExports, EveryFunctionWorksUnderItsPlainAndItsDecoratedName) {
    ASSERT_NE(Library(), nullptr);
    for (const Case& c : kCases) {
        // Stays null when no derived row has the case's name, and the assertion after the loop
        // then stops the test before it is used.
        const DerivedName* names = nullptr;
        for (const DerivedName& d : kDerived)
            if (std::strcmp(d.plain, c.plain) == 0) names = &d;
        ASSERT_NE(names, nullptr) << c.plain;
        void* plain = reinterpret_cast<void*>(GetProcAddress(Library(), names->plain));
        void* decorated = reinterpret_cast<void*>(GetProcAddress(Library(), names->decorated));
        ASSERT_NE(plain, nullptr) << names->plain;
        ASSERT_NE(decorated, nullptr) << names->decorated;
        // Both names must lead to one address. If they differ, the test goes on, so the calls
        // below still tell which of the two works.
        EXPECT_EQ(plain, decorated) << names->plain << " and " << names->decorated;
        EXPECT_TRUE(c.call(plain)) << names->plain;
        EXPECT_TRUE(c.call(decorated)) << names->decorated;
    }
    // These two exports are one entry point, which is why the SessionManagerDestroy case can hand
    // it a region handle.
    EXPECT_EQ(GetProcAddress(Library(), "ShareMemoryDestroy"),
              GetProcAddress(Library(), "SessionManagerDestroy"));
}
