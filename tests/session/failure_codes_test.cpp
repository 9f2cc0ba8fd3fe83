// Every failure path of every exported function, through the library as
// callers load it: the call, the failure default it gives, and the code it
// leaves for SessionLinkGetLastError. Success clears the code.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sessionlink/sessionlink.h"
#include "support/child_process.h"

using sessionlink::testing::UniqueName;

namespace {

// All bits set, the value ShareMemoryGetHandle is expected to give for a null handle. A live
// region that was never initialised gives null instead, so the two failure rows for that function
// compare with different values.
void* const kNoRegionHandle = reinterpret_cast<void*>(~uintptr_t{0});

// What every case runs against: regions and managers in each state, and
// sessions registered and not.
struct World {
    void* fresh = ShareMemoryCreate();    // holds no section
    void* full = ShareMemoryCreate();     // 8 bytes, all used
    // The row that starts this manager under a name in use gets past the argument checks and, as
    // AManagerRunsOnce shows, leaves it unable to start again. Later rows still expect
    // SESSIONLINK_E_NOT_STARTED from it, so a failed Start does not count as started. A new row
    // that needs a startable manager should create its own.
    void* idle = SessionManagerCreate();  // never started
    void* running = SessionManagerCreate();
    void* loose = SessionCreate();       // registered nowhere
    void* registered = SessionCreate();  // "s" in running
    // The region, manager and creator names are kept, not made on the spot, because the "name in
    // use" and "name taken" rows must ask for exactly the name that Ready took.
    std::string regionName = UniqueName("codes_region");
    std::string managerName = UniqueName("codes_manager");
    // 300 characters, over the name limit for regions and managers alike: both the ShareMemoryInit
    // and the SessionManagerStart row expect SESSIONLINK_E_NAME_INVALID for it.
    std::string longName = std::string(300, 'n');
    std::string creatorName = UniqueName("codes_creator");
    // Exactly as many bytes as the capacity of `full`, so one append in Ready leaves no room. The
    // rows reuse it as a valid source wherever something other than the data pointer is to be the
    // cause of the refusal.
    unsigned char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};

    // Brings the handles to the states the rows count on, stopping at the first step that fails.
    // The order matters: an append needs an initialised region, and a session can be registered
    // only with a started manager; both are otherwise refused with SESSIONLINK_E_NOT_STARTED.
    bool Ready() {
        // Registered only so that the "name taken" row finds creatorName held; no session is
        // created through it here.
        tagSessionCreatorNode node{this};
        return ShareMemoryInit(full, regionName.c_str(), 8) &&
               ShareMemoryAppendData(full, bytes, 8) &&
               SessionManagerStart(running, managerName.c_str()) &&
               SessionManagerInitSession(running, registered, "s") &&
               SessionFactoryRegSessionCreator(creatorName.c_str(), node);
    }
    // Runs after a partly failed Ready too, since ASSERT_TRUE returns from the test and the world
    // goes out of scope; Stop on a manager that never started is then just refused. The running
    // manager is stopped and waited for before it is destroyed, while the idle one has no run to
    // end.
    ~World() {
        SessionDestroy(registered);
        SessionDestroy(loose);
        SessionManagerStop(running);
        SessionManagerWaitForEnd(running);
        SessionManagerDestroy(running);
        SessionManagerDestroy(idle);
        ShareMemoryDestroy(full);
        ShareMemoryDestroy(fresh);
    }
};

// One row of the failure table. All rows run in order against the same World, so a row must not
// change what later rows or the closing checks rely on.
struct Case {
    // Shown through SCOPED_TRACE when a check fails. The brackets name the one thing wrong with
    // the call.
    const char* call;
    // Makes the call; true when it gave the function's failure default (void
    // functions: always).
    std::function<bool(World&)> fails;
    // What SessionLinkGetLastError must give once `fails` has returned. The call under test
    // therefore has to be the last library call in the lambda, as a later one would replace its
    // code.
    int code;
};

// Builds a packet from the fields the rows vary. Length and data are not tied together, so a row
// can pair length 4 with null data, or length -1 with real bytes. The packet holds the caller's
// pointers, which must stay valid until the post has returned.
tagSharePacketData Record(const World&, const char* dest, const char* session, int length,
                          unsigned char* data) {
    // Filled by position, so a change to the field order of tagSharePacketData must be followed
    // here.
    return tagSharePacketData{1, dest, nullptr, session, 0, length, data};
}

