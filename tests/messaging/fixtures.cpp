#include "messaging/fixtures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <sstream>

#ifndef _WIN32
#include <signal.h>

#include <filesystem>
#include <fstream>
#endif

#include "support/child_process.h"
#include "support/clock.h"
#include "support/message_pump.h"
#include "support/roles.h"

namespace sessionlink::testing {

std::atomic<int> silentRecvCalls{0};
std::atomic<int> silentFailCalls{0};

namespace {

void SESSIONLINK_CALL RecordPacket(void* userData, const tagSharePacketData* p) {
    auto* e = static_cast<Endpoint*>(userData);
    Received r;
    r.thread = std::this_thread::get_id();
    r.version = p->version;
    // Building a std::string from a null pointer is undefined, so a null name is stored as a
    // visible marker.
    r.dest = p->destManager ? p->destManager : "<null>";
    r.src = p->srcManager ? p->srcManager : "<null>";
    r.session = p->sessionName ? p->sessionName : "<null>";
    r.msgType = p->msgType;
    // True for a null pointer with length 0 or a non-null one with length 5; false for a non-null
    // one with length 0.
    r.dataNullIffEmpty = (p->data == nullptr) == (p->dataLen == 0);
    if (p->dataLen > 0 && p->data != nullptr) r.body.assign(p->data, p->data + p->dataLen);
    if (e->keepPackets) {
        e->packets.push_back(std::move(r));
        // The callback gets a reference into the vector, so it must not clear or grow packets
        // while still using it.
        if (e->onPacket) e->onPacket(e->packets.back());
    } else if (e->onPacket) {
        e->onPacket(r);
    }
}

void SESSIONLINK_CALL RecordFailure(void* userData, const char* name) {
    auto* e = static_cast<Endpoint*>(userData);
    e->failures.push_back({std::this_thread::get_id(), name ? name : "<null>"});
}

void SESSIONLINK_CALL RecordUndelivered(void* userData, const char* dest, const char* session,
                                        int msgType, int reason) {
    auto* e = static_cast<Endpoint*>(userData);
    e->undelivered.push_back({std::this_thread::get_id(), dest ? dest : "<null>",
                              session ? session : "<null>", msgType, reason});
}

void SESSIONLINK_CALL CountSilentPacket(void*, const tagSharePacketData*) {
    silentRecvCalls++;
}

void SESSIONLINK_CALL CountSilentFailure(void*, const char*) {
    silentFailCalls++;
}

}  // namespace

bool Endpoint::Post(const std::string& dest, const std::string& sessionName, int msgType,
                    const std::vector<uint8_t>& body) {
    tagSharePacketData d{};
    d.version = 1;
    d.destManager = dest.c_str();
    d.srcManager = nullptr;
    d.sessionName = sessionName.c_str();
    d.msgType = msgType;
    d.dataLen = static_cast<int>(body.size());
    // data() of an empty vector may be non-null, so null is passed explicitly to keep pointer and
    // length in step.
    d.data = body.empty() ? nullptr : const_cast<unsigned char*>(body.data());
    return SessionPostPacket(session, &d);
}

Manager::Manager() : handle(SessionManagerCreate()), owner(std::this_thread::get_id()) {
    PumpManager(handle);
}

void Manager::Forget() {
    UnpumpManager(handle);
    handle = nullptr;
}

Manager::~Manager() {
    if (handle == nullptr) {
        for (auto& e : endpoints) SessionDestroy(e->session);
        return;
    }
    UnpumpManager(handle);
    if (leaked) return;
    if (started) Stop();
    if (started && !ended && !WaitForEnd()) return;
    SessionManagerDestroy(handle);
    for (auto& e : endpoints) SessionDestroy(e->session);
}

bool Manager::Start(const std::string& managerName) {
    name = managerName;
    started = SessionManagerStart(handle, managerName.c_str());
    return started;
}

Endpoint& Manager::Open(const std::string& sessionName, bool withUserData) {
    auto e = std::make_unique<Endpoint>();
    e->name = sessionName;
    e->session = SessionCreate();
    if (withUserData) {
        // The Endpoint lives on the heap, so this address stays valid when the unique_ptr moves
        // into the deque.
        SessionSetUserData(e->session, e.get());
        SessionSetRecvPacketHandler(e->session, &RecordPacket);
        SessionSetSendFailHandler(e->session, &RecordFailure);
    } else {
        SessionSetRecvPacketHandler(e->session, &CountSilentPacket);
        SessionSetSendFailHandler(e->session, &CountSilentFailure);
    }
    SessionManagerInitSession(handle, e->session, sessionName.c_str());
    endpoints.push_back(std::move(e));
    return *endpoints.back();
}

// args: manager name, ready event, stop event. Takes whatever comes until
// told to stop.
TEST_ROLE(counting_sink) {
    Manager m;
    if (!m.Start(args[0])) return kRoleSetUpFailed;
    Endpoint& in = m.Open("in");
    in.keepPackets = false;
    Event ready = Event::Open(args[1]);
    Event stop = Event::Open(args[2]);
    if (!ready.Valid() || !stop.Valid()) return kRoleSetUpFailed;
    ready.Set();
    PumpUntil([&] { return stop.IsSet(); }, 8 * kSoonMs);
    return kRoleOk;
}

Destination::Destination(const std::string& name) : stop(UniqueName("stop")) {
    Event ready(UniqueName("ready"));
    process = std::make_unique<ChildProcess>("counting_sink",
                                             std::vector<std::string>{name, ready.name, stop.name});
    EXPECT_TRUE(process->WaitForSignalOrExit(ready, kSoonMs)) << process->Output();
}

Destination::~Destination() {
#ifndef _WIN32
    ::kill(static_cast<pid_t>(process->Pid()), SIGCONT);
#endif
    stop.Set();
    EXPECT_EQ(process->Wait(kSoonMs), 0u) << process->Output();
}

#ifndef _WIN32
void Destination::Freeze() {
    ASSERT_EQ(::kill(static_cast<pid_t>(process->Pid()), SIGSTOP), 0);
    ASSERT_TRUE(PollUntil([this] { return Stopped(); }, kSoonMs));
}

bool Destination::Stopped() const {
    const std::string tasks = "/proc/" + std::to_string(process->Pid()) + "/task";
    std::error_code error;
    size_t seen = 0;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream stat(task.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const size_t close = line.rfind(')');
        if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'T')
            return false;
        ++seen;
    }
    return !error && seen > 0;
}
#endif

