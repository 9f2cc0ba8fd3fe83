// exchange_bench: one exchange between processes, measured over sessionlink
// and, in the same run, over a plain Win32 named pipe, so that the figures
// sit side by side.
//
//   exchange_bench [--size BYTES] [--count N] [--senders N] [--window N]
//                  [--only sessionlink|pipe]
//
// This process is the hub; it starts --senders copies of itself. Two modes:
//   round trip: each sender sends one packet and waits for the hub to send it
//               back, --count times: round trips per second (all senders
//               together), MB/s one way, latency percentiles.
//   stream:     each sender sends --count packets one way, with at most
//               --window of them not yet acknowledged by the hub (sessionlink
//               drops what does not fit the receiver's ring, so it needs the
//               window; a pipe blocks the writer instead): packets per second
//               and MB/s one way.
// Over sessionlink every packet goes through a session of each side's
// manager; over the pipe, each sender has its own pipe instance and the hub a
// thread per pipe that reads and writes.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sessionlink/sessionlink.h"

namespace {

enum class Transport { Sessionlink, Pipe };
enum class Mode { RoundTrip, Stream };

// The hub and every sender register their session under this one name, and Post addresses it, so a
// packet is told apart only by its manager name and msgType.
const char* kSession = "bench";
constexpr uint32_t kRing = 0x7FFF0;  // a receive queue's ring, in bytes
// Limit for one step, in milliseconds: the senders and the hub's set-up wait use it as it stands,
// and RunCase allows ten times as much (200 s) for a whole case.
constexpr DWORD kStepTimeoutMs = 20000;

struct Config {
    uint32_t size = 256;
    uint32_t count = 2000;
    uint32_t senders = 1;
    uint32_t window = 32;
    bool sessionlink = true;
    bool pipe = true;
};

// The counter's frequency is fixed while the system runs, so it is read once and kept. A 10 MHz
// counter gives 10 ticks per microsecond.
double TicksPerUs() {
    static double f = [] {
        LARGE_INTEGER q;
        QueryPerformanceFrequency(&q);
        return static_cast<double>(q.QuadPart) / 1e6;
    }();
    return f;
}

// Raw performance-counter ticks. The counter is shared by the whole machine, which is what lets
// RunCase subtract one process's start from another's end.
uint64_t Now() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<uint64_t>(t.QuadPart);
}

// Dispatches this thread's messages (the handlers of its managers run here),
// after waiting up to timeoutMs for one to arrive.
void Pump(DWORD timeoutMs) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, timeoutMs, QS_ALLINPUT);
    MSG msg;
    // The queue is emptied completely, because MsgWaitForMultipleObjects wakes for input that is
    // new since the queue was last looked at; a message left behind could sit there until the next
    // time-out.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

// Returns a running manager that the caller must pass to EndManager, or null; a manager that was
// created but would not start is destroyed here.
void* StartManager(const std::string& name) {
    void* m = SessionManagerCreate();
    if (m != nullptr && !SessionManagerStart(m, name.c_str())) {
        SessionManagerDestroy(m);
        return nullptr;
    }
    return m;
}

// Both sides call this before SessionDestroy, so the session outlives the manager it was
// registered with.
void EndManager(void* m) {
    SessionManagerStop(m);
    SessionManagerWaitForEnd(m);
    SessionManagerDestroy(m);
}

// Sends one packet to the session of manager dest. msgType carries the benchmark's own data: the
// sender's index on the way to the hub, the running packet count in a stream acknowledgement. The
// hub ignores the result, so a reply that could not be posted shows up as the sender's time-out.
bool Post(void* session, const std::string& dest, int msgType, const uint8_t* data, int len) {
    tagSharePacketData d{};
    d.version = 1;
    d.destManager = dest.c_str();
    d.sessionName = kSession;
    d.msgType = msgType;
    d.dataLen = len;
    d.data = const_cast<uint8_t*>(data);
    return SessionPostPacket(session, &d);
}

// Hub and sender each build the name from the hub's name and the sender's index, so both must use
// this function: hub exbench_4242_0 and index 2 give \\.\pipe\exbench_4242_0_2.
std::string PipeName(const std::string& hub, uint32_t index) {
    return "\\\\.\\pipe\\" + hub + "_" + std::to_string(index);
}