// The failure table, built on the first call and shared from then on. Defaults differ even within
// one function: ShareMemoryGetUseLength gives 0 for a null handle but 0xFFFFFFFF for a region that
// is not initialised. Rows that pass a live handle of the wrong family to a Destroy function also
// rely on the refusal leaving it alive, since later rows use the same handle.
const std::vector<Case>& Cases() {
    // Each row has a single fault, with the other arguments valid where the refusal could
    // otherwise be put down to them. Void functions have no result to judge, so their lambdas use
    // the comma operator: the call is made, then `true` is returned and only the code is tested.
    static const std::vector<Case> cases = {
        // ShareMemory family.
        {"ShareMemoryDestroy(null)", [](World&) { return ShareMemoryDestroy(nullptr), true; },
         SESSIONLINK_E_HANDLE_NOT_LIVE},
        {"ShareMemoryDestroy(session)", [](World& w) { return ShareMemoryDestroy(w.loose), true; },
         SESSIONLINK_E_WRONG_FAMILY},
        {"ShareMemoryInit(null)", [](World&) { return !ShareMemoryInit(nullptr, "r", 8); },
         SESSIONLINK_E_HANDLE_NOT_LIVE},
        {"ShareMemoryInit(manager)", [](World& w) { return !ShareMemoryInit(w.idle, "r", 8); },
         SESSIONLINK_E_WRONG_FAMILY},
        {"ShareMemoryInit(null name)",
         [](World& w) { return !ShareMemoryInit(w.fresh, nullptr, 8); },
         SESSIONLINK_E_INVALID_ARGUMENT},
        {"ShareMemoryInit(capacity above the limit)",
         [](World& w) {
             // 0x7FFFFFF9 is 2147483641, seven below 2^31. The name is new, so the capacity is the
             // only reason to refuse, and `fresh` must still hold no section for the rows that
             // follow.
             return !ShareMemoryInit(w.fresh, UniqueName("big").c_str(), 0x7FFFFFF9ul);
         },
         SESSIONLINK_E_INVALID_ARGUMENT},
        {"ShareMemoryInit(name too long)",
         [](World& w) { return !ShareMemoryInit(w.fresh, w.longName.c_str(), 8); },
         SESSIONLINK_E_NAME_INVALID},
        {"ShareMemoryInit(name in use)",
         [](World& w) { return !ShareMemoryInit(w.fresh, w.regionName.c_str(), 8); },
         SESSIONLINK_E_NAME_IN_USE},
        {"ShareMemoryInit(already initialised)",
         [](World& w) { return !ShareMemoryInit(w.full, UniqueName("again").c_str(), 8); },
         SESSIONLINK_E_ALREADY_STARTED},
        {"ShareMemoryConnect(null)", [](World&) { return !ShareMemoryConnect(nullptr, "r"); },
         SESSIONLINK_E_HANDLE_NOT_LIVE},
        {"ShareMemoryConnect(session)", [](World& w) { return !ShareMemoryConnect(w.loose, "r"); },
         SESSIONLINK_E_WRONG_FAMILY},
        {"ShareMemoryConnect(null name)",
         [](World& w) { return !ShareMemoryConnect(w.fresh, nullptr); },
         SESSIONLINK_E_INVALID_ARGUMENT},
        {"ShareMemoryConnect(no such region)",
         [](World& w) { return !ShareMemoryConnect(w.fresh, UniqueName("nobody").c_str()); },
         SESSIONLINK_E_NO_SUCH_OBJECT},
        {"ShareMemoryConnect(already initialised)",
         [](World& w) { return !ShareMemoryConnect(w.full, w.regionName.c_str()); },
         SESSIONLINK_E_ALREADY_STARTED},
        {"ShareMemoryDisconnect(null)", [](World&) { return !ShareMemoryDisconnect(nullptr); },
         SESSIONLINK_E_HANDLE_NOT_LIVE},
        {"ShareMemoryDisconnect(not initialised)",
         [](World& w) { return !ShareMemoryDisconnect(w.fresh); }, SESSIONLINK_E_NOT_STARTED},
        {"ShareMemoryGetName(null)", [](World&) { return ShareMemoryGetName(nullptr) == nullptr; },
         SESSIONLINK_E_HANDLE_NOT_LIVE},
        {"ShareMemoryGetName(manager)",
         [](World& w) { return ShareMemoryGetName(w.idle) == nullptr; },
         SESSIONLINK_E_WRONG_FAMILY},
        {"ShareMemoryCheckInit(null)", [](World&) { return !ShareMemoryCheckInit(nullptr); },
         SESSIONLINK_E_HANDLE_NOT_LIVE},
        {"ShareMemoryGetLength(null)", [](World&) { return ShareMemoryGetLength(nullptr) == 0; },
         SESSIONLINK_E_HANDLE_NOT_LIVE},
        {"ShareMemoryGetLength(not initialised)",
         [](World& w) { return ShareMemoryGetLength(w.fresh) == 0; }, SESSIONLINK_E_NOT_STARTED},
        {"ShareMemoryGetBuffer(null)",
         [](World&) { return ShareMemoryGetBuffer(nullptr) == nullptr; },
         SESSIONLINK_E_HANDLE_NOT_LIVE},
        {"ShareMemoryGetBuffer(not initialised)",
         [](World& w) { return ShareMemoryGetBuffer(w.fresh) == nullptr; },
         SESSIONLINK_E_NOT_STARTED},
        {"ShareMemoryGetUseLength(null)",
         [](World&) { return ShareMemoryGetUseLength(nullptr) == 0; },
         SESSIONLINK_E_HANDLE_NOT_LIVE},
        {"ShareMemoryGetUseLength(not initialised)",
         [](World& w) { return ShareMemoryGetUseLength(w.fresh) == 0xFFFFFFFFul; },
         SESSIONLINK_E_NOT_STARTED},
        {"ShareMemoryAppendData(null)",
         [](World& w) { return !ShareMemoryAppendData(nullptr, w.bytes, 1); },
         SESSIONLINK_E_HANDLE_NOT_LIVE},
        {"ShareMemoryAppendData(not initialised)",
         [](World& w) { return !ShareMemoryAppendData(w.fresh, w.bytes, 1); },
         SESSIONLINK_E_NOT_STARTED},
        {"ShareMemoryAppendData(null source)",
         [](World& w) { return !ShareMemoryAppendData(w.full, nullptr, 1); },
         SESSIONLINK_E_INVALID_ARGUMENT},
        {"ShareMemoryAppendData(no room)",
         [](World& w) { return !ShareMemoryAppendData(w.full, w.bytes, 1); },
         SESSIONLINK_E_RESOURCES},
        {"ShareMemoryGetHandle(null)",
         [](World&) { return ShareMemoryGetHandle(nullptr) == kNoRegionHandle; },
         SESSIONLINK_E_HANDLE_NOT_LIVE},
        {"ShareMemoryGetHandle(not initialised)",
         [](World& w) { return ShareMemoryGetHandle(w.fresh) == nullptr; },
         SESSIONLINK_E_NOT_STARTED},

        // SessionManager family.
        {"SessionManagerDestroy(null)", [](World&) { return SessionManagerDestroy(nullptr), true; },
         SESSIONLINK_E_HANDLE_NOT_LIVE},
        {"SessionManagerDestroy(session)",
         [](World& w) { return SessionManagerDestroy(w.loose), true; }, SESSIONLINK_E_WRONG_FAMILY},
        {"SessionManagerStart(null)", [](World&) { return !SessionManagerStart(nullptr, "m"); },
         SESSIONLINK_E_HANDLE_NOT_LIVE},
        {"SessionManagerStart(region)", [](World& w) { return !SessionManagerStart(w.fresh, "m"); },
         SESSIONLINK_E_WRONG_FAMILY},
        {"SessionManagerStart(null name)",
         [](World& w) { return !SessionManagerStart(w.idle, nullptr); },
         SESSIONLINK_E_INVALID_ARGUMENT},
        {"SessionManagerStart(name too long)",
         [](World& w) { return !SessionManagerStart(w.idle, w.longName.c_str()); },
         SESSIONLINK_E_NAME_INVALID},
        {"SessionManagerStart(empty name)",
         [](World& w) { return !SessionManagerStart(w.idle, ""); }, SESSIONLINK_E_NAME_INVALID},
        {"SessionManagerStart(name in use)",
         [](World& w) { return !SessionManagerStart(w.idle, w.managerName.c_str()); },
         SESSIONLINK_E_NAME_IN_USE},
        {"SessionManagerStart(already started)",
         [](World& w) { return !SessionManagerStart(w.running, UniqueName("again").c_str()); },
         SESSIONLINK_E_ALREADY_STARTED},
        {"SessionManagerStop(null)", [](World&) { return !SessionManagerStop(nullptr); },
         SESSIONLINK_E_HANDLE_NOT_LIVE},
        {"SessionManagerStop(not started)", [](World& w) { return !SessionManagerStop(w.idle); },
         SESSIONLINK_E_NOT_STARTED},
        {"SessionManagerWaitForEnd(null)",
         [](World&) { return SessionManagerWaitForEnd(nullptr) == 0; },
         SESSIONLINK_E_HANDLE_NOT_LIVE},
        {"SessionManagerInitSession(null)",
         [](World& w) { return !SessionManagerInitSession(nullptr, w.loose, "t"); },
         SESSIONLINK_E_HANDLE_NOT_LIVE},
        {"SessionManagerInitSession(null session)",
         [](World& w) { return !SessionManagerInitSession(w.running, nullptr, "t"); },
         SESSIONLINK_E_HANDLE_NOT_LIVE},
        {"SessionManagerInitSession(region as session)",
         [](World& w) { return !SessionManagerInitSession(w.running, w.fresh, "t"); },
         SESSIONLINK_E_WRONG_FAMILY},
        {"SessionManagerInitSession(null name)",
         [](World& w) { return !SessionManagerInitSession(w.running, w.loose, nullptr); },
         SESSIONLINK_E_INVALID_ARGUMENT},
        {"SessionManagerInitSession(not started)",
         [](World& w) { return !SessionManagerInitSession(w.idle, w.loose, "t"); },
         SESSIONLINK_E_NOT_STARTED},
        {"SessionManagerInitSession(name taken)",
         [](World& w) { return !SessionManagerInitSession(w.running, w.loose, "s"); },
         SESSIONLINK_E_NAME_IN_USE},
        {"SessionManagerInitSession(session registered)",
         [](World& w) { return !SessionManagerInitSession(w.running, w.registered, "t"); },
         SESSIONLINK_E_NAME_IN_USE},
        {"SessionManagerGetSession(null)",
         [](World&) { return SessionManagerGetSession(nullptr, "s") == nullptr; },
         SESSIONLINK_E_HANDLE_NOT_LIVE},
        {"SessionManagerGetSession(null name)",
         [](World& w) { return SessionManagerGetSession(w.running, nullptr) == nullptr; },
         SESSIONLINK_E_INVALID_ARGUMENT},
        {"SessionManagerGetSession(no such session)",
         [](World& w) { return SessionManagerGetSession(w.running, "nobody") == nullptr; },
         SESSIONLINK_E_NO_SUCH_OBJECT},
        {"SessionManagerGetSession(not started)",
         [](World& w) { return SessionManagerGetSession(w.idle, "s") == nullptr; },
         SESSIONLINK_E_NOT_STARTED},
        {"SessionManagerCheckDestActive(null)",
         [](World& w) { return !SessionManagerCheckDestActive(nullptr, w.managerName.c_str()); },
         SESSIONLINK_E_HANDLE_NOT_LIVE},
        {"SessionManagerCheckDestActive(null name)",
         [](World& w) { return !SessionManagerCheckDestActive(w.running, nullptr); },
         SESSIONLINK_E_INVALID_ARGUMENT},
        {"SessionManagerCheckDestActive(nobody runs it)",
         [](World& w) {
             // The manager asking is a running one and the name is well formed, so the only thing
             // wrong is that no manager runs under it.
             return !SessionManagerCheckDestActive(w.running, UniqueName("nobody").c_str());
         },
         SESSIONLINK_E_NO_SUCH_OBJECT},
        {"SessionManagerDispatch(null)",
         [](World&) { return SessionManagerDispatch(nullptr, 0) == -1; },
         SESSIONLINK_E_HANDLE_NOT_LIVE},
        {"SessionManagerDispatch(session)",
         [](World& w) { return SessionManagerDispatch(w.loose, 0) == -1; },
         SESSIONLINK_E_WRONG_FAMILY},
        {"SessionManagerDispatch(not started)",
         [](World& w) { return SessionManagerDispatch(w.idle, 0) == -1; },
         SESSIONLINK_E_NOT_STARTED},
        {"SessionManagerGetDispatchFd(null)",
         [](World&) { return SessionManagerGetDispatchFd(nullptr) == -1; },
         SESSIONLINK_E_HANDLE_NOT_LIVE},
        {"SessionManagerFlush(null)", [](World&) { return !SessionManagerFlush(nullptr, 0); },
         SESSIONLINK_E_HANDLE_NOT_LIVE},
        {"SessionManagerFlush(session)", [](World& w) { return !SessionManagerFlush(w.loose, 0); },
         SESSIONLINK_E_WRONG_FAMILY},
        {"SessionManagerFlush(not started)",
         [](World& w) { return !SessionManagerFlush(w.idle, -1); }, SESSIONLINK_E_NOT_STARTED},
        {"SessionManagerGetDestStats(null)",
         [](World& w) {
             // The stats calls read `size` from the caller's struct, and value-initialising leaves
             // it 0. It is set to the full size here so that the null handle is the only fault;
             // the rows below do the same unless the size is what they test.
             SessionManagerDestStats s{};
             s.size = sizeof s;
             return !SessionManagerGetDestStats(nullptr, w.managerName.c_str(), &s);
         },
         SESSIONLINK_E_HANDLE_NOT_LIVE},
        {"SessionManagerGetDestStats(region)",
         [](World& w) {
             SessionManagerDestStats s{};
             s.size = sizeof s;
             return !SessionManagerGetDestStats(w.fresh, w.managerName.c_str(), &s);
         },
         SESSIONLINK_E_WRONG_FAMILY},
        {"SessionManagerGetDestStats(null name)",
         [](World& w) {
             // The struct is complete, so SESSIONLINK_E_INVALID_ARGUMENT can only come from the
             // null name.
             SessionManagerDestStats s{};
             s.size = sizeof s;
             return !SessionManagerGetDestStats(w.running, nullptr, &s);
         },
         SESSIONLINK_E_INVALID_ARGUMENT},
        {"SessionManagerGetDestStats(size below a field)",
         [](World& w) {
             SessionManagerDestStats s{};
             // Nothing has been posted to this name yet, which by itself would give
             // SESSIONLINK_E_NO_SUCH_OBJECT, as in the next row. Expecting
             // SESSIONLINK_E_INVALID_ARGUMENT therefore also fixes the order: the size is judged
             // before the destination is looked up.
             s.size = 12;
             return !SessionManagerGetDestStats(w.running, w.managerName.c_str(), &s);
         },
         SESSIONLINK_E_INVALID_ARGUMENT},
        {"SessionManagerGetDestStats(never posted to)",
         [](World& w) {
             // Size and name are both acceptable, so the call gets as far as the lookup and fails
             // there.
             SessionManagerDestStats s{};
             s.size = sizeof s;
             return !SessionManagerGetDestStats(w.running, UniqueName("nobody").c_str(), &s);
         },
         SESSIONLINK_E_NO_SUCH_OBJECT},
        {"SessionManagerGetStats(null)",
         [](World&) {
             SessionManagerStats s{};
             s.size = sizeof s;
             return !SessionManagerGetStats(nullptr, &s);
         },
         SESSIONLINK_E_HANDLE_NOT_LIVE},
        {"SessionManagerGetStats(region)",
         [](World& w) {
             SessionManagerStats s{};
             s.size = sizeof s;
             return !SessionManagerGetStats(w.fresh, &s);
         },
         SESSIONLINK_E_WRONG_FAMILY},
        {"SessionManagerGetStats(null stats)",
         [](World& w) { return !SessionManagerGetStats(w.running, nullptr); },
         SESSIONLINK_E_INVALID_ARGUMENT},
        {"SessionManagerGetStats(size too small for a counter)",
         [](World& w) {
             SessionManagerStats s{};
             // Unlike the null stats row, the pointer is good here; the declared size alone causes
             // the refusal.
             s.size = 8;
             return !SessionManagerGetStats(w.running, &s);
         },
         SESSIONLINK_E_INVALID_ARGUMENT},

        // Session family and the creator registry.
        {"SessionDestroy(null)", [](World&) { return SessionDestroy(nullptr), true; },
         SESSIONLINK_E_HANDLE_NOT_LIVE},
        {"SessionDestroy(region)", [](World& w) { return SessionDestroy(w.fresh), true; },
         SESSIONLINK_E_WRONG_FAMILY},
        {"SessionPostPacket(null)",
         [](World& w) {
             // Length 0 with null data is a valid empty packet: the rows for an unregistered
             // session and for a name nobody runs send the same shape and are refused for those
             // reasons, not for the argument. Here that leaves only the null handle to blame.
             tagSharePacketData r = Record(w, w.managerName.c_str(), "s", 0, nullptr);
             return !SessionPostPacket(nullptr, &r);
         },
         SESSIONLINK_E_HANDLE_NOT_LIVE},
        {"SessionPostPacket(manager)",
         [](World& w) {
             // The manager handle is live and running, so the refusal is about its kind, not its
             // state.
             tagSharePacketData r = Record(w, w.managerName.c_str(), "s", 0, nullptr);
             return !SessionPostPacket(w.running, &r);
         },
         SESSIONLINK_E_WRONG_FAMILY},
        {"SessionPostPacket(null packet)",
         [](World& w) { return !SessionPostPacket(w.registered, nullptr); },
         SESSIONLINK_E_INVALID_ARGUMENT},
        {"SessionPostPacket(null destination)",
         [](World& w) {
             tagSharePacketData r = Record(w, nullptr, "s", 0, nullptr);
             return !SessionPostPacket(w.registered, &r);
         },
         SESSIONLINK_E_INVALID_ARGUMENT},
        {"SessionPostPacket(null session name)",
         [](World& w) {
             tagSharePacketData r = Record(w, w.managerName.c_str(), nullptr, 0, nullptr);
             return !SessionPostPacket(w.registered, &r);
         },
         SESSIONLINK_E_INVALID_ARGUMENT},
        {"SessionPostPacket(length without data)",
         [](World& w) {
             // Null data is refused only because the length says there are 4 bytes to read; with
             // length 0 the same pointer is accepted.
             tagSharePacketData r = Record(w, w.managerName.c_str(), "s", 4, nullptr);
             return !SessionPostPacket(w.registered, &r);
         },
         SESSIONLINK_E_INVALID_ARGUMENT},
        {"SessionPostPacket(negative length)",
         [](World& w) {
             // Real bytes are passed so that the sign of the length is the only fault.
             tagSharePacketData r = Record(w, w.managerName.c_str(), "s", -1, w.bytes);
             return !SessionPostPacket(w.registered, &r);
         },
         SESSIONLINK_E_INVALID_ARGUMENT},
        {"SessionPostPacket(session not registered)",
         [](World& w) {
             // The packet and its destination are both good. `loose` belongs to no manager that
             // could send it, and that is reported as SESSIONLINK_E_NOT_STARTED.
             tagSharePacketData r = Record(w, w.managerName.c_str(), "s", 0, nullptr);
             return !SessionPostPacket(w.loose, &r);
         },
         SESSIONLINK_E_NOT_STARTED},
        {"SessionPostPacket(larger than the outgoing cap)",
         [](World& w) {
             // 17u << 20 is 17825792 bytes (17 MiB), which still fits the int length field. The
             // packet is well formed, so going over the cap is a matter of resources, not a bad
             // argument.
             std::vector<unsigned char> body(17u << 20);
             tagSharePacketData r =
                 Record(w, w.managerName.c_str(), "s", static_cast<int>(body.size()), body.data());
             return !SessionPostPacket(w.registered, &r);
         },
         SESSIONLINK_E_RESOURCES},
        {"SessionPostPacketWait(null)",
         [](World& w) {
             tagSharePacketData r = Record(w, w.managerName.c_str(), "s", 0, nullptr);
             return !SessionPostPacketWait(nullptr, &r, 1000);
         },
         SESSIONLINK_E_HANDLE_NOT_LIVE},
        {"SessionPostPacketWait(length without data)",
         [](World& w) {
             tagSharePacketData r = Record(w, w.managerName.c_str(), "s", 4, nullptr);
             return !SessionPostPacketWait(w.registered, &r, 1000);
         },
         SESSIONLINK_E_INVALID_ARGUMENT},
        {"SessionPostPacketWait(session not registered)",
         [](World& w) {
             tagSharePacketData r = Record(w, w.managerName.c_str(), "s", 0, nullptr);
             return !SessionPostPacketWait(w.loose, &r, 1000);
         },
         SESSIONLINK_E_NOT_STARTED},
        {"SessionPostPacketWait(larger than any ring)",
         [](World& w) {
             // Far smaller than the 17 MiB body above, yet SESSIONLINK_E_INVALID_ARGUMENT and not
             // SESSIONLINK_E_RESOURCES: the waiting call measures the packet against what a ring
             // can hold, not against the outgoing cap.
             std::vector<unsigned char> body(600000);
             tagSharePacketData r =
                 Record(w, w.managerName.c_str(), "s", static_cast<int>(body.size()), body.data());
             return !SessionPostPacketWait(w.registered, &r, 1000);
         },
         SESSIONLINK_E_INVALID_ARGUMENT},
        {"SessionPostPacketWait(no manager runs under the name)",
         [](World& w) {
             // Held in a local because the packet keeps the pointer from c_str(). A temporary
             // string would be gone at the end of the Record statement, before the post reads it.
             const std::string nobody = UniqueName("nobody");
             tagSharePacketData r = Record(w, nobody.c_str(), "s", 0, nullptr);
             return !SessionPostPacketWait(w.registered, &r, 1000);
         },
         SESSIONLINK_E_NO_SUCH_OBJECT},
        {"SessionSetUserData(null)", [](World& w) { return SessionSetUserData(nullptr, &w), true; },
         SESSIONLINK_E_HANDLE_NOT_LIVE},
        {"SessionSetUserData(region)",
         [](World& w) { return SessionSetUserData(w.fresh, &w), true; },
         SESSIONLINK_E_WRONG_FAMILY},
        {"SessionSetRecvPacketHandler(null)",
         [](World&) { return SessionSetRecvPacketHandler(nullptr, nullptr), true; },
         SESSIONLINK_E_HANDLE_NOT_LIVE},
        {"SessionSetRecvPacketHandler(manager)",
         [](World& w) { return SessionSetRecvPacketHandler(w.idle, nullptr), true; },
         SESSIONLINK_E_WRONG_FAMILY},
        {"SessionSetSendFailHandler(null)",
         [](World&) { return SessionSetSendFailHandler(nullptr, nullptr), true; },
         SESSIONLINK_E_HANDLE_NOT_LIVE},
        {"SessionSetSendFailHandler(manager)",
         [](World& w) { return SessionSetSendFailHandler(w.idle, nullptr), true; },
         SESSIONLINK_E_WRONG_FAMILY},
        {"SessionLinkSetLogHandler(no such level)",
         [](World&) {
             // The handler is a usable one, with no captures so that it can convert to a plain
             // function pointer. That leaves the level, one above SESSIONLINK_LOG_INFO, as the
             // only fault.
             return !SessionLinkSetLogHandler([](void*, int, int, const char*) {}, nullptr,
                                              SESSIONLINK_LOG_INFO + 1);
         },
         SESSIONLINK_E_INVALID_ARGUMENT},
        {"SessionFactoryRegSessionCreator(null name)",
         [](World& w) {
             return !SessionFactoryRegSessionCreator(nullptr, tagSessionCreatorNode{&w});
         },
         SESSIONLINK_E_INVALID_ARGUMENT},
        {"SessionFactoryRegSessionCreator(name taken)",
         [](World& w) {
             // Ready registered this name, so a second registration must be refused even though it
             // passes the same World.
             return !SessionFactoryRegSessionCreator(w.creatorName.c_str(),
                                                     tagSessionCreatorNode{&w});
         },
         SESSIONLINK_E_NAME_IN_USE},
    };
    return cases;
}

}  // namespace