void Endpoint::TellUndelivered() {
    SessionSetUndeliveredHandler(session, &RecordUndelivered);
}

bool Manager::Stop() {
    return SessionManagerStop(handle);
}

bool Manager::WaitForEnd(uint32_t timeoutMs) {
    // The lambda captures a copy of the handle, not this, because its thread can outlive the
    // Manager after a time-out.
    void* h = handle;
    ended = RunWithTimeout([h] { SessionManagerWaitForEnd(h); }, timeoutMs);
    leaked = !ended;
    return ended;
}

std::unique_ptr<Manager> StartWithRetry(const std::string& name, uint32_t timeoutMs) {
    const uint64_t deadline = SteadyMs() + timeoutMs;
    for (;;) {
        auto m = std::make_unique<Manager>();
        if (m->Start(name)) return m;
        m.reset();
        // Checked after an attempt, so even a timeoutMs of 0 tries once.
        if (SteadyMs() >= deadline) return nullptr;
        PumpFor(20);
    }
}

bool RunWithTimeout(std::function<void()> fn, uint32_t timeoutMs) {
    // On time-out the call and its thread are left to run on: the thread may
    // still use them, so they share the state and the thread is detached.
    struct Call {
        std::mutex lock;
        std::condition_variable ended;
        bool done = false;
    };
    auto call = std::make_shared<Call>();
    std::thread([call, fn = std::move(fn)] {
        // Runs without the lock, so the waiter can still time out. fn must not throw: an exception
        // leaving the thread ends the process.
        fn();
        std::lock_guard<std::mutex> hold(call->lock);
        call->done = true;
        call->ended.notify_all();
    }).detach();
    std::unique_lock<std::mutex> hold(call->lock);
    // The predicate covers a call that finished before the wait began, as well as spurious
    // wake-ups.
    return call->ended.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                                [&] { return call->done; });
}

Ticker::Ticker(Endpoint& from, const std::string& dest, const std::string& sessionName) {
    // The thread keeps the raw session pointer, so the session must outlive the ticker's thread.
    void* session = from.session;
    thread = std::thread([this, session, dest, sessionName] {
        while (!stop.load()) {
            tagSharePacketData d{};
            d.destManager = dest.c_str();
            d.sessionName = sessionName.c_str();
            SessionPostPacket(session, &d);
            SleepMs(20);
        }
    });
}

Ticker::~Ticker() {
    Stop();
}

void Ticker::Stop() {
    stop = true;
    // The joinable test lets the destructor run after an explicit Stop.
    if (thread.joinable()) thread.join();
}