// The pipe is in byte mode and keeps no message boundaries, so a 260-byte message may arrive as
// 100 and then 160 bytes; the loop goes on until all n are there. A closed pipe or a read of 0
// bytes is a failure, even with part of the message read.
bool ReadExact(HANDLE h, uint8_t* p, size_t n) {
    while (n > 0) {
        DWORD got = 0;
        if (!ReadFile(h, p, static_cast<DWORD>(n), &got, nullptr) || got == 0) return false;
        p += got;
        n -= got;
    }
    return true;
}

bool WriteAll(HANDLE h, const uint8_t* p, size_t n) {
    while (n > 0) {
        DWORD put = 0;
        // Zero bytes written counts as a failure, otherwise the loop could spin without making
        // progress.
        if (!WriteFile(h, p, static_cast<DWORD>(n), &put, nullptr) || put == 0) return false;
        p += put;
        n -= put;
    }
    return true;
}

// Stream mode: the hub acknowledges every ackEvery packets (and the last),
// so a sender with `window` unacknowledged packets always has one coming.
uint32_t AckEvery(uint32_t window) {
    // A window of 32 gives an acknowledgement every 16 packets. A window of 1 would give 0, by
    // which HubOnPacket would then divide, hence the lower bound of 1.
    return std::max<uint32_t>(1, window / 2);
}

// What a sender measured, handed back to the hub in a file.
struct SenderResult {
    // Not stored in the file: the sender reports its success through its exit code, and ReadResult
    // sets this to whether the file could be read.
    bool ok = false;
    uint64_t start = 0;
    uint64_t end = 0;
    // One entry per round trip, in microseconds; empty in stream mode.
    std::vector<float> rttUs;
};

// The layout is start, end, sample count, samples, as raw memory. That works because writer and
// reader are the same executable on the same machine; a change here needs the same change in
// ReadResult.
bool WriteResult(const std::string& path, const SenderResult& r) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    uint32_t n = static_cast<uint32_t>(r.rttUs.size());
    fwrite(&r.start, sizeof r.start, 1, f);
    fwrite(&r.end, sizeof r.end, 1, f);
    fwrite(&n, sizeof n, 1, f);
    if (n > 0) fwrite(r.rttUs.data(), sizeof(float), n, f);
    return fclose(f) == 0;
}

bool ReadResult(const std::string& path, SenderResult& r) {
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    uint32_t n = 0;
    bool ok = fread(&r.start, sizeof r.start, 1, f) == 1 &&
              fread(&r.end, sizeof r.end, 1, f) == 1 && fread(&n, sizeof n, 1, f) == 1;
    if (ok) {
        r.rttUs.resize(n);
        ok = n == 0 || fread(r.rttUs.data(), sizeof(float), n, f) == n;
    }
    fclose(f);
    r.ok = ok;
    return ok;
}

// ---- the sender side, in a child process ----

struct SenderArgs {
    Transport transport;
    Mode mode;
    std::string hub;
    uint32_t index, size, count, window;
    // Both events are created by the hub: the sender sets ready once it can exchange packets, then
    // waits for start.
    HANDLE start, ready;
    std::string resultPath;
};

// Written by SenderOnPacket and read by the conditions given to PumpUntil. Both run on the
// sender's one thread, so no lock is needed.
struct SlSender {
    uint32_t replies = 0;
    uint32_t acked = 0;
};

void SESSIONLINK_CALL SenderOnPacket(void* user, const tagSharePacketData* p) {
    auto* s = static_cast<SlSender*>(user);
    s->replies++;
    // Acknowledgements carry a running total, so the highest one covers all before it, and max
    // keeps an older one from moving the mark back. In round-trip mode msgType is the echoed index
    // and acked is not used.
    s->acked = std::max(s->acked, static_cast<uint32_t>(p->msgType));
}

// Pumps until done() or the step's time-out; false on time-out.
template <typename Done>
bool PumpUntil(Done done) {
    ULONGLONG deadline = GetTickCount64() + kStepTimeoutMs;
    // The condition is tested before the clock and before any pumping, so one that already holds
    // costs no wait. The deadline starts afresh with every call, so it limits one step, not the
    // whole run.
    while (!done()) {
        if (GetTickCount64() > deadline) return false;
        Pump(100);
    }
    return true;
}

