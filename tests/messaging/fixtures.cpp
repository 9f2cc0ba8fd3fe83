#include "messaging/fixtures.h"

#include <cstring>
#include <sstream>

#include "support/message_pump.h"

namespace sessionlink::testing {

std::atomic<int> silentRecvCalls{0};
std::atomic<int> silentFailCalls{0};

namespace {

void SESSIONLINK_CALL RecordPacket(void* userData, const tagSharePacketData* p) {
    auto* e = static_cast<Endpoint*>(userData);
    Received r;
    r.thread = GetCurrentThreadId();
    r.version = p->version;
    r.dest = p->destManager ? p->destManager : "<null>";
    r.src = p->srcManager ? p->srcManager : "<null>";
    r.session = p->sessionName ? p->sessionName : "<null>";
    r.msgType = p->msgType;
    r.dataNullIffEmpty = (p->data == nullptr) == (p->dataLen == 0);
    if (p->dataLen > 0 && p->data != nullptr) r.body.assign(p->data, p->data + p->dataLen);
    if (e->keepPackets) {
        e->packets.push_back(std::move(r));
        if (e->onPacket) e->onPacket(e->packets.back());
    } else if (e->onPacket) {
        e->onPacket(r);
    }
}

void SESSIONLINK_CALL RecordFailure(void* userData, const char* name) {
    auto* e = static_cast<Endpoint*>(userData);
    e->failures.push_back({GetCurrentThreadId(), name ? name : "<null>"});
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
    d.data = body.empty() ? nullptr : const_cast<unsigned char*>(body.data());
    return SessionPostPacket(session, &d);
}

Manager::Manager() : handle(SessionManagerCreate()), owner(GetCurrentThreadId()) {}

Manager::~Manager() {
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

bool Manager::Stop() {
    return SessionManagerStop(handle);
}

bool Manager::WaitForEnd(uint32_t timeoutMs) {
    void* h = handle;
    ended = RunWithTimeout([h] { SessionManagerWaitForEnd(h); }, timeoutMs);
    leaked = !ended;
    return ended;
}

std::unique_ptr<Manager> StartWithRetry(const std::string& name, uint32_t timeoutMs) {
    ULONGLONG deadline = GetTickCount64() + timeoutMs;
    for (;;) {
        auto m = std::make_unique<Manager>();
        if (m->Start(name)) return m;
        m.reset();
        if (GetTickCount64() >= deadline) return nullptr;
        PumpFor(20);
    }
}

namespace {

struct TimedCall {
    std::function<void()> fn;
    HANDLE done;
};

DWORD WINAPI RunTimedCall(void* arg) {
    auto* call = static_cast<TimedCall*>(arg);
    call->fn();
    SetEvent(call->done);
    return 0;
}

}  // namespace

bool RunWithTimeout(std::function<void()> fn, uint32_t timeoutMs) {
    // On time-out the call and its thread are leaked on purpose: the thread
    // may still use them.
    auto* call = new TimedCall{std::move(fn), CreateEventA(nullptr, TRUE, FALSE, nullptr)};
    HANDLE t = CreateThread(nullptr, 0, &RunTimedCall, call, 0, nullptr);
    if (t == nullptr) return false;
    bool done = WaitForSingleObject(call->done, timeoutMs) == WAIT_OBJECT_0;
    if (done) {
        WaitForSingleObject(t, INFINITE);
        CloseHandle(call->done);
        delete call;
    }
    CloseHandle(t);
    return done;
}

Event::Event(const std::string& eventName)
    : name(eventName), h(CreateEventA(nullptr, TRUE, FALSE, eventName.c_str())) {}

HANDLE Event::Open(const std::string& eventName) {
    return OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, eventName.c_str());
}

Event::~Event() {
    if (h != nullptr) CloseHandle(h);
}

Ticker::Ticker(Endpoint& from, const std::string& dest, const std::string& sessionName) {
    void* session = from.session;
    thread = std::thread([this, session, dest, sessionName] {
        while (!stop.load()) {
            tagSharePacketData d{};
            d.destManager = dest.c_str();
            d.sessionName = sessionName.c_str();
            SessionPostPacket(session, &d);
            Sleep(20);
        }
    });
}

Ticker::~Ticker() {
    Stop();
}

void Ticker::Stop() {
    stop = true;
    if (thread.joinable()) thread.join();
}

int Tag(uint32_t stream, uint32_t seq) {
    return static_cast<int>((stream << 20) | (seq & 0xFFFFF));
}

uint32_t StreamOf(int tag) {
    return static_cast<uint32_t>(tag) >> 20;
}

uint32_t SeqOf(int tag) {
    return static_cast<uint32_t>(tag) & 0xFFFFF;
}

size_t SizeFor(uint32_t seq) {
    static const size_t sizes[] = {0, 1, 26, 333, 1024, 4000, 0, 9000, 20000, kMaxBody, 7, 150};
    return sizes[seq % (sizeof sizes / sizeof sizes[0])];
}

namespace {

// xorshift32 seeded from the tag: cheap, and a shifted, truncated or foreign
// body does not match by accident.
struct Pattern {
    uint32_t x;
    explicit Pattern(int tag) : x(static_cast<uint32_t>(tag) * 2654435761u ^ 0x9E3779B9u) {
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

std::vector<uint8_t> BodyFor(int tag) {
    std::vector<uint8_t> body(SizeFor(SeqOf(tag)));
    Pattern p(tag);
    for (auto& b : body) b = p.Next();
    return body;
}

bool BodyMatches(int tag, const uint8_t* data, size_t len) {
    if (len != SizeFor(SeqOf(tag))) return false;
    Pattern p(tag);
    for (size_t i = 0; i < len; ++i)
        if (data[i] != p.Next()) return false;
    return true;
}

void StreamChecker::Error(const std::string& what) {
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
    if (!BodyMatches(r.msgType, r.body.data(), r.body.size())) {
        Error(id.str() + ": damaged body of " + std::to_string(r.body.size()) + " bytes");
        return;
    }
    if (!r.dataNullIffEmpty) Error(id.str() + ": data pointer does not match dataLen");
    auto it = next.find(stream);
    uint32_t expected = it == next.end() ? 0 : it->second;
    if (seq < expected || (!gapsAllowed && seq != expected)) {
        Error(id.str() + ": expected seq " + std::to_string(expected));
    }
    if (seq >= expected) next[stream] = seq + 1;
    ++accepted;
}

uint32_t StreamChecker::Next(uint32_t stream) const {
    auto it = next.find(stream);
    return it == next.end() ? 0 : it->second;
}

std::string QueueSectionName(const std::string& managerName) {
    return managerName + "_RECV_DATA_QUEUE_SPQ_SHAREMEMORY";
}

std::string QueueMutexName(const std::string& managerName) {
    return managerName + "_RECV_DATA_QUEUE_SPQ_MUTEX";
}

std::string QueueSemaphoreName(const std::string& managerName) {
    return managerName + "_RECV_DATA_QUEUE_SPQ_SEMAPHORE";
}

std::string ActiveMutexName(const std::string& managerName) {
    return managerName + "_ACTIVE_MUTEX";
}

RawQueue::RawQueue(const std::string& managerName) : region(ShareMemoryCreate()) {
    if (ShareMemoryConnect(region, QueueSectionName(managerName).c_str()))
        section = ShareMemoryGetBuffer(region) - 8;
    mutex = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, QueueMutexName(managerName).c_str());
    semaphore =
        OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, QueueSemaphoreName(managerName).c_str());
}

RawQueue::~RawQueue() {
    ShareMemoryDestroy(region);
    if (mutex != nullptr) CloseHandle(mutex);
    if (semaphore != nullptr) CloseHandle(semaphore);
}

bool RawQueue::Lock(uint32_t timeoutMs) {
    DWORD r = WaitForSingleObject(mutex, timeoutMs);
    return r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
}

void RawQueue::Unlock() {
    ReleaseMutex(mutex);
}

void RawQueue::Wake() {
    ReleaseSemaphore(semaphore, 1, nullptr);
}

void RawQueue::TakeWakes() {
    while (WaitForSingleObject(semaphore, 0) == WAIT_OBJECT_0) {
    }
}

uint32_t RawQueue::Get(size_t offset) const {
    uint32_t v;
    std::memcpy(&v, section + offset, 4);
    return v;
}

void RawQueue::Set(size_t offset, uint32_t value) {
    std::memcpy(section + offset, &value, 4);
}

bool RawQueue::Append(const std::vector<uint8_t>& record) {
    uint32_t r = Get(kReadPos);
    uint32_t w = Get(kWritePos);
    if (r > w || w + record.size() > kRingSize) return false;
    std::memcpy(section + kRing + w, record.data(), record.size());
    Set(kWritePos, w + static_cast<uint32_t>(record.size()));
    Set(kDataEnd, kRingSize);
    Set(kCount, Get(kCount) + 1);
    return true;
}

}  // namespace sessionlink::testing