// Runs the whole table against one World, then checks that the handles kept their state. The row
// checks are EXPECTs, so one wrong row does not hide the ones after it.
TEST(FailureCodes, EveryFailurePathGivesItsDefaultAndItsCode) {
    World w;
    // The rows' codes hold only for handles in the states Ready sets up, so there is no point in
    // going on without them.
    ASSERT_TRUE(w.Ready());
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.call);
        // A success first, so that a code left over from an earlier case
        // cannot pass for this one.
        ASSERT_TRUE(ShareMemoryCheckInit(w.full));
        // Asserted, not expected: if success did not clear the code, the check after the call
        // would prove nothing for this row or any later one.
        ASSERT_EQ(SessionLinkGetLastError(), SESSIONLINK_OK);
        // Must come before the code is read, as it makes the call. Reading the code does not clear
        // it, which lets the next check read it once to compare and again for its message.
        EXPECT_TRUE(c.fails(w)) << "not the failure default";
        EXPECT_EQ(SessionLinkGetLastError(), c.code)
            << SessionLinkErrorString(SessionLinkGetLastError());
    }
    // The refusals changed nothing the world holds.
    EXPECT_EQ(SessionManagerGetSession(w.running, "s"), w.registered);
    // Still the 8 bytes from Ready: the refused appends, among them the one with no room, added
    // nothing.
    EXPECT_EQ(ShareMemoryGetUseLength(w.full), 8u);
    // Still not initialised after all the refused Init and Connect rows.
    EXPECT_FALSE(ShareMemoryCheckInit(w.fresh));
}