SenderResult RunSessionlinkSender(const SenderArgs& a) {
    SenderResult r;
    std::string own = a.hub + "_s" + std::to_string(a.index);
    void* m = StartManager(own);
    if (m == nullptr) return r;
    SlSender state;
    void* session = SessionCreate();
    SessionSetUserData(session, &state);
    // User data and handler are in place before the session joins the manager, and ready is set
    // only after that, so the hub does not start the run before this side can take replies.
    SessionSetRecvPacketHandler(session, &SenderOnPacket);
    SessionManagerInitSession(m, session, kSession);
    std::vector<uint8_t> body(a.size, 0x5A);
    int len = static_cast<int>(body.size());

    SetEvent(a.ready);
    r.ok = WaitForSingleObject(a.start, kStepTimeoutMs) == WAIT_OBJECT_0;
    r.start = Now();
    if (a.mode == Mode::RoundTrip) {
        // Reserved up front so that the vector does not reallocate between timed round trips.
        r.rttUs.reserve(a.count);
        for (uint32_t i = 0; i < a.count && r.ok; ++i) {
            uint64_t t0 = Now();
            // Packet i is answered once replies exceeds i: after the first post (i = 0) one reply
            // is needed. Only one packet is in flight at a time, so a count is enough to match
            // reply to packet.
            r.ok = Post(session, a.hub, static_cast<int>(a.index), body.data(), len) &&
                   PumpUntil([&] { return state.replies > i; });
            r.rttUs.push_back(static_cast<float>((Now() - t0) / TicksPerUs()));
        }
    } else {
        for (uint32_t i = 0; i < a.count && r.ok; ++i) {
            // i is the number already sent, so i - acked is what is still unacknowledged. With a
            // window of 32, the packet at i = 32 waits while acked is 0 and goes out once the
            // acknowledgement for 16 arrives.
            r.ok = PumpUntil([&] { return i - state.acked < a.window; }) &&
                   Post(session, a.hub, static_cast<int>(a.index), body.data(), len);
        }
        // The clock stops only when the hub has counted every packet. If one was dropped, the
        // hub's count stays below a.count, this wait times out and the run is reported as failed.
        r.ok = r.ok && PumpUntil([&] { return state.acked >= a.count; });
    }
    r.end = Now();
    EndManager(m);
    SessionDestroy(session);
    return r;
}

// The pipe counterpart of RunSessionlinkSender. Its reads and writes block with no time-out of
// their own; a sender stuck in one ends when RunCase terminates the process.
SenderResult RunPipeSender(const SenderArgs& a) {
    SenderResult r;
    std::string name = PipeName(a.hub, a.index);
    HANDLE h = INVALID_HANDLE_VALUE;
    ULONGLONG deadline = GetTickCount64() + kStepTimeoutMs;
    while (h == INVALID_HANDLE_VALUE && GetTickCount64() < deadline) {
        h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                        nullptr);
        if (h == INVALID_HANDLE_VALUE) Sleep(5);
    }
    if (h == INVALID_HANDLE_VALUE) return r;
    // Each message: a 4-byte sequence number, then the payload.
    std::vector<uint8_t> msg(4 + a.size, 0x5A), back(4 + a.size);
    SetEvent(a.ready);
    r.ok = WaitForSingleObject(a.start, kStepTimeoutMs) == WAIT_OBJECT_0;
    r.start = Now();
    if (a.mode == Mode::RoundTrip) {
        r.rttUs.reserve(a.count);
        for (uint32_t i = 0; i < a.count && r.ok; ++i) {
            std::memcpy(msg.data(), &i, 4);
            uint64_t t0 = Now();
            r.ok = WriteAll(h, msg.data(), msg.size()) && ReadExact(h, back.data(), back.size());
            r.rttUs.push_back(static_cast<float>((Now() - t0) / TicksPerUs()));
        }
    } else {
        for (uint32_t i = 0; i < a.count && r.ok; ++i) {
            std::memcpy(msg.data(), &i, 4);
            r.ok = WriteAll(h, msg.data(), msg.size());
        }
        uint8_t ack[4];
        // ServePipe writes these 4 bytes after reading the last message, so the measured time
        // covers the hub's reading and not just filling the pipe's buffer.
        r.ok = r.ok && ReadExact(h, ack, 4);
    }
    r.end = Now();
    CloseHandle(h);
    return r;
}