int Tag(uint32_t stream, uint32_t seq) {
    // The stream takes the top 12 bits and seq the low 20: stream 1, seq 5 gives 0x100005. A seq
    // of 0x100000 wraps to 0.
    return static_cast<int>((stream << 20) | (seq & 0xFFFFF));
}

uint32_t StreamOf(int tag) {
    // The unsigned cast makes the shift bring in zeros, so stream 4095 survives although its tag
    // is negative.
    return static_cast<uint32_t>(tag) >> 20;
}

uint32_t SeqOf(int tag) {
    return static_cast<uint32_t>(tag) & 0xFFFFF;
}

size_t SizeFor(uint32_t seq, BodySizes sizes) {
    static const size_t mixed[] = {0, 1, 26, 333, 1024, 4000, 0, 9000, 20000, kMaxBody, 7, 150};
    switch (sizes) {
        case BodySizes::kSmall:
            return 16 + seq % 17;
        case BodySizes::kLarge:
            return 12000 + (seq % 5) * 4000;
        case BodySizes::kMixed:
            break;
    }
    // The twelve sizes repeat: seq 9 gives kMaxBody, seq 13 gives 1.
    return mixed[seq % (sizeof mixed / sizeof mixed[0])];
}

namespace {

// xorshift32 seeded from the tag: cheap, and a shifted, truncated or foreign
// body does not match by accident.
struct Pattern {
    uint32_t x;
    explicit Pattern(int tag) : x(static_cast<uint32_t>(tag) * 2654435761u ^ 0x9E3779B9u) {
        // Xorshift never leaves state 0, which would make the whole body zeros.
        if (x == 0) x = 1;
    }
    uint8_t Next() {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return static_cast<uint8_t>(x);
    }
};

}  // namespace

std::vector<uint8_t> BodyFor(int tag, BodySizes sizes) {
    std::vector<uint8_t> body(SizeFor(SeqOf(tag), sizes));
    Pattern p(tag);
    for (auto& b : body) b = p.Next();
    return body;
}

bool BodyMatches(int tag, const uint8_t* data, size_t len, BodySizes sizes) {
    // Comparing the length first also lets an expected empty body match with null data, as the
    // loop never reads it.
    if (len != SizeFor(SeqOf(tag), sizes)) return false;
    Pattern p(tag);
    for (size_t i = 0; i < len; ++i)
        if (data[i] != p.Next()) return false;
    return true;
}

void StreamChecker::Error(const std::string& what) {
    // After 20 messages one closing note is added, so the list stops at 21 entries.
    if (errors.size() < 20)
        errors.push_back(what);
    else if (++suppressed == 1)
        errors.push_back("(further errors suppressed)");
}

void StreamChecker::Accept(const Received& r) {
    uint32_t stream = StreamOf(r.msgType);
    uint32_t seq = SeqOf(r.msgType);
    std::ostringstream id;
    id << "stream " << stream << " seq " << seq << " from '" << r.src << "'";
    if (!BodyMatches(r.msgType, r.body.data(), r.body.size(), sizes)) {
        Error(id.str() + ": damaged body of " + std::to_string(r.body.size()) + " bytes");
        // A damaged packet neither counts as accepted nor advances the stream, so without gaps the
        // next whole one is reported too.
        return;
    }
    if (!r.dataNullIffEmpty) Error(id.str() + ": data pointer does not match dataLen");
    auto it = next.find(stream);
    uint32_t expected = it == next.end() ? 0 : it->second;
    if (seq < expected || (!gapsAllowed && seq != expected)) {
        Error(id.str() + ": expected seq " + std::to_string(expected));
    }
    // With 5 expected and gaps allowed, seq 8 moves the expectation to 9; a late 6 is an error but
    // does not move it back.
    if (seq >= expected) next[stream] = seq + 1;
    ++accepted;
}

uint32_t StreamChecker::Next(uint32_t stream) const {
    auto it = next.find(stream);
    return it == next.end() ? 0 : it->second;
}

QueueMutexHolder::QueueMutexHolder(const std::string& managerName)
    : taken(UniqueName("taken")), release(UniqueName("release")) {
    thread = std::thread([this, managerName] {
        RawQueue queue(managerName);
        if (!queue.Ok() || !queue.Lock()) return;
        taken.Set();
        release.Wait(8 * kSoonMs);
        queue.Unlock();
    });
    held = taken.Wait(kSoonMs);
}

QueueMutexHolder::~QueueMutexHolder() {
    Release();
}

void QueueMutexHolder::Release() {
    release.Set();
    if (thread.joinable()) thread.join();
}

}  // namespace sessionlink::testing