// Success clears the code, even where the result is also a failure
// default (an empty region's length is 0), and each thread has its own.
TEST(FailureCodes, SuccessClearsTheCodeAndEachThreadHasItsOwn) {
    World w;
    ASSERT_TRUE(w.Ready());
    // Separate from the World because its `full` and `fresh` regions cannot give a successful
    // length of 0: the first holds 8 bytes and the second is refused.
    void* empty = ShareMemoryCreate();
    ASSERT_TRUE(ShareMemoryInit(empty, UniqueName("empty").c_str(), 0));
    // Plants a failure code first, so that the clearing below can be seen.
    EXPECT_FALSE(ShareMemoryDisconnect(w.fresh));
    EXPECT_EQ(SessionLinkGetLastError(), SESSIONLINK_E_NOT_STARTED);
    // 0 is also what this function gives for a null or uninitialised region, so only the code
    // tells a caller that this 0 is a real length.
    EXPECT_EQ(ShareMemoryGetLength(empty), 0u);
    EXPECT_EQ(SessionLinkGetLastError(), SESSIONLINK_OK);

    // Dispatch from a thread other than the owner: that thread's code says
    // why; this thread's stays as it was.
    EXPECT_FALSE(ShareMemoryDisconnect(w.fresh));
    // Plain ints are enough: the other thread writes them and this one reads them after join(),
    // which orders the two. Starting from 0 means a result that was never written cannot pass for
    // -1.
    int result = 0, code = 0;
    std::thread other([&] {
        result = SessionManagerDispatch(w.running, 0);
        // Read on the thread that made the call. The code is kept per thread, so this one could
        // not see it.
        code = SessionLinkGetLastError();
    });
    other.join();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(code, SESSIONLINK_E_WRONG_THREAD);
    // The code planted before the thread ran. The other thread's refusal must not have replaced
    // it.
    EXPECT_EQ(SessionLinkGetLastError(), SESSIONLINK_E_NOT_STARTED);
    ShareMemoryDestroy(empty);
}