// Arguments are taken by position, and main has checked that there are 12. The order must match
// the command line built in RunCase.
int RunSender(char** argv) {
    SenderArgs a;
    a.transport = std::strcmp(argv[2], "pipe") == 0 ? Transport::Pipe : Transport::Sessionlink;
    a.mode = std::strcmp(argv[3], "stream") == 0 ? Mode::Stream : Mode::RoundTrip;
    a.hub = argv[4];
    a.index = std::stoul(argv[5]);
    a.size = std::stoul(argv[6]);
    a.count = std::stoul(argv[7]);
    a.window = std::stoul(argv[8]);
    // Each handle asks only for the right it needs: SYNCHRONIZE to wait for start,
    // EVENT_MODIFY_STATE to set ready.
    a.start = OpenEventA(SYNCHRONIZE, FALSE, argv[9]);
    a.ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[10]);
    a.resultPath = argv[11];
    if (a.start == nullptr || a.ready == nullptr) return 2;
    SenderResult r = a.transport == Transport::Pipe ? RunPipeSender(a) : RunSessionlinkSender(a);
    // The result is written even after a failed run, and the exit code is 0 only if both the run
    // and the writing succeeded.
    return WriteResult(a.resultPath, r) && r.ok ? 0 : 1;
}

// ---- the hub ----

struct SlHub {
    void* session = nullptr;
    Mode mode;
    uint32_t count = 0;
    uint32_t ackEvery = 1;
    // Packets counted so far for each sender, by sender index; used in stream mode.
    std::vector<uint32_t> received;
};

void SESSIONLINK_CALL HubOnPacket(void* user, const tagSharePacketData* p) {
    auto* hub = static_cast<SlHub*>(user);
    std::string src = p->srcManager;
    if (hub->mode == Mode::RoundTrip) {
        // Type and payload go back unchanged, so the reply is as large as the packet.
        Post(hub->session, src, p->msgType, p->data, p->dataLen);
        return;
    }
    uint32_t i = static_cast<uint32_t>(p->msgType);
    // The index comes out of the packet, so it is checked before use; a negative msgType turns
    // into a large unsigned value and is dropped here too.
    if (i >= hub->received.size()) return;
    uint32_t n = ++hub->received[i];
    // With ackEvery 16 and count 40, acknowledgements go out at 16, 32 and 40. Without the second
    // test the last 8 packets would stay unacknowledged and the sender's final wait would time
    // out.
    if (n % hub->ackEvery == 0 || n == hub->count)
        Post(hub->session, src, static_cast<int>(n), nullptr, 0);
}

// One pipe instance and the thread that serves it. The thread holds a raw pointer to this, so
// RunCase keeps each one behind a unique_ptr, whose target stays put when the vector grows.
struct PipeServer {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    HANDLE thread = nullptr;
    Mode mode;
    uint32_t size = 0, count = 0;
    bool ok = false;
};