// A manager runs once. After its run, or after a Start that failed once it
// had made a named object, Start refuses with SESSIONLINK_E_SYSTEM, whether
// the name is free by then or not, and nothing runs under the name.
TEST(FailureCodes, AManagerRunsOnce) {
    // Each `spend` is a function returning void because ASSERT macros need that to return early. A
    // failed ASSERT leaves only the lambda, and the loop below still goes on to its own checks.
    const struct {
        const char* label;
        // Brings `manager` to the state under test, under `name`.
        std::function<void(void* manager, const std::string& name)> spend;
    } cases[] = {
        {"after its own run",
         [](void* manager, const std::string& name) {
             ASSERT_TRUE(SessionManagerStart(manager, name.c_str()));
             ASSERT_TRUE(SessionManagerStop(manager));
             // The run has to be over before Start is tried again; a manager still running would
             // be refused with SESSIONLINK_E_ALREADY_STARTED instead.
             SessionManagerWaitForEnd(manager);
         }},
        {"after a Start refused for the name in use, the name freed since",
         [](void* manager, const std::string& name) {
             // Takes the name first so that the Start of `manager` fails late, at the name, and
             // not at the argument checks.
             void* other = SessionManagerCreate();
             ASSERT_TRUE(SessionManagerStart(other, name.c_str()));
             EXPECT_FALSE(SessionManagerStart(manager, name.c_str()));
             EXPECT_EQ(SessionLinkGetLastError(), SESSIONLINK_E_NAME_IN_USE);
             // Ends the other manager completely to free the name, so that the later refusals
             // cannot be put down to it still being in use.
             SessionManagerStop(other);
             SessionManagerWaitForEnd(other);
             SessionManagerDestroy(other);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string name = UniqueName("runs_once");
        void* manager = SessionManagerCreate();
        ASSERT_NE(manager, nullptr);
        c.spend(manager, name);
        // Tries the manager's old name and then one it has not been given before. The same code
        // for both shows that the refusal belongs to the manager and not to the name.
        for (const std::string& again : {name, UniqueName("runs_once_other")}) {
            EXPECT_FALSE(SessionManagerStart(manager, again.c_str())) << again;
            EXPECT_EQ(SessionLinkGetLastError(), SESSIONLINK_E_SYSTEM)
                << again << ": " << SessionLinkErrorString(SessionLinkGetLastError());
            // Asked last in the round because the query sets this thread's code itself and would
            // overwrite the one checked above.
            EXPECT_FALSE(SessionManagerCheckDestActive(manager, again.c_str())) << again;
        }
        SessionManagerDestroy(manager);
    }
}

// A registration refused because its manager is not started yet says so,
// even when another thread's Start completes right after the refusal: the
// reason is the refusing step's, not a look at the manager afterwards (which
// would find it started and blame the name).
TEST(FailureCodes, ARegistrationRacingStartIsRefusedAsNotStarted) {
    // Whether a refusal lands right as Start completes depends on timing, so the race is run many
    // times and the codes are gathered over all the runs.
    constexpr int kRuns = 200;
    std::map<int, int> refusedWith;  // code -> refusals
    for (int run = 0; run < kRuns; ++run) {
        void* manager = SessionManagerCreate();
        void* session = SessionCreate();
        ASSERT_NE(manager, nullptr);
        ASSERT_NE(session, nullptr);
        const std::string name = UniqueName("racing_start");
        bool started = false;
        // Start runs on its own thread while this one keeps trying to register, so some attempts
        // can fall before, during or just after the moment the manager becomes started.
        std::thread starter([&] { started = SessionManagerStart(manager, name.c_str()); });
        // Bounds the retries. If Start fails, registration can never succeed, and the run must end
        // in failed checks instead of looping for good.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        bool registered = false;
        while (!registered && std::chrono::steady_clock::now() < deadline) {
            // The code of a refusal is counted at once, before the next attempt replaces it. The
            // attempt that matters is the last refusal, the one closest to Start completing.
            registered = SessionManagerInitSession(manager, session, "s");
            if (!registered) ++refusedWith[SessionLinkGetLastError()];
        }
        // Must come before `started` is read, as the other thread writes it without a lock, and
        // before the manager is stopped and destroyed.
        starter.join();
        EXPECT_TRUE(started);
        EXPECT_TRUE(registered);
        SessionManagerStop(manager);
        SessionManagerWaitForEnd(manager);
        SessionDestroy(session);
        SessionManagerDestroy(manager);
        // Without this, a Start that always fails would use up the 10 second deadline in each of
        // 200 runs, over half an hour.
        if (HasFailure()) break;
    }
    // Checked once per distinct code, with its count, instead of once per refusal. The map is
    // empty if each first attempt already found the manager started, and nothing is wrong then.
    for (const auto& [code, count] : refusedWith) {
        EXPECT_EQ(code, SESSIONLINK_E_NOT_STARTED)
            << count << " refusals with " << SessionLinkErrorString(code);
    }
}

// Another holder of a region may write anything into its header. An append
// is refused for what the words it judged were: a used word above the
// capacity is corrupt whatever the length asked for, and nothing is written.
TEST(FailureCodes, AnAppendAfterAHeaderNoWriterLeavesIsCorrupt) {
    const std::string name = UniqueName("scribbled");
    // Two handles on one region: the header is overwritten through the maker's view and the append
    // is made through the other, which has to judge what it finds in the shared memory.
    void* maker = ShareMemoryCreate();
    void* other = ShareMemoryCreate();
    ASSERT_TRUE(ShareMemoryInit(maker, name.c_str(), 16));
    ASSERT_TRUE(ShareMemoryConnect(other, name.c_str()));
    unsigned char* data = ShareMemoryGetBuffer(maker);
    ASSERT_NE(data, nullptr);
    // The header's used word, right before the data area.
    unsigned char* usedWord = data - 4;
    const struct {
        const char* label;
        // The value planted in the header before the append. With 0xFFFFFFF0 used and 16 asked, a
        // 32-bit sum wraps to 0 and would seem to fit in 16, so the used word has to be compared
        // with the capacity by itself. 17 with nothing asked shows that a request needing no room
        // is still refused. 16 is a full but valid header, so that row gets
        // SESSIONLINK_E_RESOURCES.
        uint32_t used;
        unsigned long length;
        int code;
    } cases[] = {
        {"used above the capacity, nothing asked", 17, 0, SESSIONLINK_E_CORRUPT},
        {"used above the capacity, a byte asked", 17, 1, SESSIONLINK_E_CORRUPT},
        {"used far above the capacity, all of it asked", 0xFFFFFFF0u, 16, SESSIONLINK_E_CORRUPT},
        {"full, a byte asked", 16, 1, SESSIONLINK_E_RESOURCES},
    };
    // Zeros, unlike the 0xAB fill, so that any byte copied into the data area shows up.
    unsigned char bytes[16] = {};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Filled afresh for each row, so a byte written in one row is not blamed on the next.
        std::memset(data, 0xAB, 16);
        std::memcpy(usedWord, &c.used, sizeof c.used);
        EXPECT_FALSE(ShareMemoryAppendData(other, bytes, c.length));
        EXPECT_EQ(SessionLinkGetLastError(), c.code)
            << SessionLinkErrorString(SessionLinkGetLastError());
        // The refused append must leave the word exactly as planted: neither advanced by the
        // length nor repaired.
        uint32_t after = 0;
        std::memcpy(&after, usedWord, sizeof after);
        EXPECT_EQ(after, c.used);
        for (int i = 0; i < 16; ++i) ASSERT_EQ(data[i], 0xAB) << "byte " << i << " written";
    }
    ShareMemoryDestroy(other);
    ShareMemoryDestroy(maker);
}

// Relies on the codes being consecutive from SESSIONLINK_OK to SESSIONLINK_E_NAMESPACE_INVALID. A
// code added after the last one must replace it in both the loop bound and the check one past the
// end, which would otherwise meet a known code and fail.
TEST(FailureCodes, EveryCodeHasItsOwnText) {
    std::set<std::string> texts;
    for (int code = SESSIONLINK_OK; code <= SESSIONLINK_E_NAMESPACE_INVALID; ++code) {
        // Copied into a string so that texts are compared and stored by content, not by pointer.
        const std::string text = SessionLinkErrorString(code);
        EXPECT_NE(text, "unknown error") << code;
        // insert() reports false when the set already holds the text, which means that an earlier
        // code uses it too.
        EXPECT_TRUE(texts.insert(text).second) << "shared text: " << text;
    }
    EXPECT_STREQ(SessionLinkErrorString(SESSIONLINK_E_NAMESPACE_INVALID + 1), "unknown error");
    EXPECT_STREQ(SessionLinkErrorString(-1), "unknown error");
}