DWORD WINAPI ServePipe(void* arg) {
    auto* s = static_cast<PipeServer*>(arg);
    // A sender that opened the pipe before this call makes ConnectNamedPipe fail with
    // ERROR_PIPE_CONNECTED, which means it is connected.
    if (!ConnectNamedPipe(s->pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return 1;
    std::vector<uint8_t> msg(4 + s->size);
    bool ok = true;
    for (uint32_t i = 0; i < s->count && ok; ++i) {
        ok = ReadExact(s->pipe, msg.data(), msg.size());
        if (ok && s->mode == Mode::RoundTrip) ok = WriteAll(s->pipe, msg.data(), msg.size());
    }
    // One acknowledgement for the whole stream: the sequence number of the last message.
    if (ok && s->mode == Mode::Stream) ok = WriteAll(s->pipe, msg.data(), 4);
    s->ok = ok;
    // Waits until the sender has read what is still in the pipe, so that the last reply is taken
    // before the hub closes its end.
    FlushFileBuffers(s->pipe);
    return 0;
}

struct CaseResult {
    bool ok = false;
    double seconds = 0;
    uint64_t packets = 0;
    std::vector<float> rttUs;
};

// Runs one transport in one mode: sets up the hub's end, starts the senders, releases them
// together, pumps until they have exited, then merges their result files. The hub's sessionlink
// handler runs only inside Pump on this thread, so the waits for the senders to get ready and to
// finish must keep pumping.
CaseResult RunCase(Transport t, Mode mode, const Config& c, uint32_t window, const char* self) {
    // Keeps the names of pipes, events and files apart between the cases of one run; the process
    // id keeps them apart between runs at the same time.
    static int serial = 0;
    std::string hub =
        "exbench_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(serial++);
    CaseResult result;

    void* manager = nullptr;
    SlHub sl;
    std::vector<std::unique_ptr<PipeServer>> pipes;
    if (t == Transport::Sessionlink) {
        manager = StartManager(hub);
        if (manager == nullptr) return result;
        sl.mode = mode;
        sl.count = c.count;
        sl.ackEvery = AckEvery(window);
        sl.received.assign(c.senders, 0);
        sl.session = SessionCreate();
        SessionSetUserData(sl.session, &sl);
        SessionSetRecvPacketHandler(sl.session, &HubOnPacket);
        SessionManagerInitSession(manager, sl.session, kSession);
    } else {
        for (uint32_t i = 0; i < c.senders; ++i) {
            auto s = std::make_unique<PipeServer>();
            s->mode = mode;
            s->size = c.size;
            s->count = c.count;
            // One instance per sender, with a 64 KiB buffer each way (1 << 16), created before the
            // sender's process so that the name is there when it tries to open it.
            s->pipe = CreateNamedPipeA(PipeName(hub, i).c_str(), PIPE_ACCESS_DUPLEX,
                                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 1 << 16,
                                       1 << 16, 0, nullptr);
            if (s->pipe == INVALID_HANDLE_VALUE) return result;
            s->thread = CreateThread(nullptr, 0, &ServePipe, s.get(), 0, nullptr);
            pipes.push_back(std::move(s));
        }
    }

    std::string startName = hub + "_start";
    // Manual reset, so a single SetEvent releases all the senders; an auto-reset event would let
    // just one through.
    HANDLE start = CreateEventA(nullptr, TRUE, FALSE, startName.c_str());
    std::vector<HANDLE> ready, procs;
    std::vector<std::string> paths;
    char tmp[MAX_PATH];
    GetTempPathA(MAX_PATH, tmp);
    bool ok = true;
    for (uint32_t i = 0; i < c.senders && ok; ++i) {
        std::string readyName = hub + "_ready_" + std::to_string(i);
        ready.push_back(CreateEventA(nullptr, TRUE, FALSE, readyName.c_str()));
        paths.push_back(std::string(tmp) + hub + "_" + std::to_string(i) + ".result");
        // Together with the program's name this makes the 12 arguments that main and RunSender
        // expect. The program and result paths are quoted because they may contain spaces.
        std::string cmd = std::string("\"") + self + "\" --sender " +
                          (t == Transport::Pipe ? "pipe " : "sessionlink ") +
                          (mode == Mode::Stream ? "stream " : "roundtrip ") + hub + " " +
                          std::to_string(i) + " " + std::to_string(c.size) + " " +
                          std::to_string(c.count) + " " + std::to_string(window) + " " + startName +
                          " " + readyName + " \"" + paths.back() + "\"";
        STARTUPINFOA si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        // CreateProcess takes a writable, null-terminated command line, hence the copy.
        std::vector<char> line(cmd.begin(), cmd.end());
        line.push_back('\0');
        ok = CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                            &pi);
        if (ok) {
            CloseHandle(pi.hThread);
            procs.push_back(pi.hProcess);
        }
    }
    // Every sender is set up before the clock starts.
    ULONGLONG deadline = GetTickCount64() + kStepTimeoutMs;
    for (HANDLE r : ready) {
        // Polls the event without blocking and pumps in between. If a sender exits before it is
        // ready, the loop ends at the deadline, start is not set, and the other senders time out
        // waiting for it.
        while (ok && WaitForSingleObject(r, 0) != WAIT_OBJECT_0) {
            ok = GetTickCount64() < deadline;
            Pump(10);
        }
    }
    if (ok) SetEvent(start);

    // A whole case is bounded: senders time out on every step, and the hub
    // ends whatever is still running after that.
    deadline = GetTickCount64() + 10 * kStepTimeoutMs;
    ULONGLONG nextCheck = 0;
    for (;;) {
        // This is where HubOnPacket gets to run, so every echo and acknowledgement of a
        // sessionlink case is sent from inside this call.
        Pump(50);
        // Pump returns as soon as messages have been handled, which under load is very often.
        // Looking at the processes at most every 20 ms keeps that check from weighing on the
        // measured exchange.
        if (GetTickCount64() < nextCheck) continue;
        nextCheck = GetTickCount64() + 20;
        bool running = false;
        for (HANDLE p : procs) running = running || WaitForSingleObject(p, 0) == WAIT_TIMEOUT;
        if (!running) break;
        if (GetTickCount64() > deadline) {
            for (HANDLE p : procs) TerminateProcess(p, 1);
            ok = false;
            break;
        }
    }
    for (HANDLE p : procs) {
        // Starts as a failure, so a process whose exit code cannot be read does not count as a
        // success.
        DWORD code = 1;
        WaitForSingleObject(p, 5000);
        GetExitCodeProcess(p, &code);
        ok = ok && code == 0;
        CloseHandle(p);
    }
    ok = ok && procs.size() == c.senders;

    // The case lasts from the earliest start to the latest end of all senders: runs of ticks 100
    // to 900 and 150 to 1000 make 900 ticks.
    uint64_t first = UINT64_MAX, last = 0;
    for (const std::string& path : paths) {
        SenderResult r;
        // ReadResult stands on the left so that it runs even when ok is already false; the file is
        // then deleted in either case.
        ok = ReadResult(path, r) && ok;
        DeleteFileA(path.c_str());
        first = std::min(first, r.start);
        last = std::max(last, r.end);
        result.rttUs.insert(result.rttUs.end(), r.rttUs.begin(), r.rttUs.end());
    }
    result.ok = ok;
    result.packets = static_cast<uint64_t>(c.senders) * c.count;
    result.seconds = ok ? (last - first) / TicksPerUs() / 1e6 : 0;

    for (HANDLE r : ready) CloseHandle(r);
    CloseHandle(start);
    if (manager != nullptr) {
        EndManager(manager);
        SessionDestroy(sl.session);
    }
    for (auto& s : pipes) {
        // The thread's ok is read only after this wait, as the thread writes it without a lock.
        if (WaitForSingleObject(s->thread, 5000) != WAIT_OBJECT_0) TerminateThread(s->thread, 1);
        result.ok = result.ok && s->ok;
        CloseHandle(s->thread);
        CloseHandle(s->pipe);
    }
    return result;
}

// Needs the samples in ascending order. With 2000 samples, 0.5 picks index 1000; the min keeps p =
// 1 from reaching past the end.
double Percentile(const std::vector<float>& sorted, double p) {
    if (sorted.empty()) return 0;
    size_t i = static_cast<size_t>(p * sorted.size());
    return sorted[std::min(i, sorted.size() - 1)];
}

// Every option takes a value, so arguments are read in pairs, and an unknown option or one without
// a value is refused. A packet may take at most half the ring, 262136 bytes.
bool ParseArgs(int argc, char** argv, Config& c) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) return false;
        std::string v = argv[++i];
        if (a == "--size") {
            c.size = std::stoul(v);
        } else if (a == "--count") {
            c.count = std::stoul(v);
        } else if (a == "--senders") {
            c.senders = std::stoul(v);
        } else if (a == "--window") {
            c.window = std::stoul(v);
        } else if (a == "--only") {
            c.sessionlink = v == "sessionlink";
            c.pipe = v == "pipe";
        } else {
            return false;
        }
    }
    return c.count > 0 && c.senders > 0 && c.senders <= 64 && c.window > 0 && c.size <= kRing / 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 12 && std::strcmp(argv[1], "--sender") == 0) return RunSender(argv);
    Config c;
    if (!ParseArgs(argc, argv, c)) {
        fprintf(stderr,
                "usage: exchange_bench [--size BYTES (0..%u)] [--count N] [--senders N (1..64)]\n"
                "                      [--window N] [--only sessionlink|pipe]\n",
                kRing / 2);
        return 2;
    }
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, MAX_PATH);

    // Over sessionlink a full ring drops packets, so the window is kept small
    // enough that every sender's packets in flight fit in the hub's ring,
    // with room to spare for the end of the ring that a wrap leaves unused.
    uint32_t perPacket = c.size + 100;
    // Room is set to 0 when two packets fill the ring, since the unsigned subtraction would
    // otherwise wrap.
    uint32_t room = kRing > 2 * perPacket ? kRing - 2 * perPacket : 0;
    // With 65536-byte packets, perPacket is 65636 and room 393000, so 5 packets fit: one sender
    // gets a window of 5 instead of 32, and four senders get 1 each. The max keeps at least one
    // packet moving when room is 0.
    uint32_t slWindow =
        std::max<uint32_t>(1, std::min<uint32_t>(c.window, room / perPacket / c.senders));

    SYSTEM_INFO si;
    GetSystemInfo(&si);
    using WineVersion = const char*(CDECL*)(void);
    // Wine's ntdll exports wine_get_version and the one in Windows does not, so a null pointer
    // here means real Windows.
    auto wine = reinterpret_cast<WineVersion>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version")));
    printf("exchange_bench: %u sender process%s, %u-byte packets, %u per sender\n", c.senders,
           c.senders == 1 ? "" : "es", c.size, c.count);
    printf("machine: %lu logical processors%s%s\n", si.dwNumberOfProcessors,
           wine ? ", under Wine " : "", wine ? wine() : "");
    printf(
        "stream: sessionlink senders keep at most %u packets unacknowledged%s;\n"
        "        pipe senders are paced by the pipe's 64 KiB buffer\n\n",
        slWindow, slWindow < c.window ? " (--window capped to fit the receive ring)" : "");

    struct Row {
        const char* name;
        Transport t;
        bool enabled;
    };
    const Row rows[] = {{"sessionlink", Transport::Sessionlink, c.sessionlink},
                        {"named pipe", Transport::Pipe, c.pipe}};
    bool allOk = true;

    printf("round trips (one packet out, the same packet back)\n");
    printf("%-12s %10s %14s %12s %9s %9s %9s %9s\n", "transport", "packets", "round trips/s",
           "MB/s 1-way", "p50 us", "p90 us", "p99 us", "max us");
    for (const Row& row : rows) {
        if (!row.enabled) continue;
        // The window plays no part in round-trip mode, so any value above 0 would do.
        CaseResult r = RunCase(row.t, Mode::RoundTrip, c, 1, self);
        allOk = allOk && r.ok;
        if (!r.ok) {
            printf("%-12s failed\n", row.name);
            continue;
        }
        std::sort(r.rttUs.begin(), r.rttUs.end());
        // MB is 10^6 bytes and each packet counts once, not there and back: 2000 round trips of
        // 256 bytes in 0.1 s are 20000 per second and 5.12 MB/s. After the sort, back() is the
        // maximum.
        printf("%-12s %10llu %14.0f %12.2f %9.0f %9.0f %9.0f %9.0f\n", row.name,
               static_cast<unsigned long long>(r.packets), r.packets / r.seconds,
               r.packets * c.size / r.seconds / 1e6, Percentile(r.rttUs, 0.5),
               Percentile(r.rttUs, 0.9), Percentile(r.rttUs, 0.99), r.rttUs.back());
    }

    printf("\none-way stream (acknowledged in windows)\n");
    printf("%-12s %10s %14s %12s\n", "transport", "packets", "packets/s", "MB/s 1-way");
    for (const Row& row : rows) {
        if (!row.enabled) continue;
        // The pipe sender ignores its window, so the cap matters for sessionlink alone.
        uint32_t window = row.t == Transport::Sessionlink ? slWindow : c.window;
        CaseResult r = RunCase(row.t, Mode::Stream, c, window, self);
        allOk = allOk && r.ok;
        if (!r.ok) {
            printf("%-12s failed\n", row.name);
            continue;
        }
        printf("%-12s %10llu %14.0f %12.2f\n", row.name, static_cast<unsigned long long>(r.packets),
               r.packets / r.seconds, r.packets * c.size / r.seconds / 1e6);
    }
    // 1 means that at least one case failed; bad arguments give 2.
    return allOk ? 0 : 1;
}
