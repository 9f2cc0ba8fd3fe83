// The processes of the gateway bench and demo: applications posting through
// two gateways (one namespace directory each, from the environment), and
// the same traffic over a plain ZeroMQ DEALER/ROUTER pair on TCP loopback,
// measured in the same run. Each role ends by itself after SECONDS.
//
//   sink NAME SESSION COUNT SECONDS        counts packets; prints
//                                          "received N us U" (first to last)
//   source NAME SESSION DEST COUNT SIZE SECONDS
//                                          posts COUNT packets of SIZE bytes
//   echo NAME SESSION SECONDS              answers each packet to its sender
//   rtt NAME SESSION DEST COUNT SIZE SECONDS
//                                          COUNT request/answer round trips;
//                                          prints "rtt n N p50 A p99 B" (us)
//   zmq-sink ENDPOINT COUNT SECONDS        ROUTER, binds
//   zmq-source ENDPOINT COUNT SIZE         DEALER, connects
//   zmq-echo ENDPOINT SECONDS              ROUTER, binds, answers
//   zmq-rtt ENDPOINT COUNT SIZE            DEALER, connects
#include <sessionlink/sessionlink.h>
#include <zmq.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The cast cuts down to whole microseconds, so a span of 1999 ns prints as 1.
long long Us(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::microseconds>(to - from).count();
}

// The state a role shares with OnPacket, which receives its address through SessionSetUserData.
// The object therefore has to stay at the same address from Start until End is through. The two
// time points mean something only once received is above 0.
struct App {
    std::string name, session;
    void* manager = nullptr;
    void* handle = nullptr;
    // Chooses what OnPacket does: answer the packet, or count and time it. With echo set, received
    // stays 0.
    bool echo = false;
    long received = 0;
    Clock::time_point first, last;
};

// The packet description lives on the stack and points at the caller's body and the App's own
// session string, so both must outlive the call. Returns what SessionPostPacket reports: Source
// tries again on false, while Rtt and OnPacket ignore it and a lost packet shows up as a missing
// answer.
bool Post(App& app, const char* dest, const unsigned char* body, int size) {
    tagSharePacketData p{};
    p.version = 1;
    p.destManager = dest;
    p.sessionName = app.session.c_str();
    p.msgType = 1;
    p.dataLen = size;
    // The packet struct wants a pointer to non-const bytes, though the body arrives here as const.
    p.data = const_cast<unsigned char*>(body);
    return SessionPostPacket(app.handle, &p);
}

void SESSIONLINK_CALL OnPacket(void* user, const tagSharePacketData* p) {
    auto& app = *static_cast<App*>(user);
    if (app.echo) {
        // The answer is posted from inside the handler, straight out of the received packet, with
        // the sender's manager as destination. The session name is this App's own, not one taken
        // from the packet.
        Post(app, p->srcManager, p->data, p->dataLen);
        return;
    }
    // One clock reading serves both ends of the span, so a single packet gives exactly 0 us.
    app.last = Clock::now();
    if (app.received++ == 0) app.first = app.last;
}

bool Start(App& app) {
    app.manager = SessionManagerCreate();
    app.handle = SessionCreate();
    if (!SessionManagerStart(app.manager, app.name.c_str())) {
        std::printf("cannot start %s: %s\n", app.name.c_str(),
                    SessionLinkErrorString(SessionLinkGetLastError()));
        return false;
    }
    // User data and handler are in place before the session is initialised, so the first packet to
    // arrive already finds its App.
    SessionSetUserData(app.handle, &app);
    SessionSetRecvPacketHandler(app.handle, OnPacket);
    return SessionManagerInitSession(app.manager, app.handle, app.session.c_str());
}

// The manager is stopped and waited for before the session and then the manager itself are
// destroyed, because OnPacket works on the App and its handle.
void End(App& app) {
    SessionManagerStop(app.manager);
    SessionManagerWaitForEnd(app.manager);
    SessionDestroy(app.handle);
    SessionManagerDestroy(app.manager);
}

// The flush matters when stdout is a pipe: it is then fully buffered, and whoever waits for this
// line would not see it until the process exits.
void Ready() {
    std::printf("ready\n");
    std::fflush(stdout);
}

// With 0 seconds this is false at once, so the loops built on it do not run.
bool Before(Clock::time_point start, int seconds) {
    return Clock::now() - start < std::chrono::seconds(seconds);
}

int Sink(App& app, long count, int seconds) {
    if (!Start(app)) return 1;
    Ready();
    auto start = Clock::now();
    // Ends at COUNT, or a second after the last packet once one came.
    while (app.received < count && Before(start, seconds)) {
        // Short dispatch calls bring the loop back to its end conditions even when no packet
        // comes.
        SessionManagerDispatch(app.manager, 50);
        // Two quiet seconds end the run with fewer than COUNT packets. Before the first packet
        // app.last holds no reading, so only the overall limit applies.
        if (app.received && Clock::now() - app.last > std::chrono::seconds(2)) break;
    }
    // The span covers the gaps between packets: three packets at 0, 10 and 20 us print 20.
    std::printf("received %ld us %lld\n", app.received, app.received ? Us(app.first, app.last) : 0);
    End(app);
    return 0;
}

int Source(App& app, const char* dest, long count, int size, int seconds) {
    if (!Start(app)) return 1;
    std::vector<unsigned char> body(static_cast<size_t>(size), 'x');
    auto start = Clock::now();
    long posted = 0;
    while (posted < count && Before(start, seconds)) {
        // A refused post is not counted and the same packet is tried again after a short sleep, so
        // posted holds accepted packets only.
        if (Post(app, dest, body.data(), size))
            ++posted;
        else
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    // Flushed before the statistics are read and the manager is stopped, to let posted packets
    // leave first.
    SessionManagerFlush(app.manager, 10000);
    SessionManagerStats stats{};
    stats.size = sizeof stats;
    SessionManagerGetStats(app.manager, &stats);
    // The clock is read here, after the flush, so the time includes it and not just the posting
    // loop.
    std::printf("posted %ld ring_full %llu us %lld\n", posted, stats.droppedRingFull,
                Us(start, Clock::now()));
    End(app);
    return 0;
}

int Echo(App& app, int seconds) {
    // Set before Start, so that the very first packet is answered and not counted.
    app.echo = true;
    if (!Start(app)) return 1;
    Ready();
    auto start = Clock::now();
    while (Before(start, seconds)) SessionManagerDispatch(app.manager, 100);
    End(app);
    return 0;
}

// Sorts the caller's vector in place. The percentiles are plain indexes: 200 samples give index
// 100 for p50 and 198 for p99. Both stay below the size for one sample or more; the empty case
// returns early because it has no element to index.
void PrintRtt(std::vector<long long>& rtts) {
    std::sort(rtts.begin(), rtts.end());
    if (rtts.empty()) {
        std::printf("rtt n 0 p50 0 p99 0\n");
        return;
    }
    std::printf("rtt n %zu p50 %lld p99 %lld\n", rtts.size(), rtts[rtts.size() / 2],
                rtts[rtts.size() * 99 / 100]);
}

// Keeps one request in flight: each round posts, then dispatches until OnPacket raises received or
// two seconds pass.
int Rtt(App& app, const char* dest, long count, int size, int seconds) {
    if (!Start(app)) return 1;
    std::vector<unsigned char> body(static_cast<size_t>(size), 'x');
    std::vector<long long> rtts;
    auto start = Clock::now();
    for (long i = 0; i < count && Before(start, seconds); ++i) {
        long before = app.received;
        auto sent = Clock::now();
        Post(app, dest, body.data(), size);
        while (app.received == before && Clock::now() - sent < std::chrono::seconds(2))
            SessionManagerDispatch(app.manager, 10);
        // Uses the time OnPacket noted, not the time dispatch returned. A round without an answer
        // adds no sample, so the printed n can be below COUNT.
        if (app.received != before) rtts.push_back(Us(sent, app.last));
    }
    PrintRtt(rtts);
    End(app);
    return 0;
}

int ZmqSink(const char* endpoint, long count, int seconds) {
    void* ctx = zmq_ctx_new();
    void* s = zmq_socket(ctx, ZMQ_ROUTER);
    int hwm = 100000;
    // ZeroMQ applies a high-water mark only to later binds and connects, so it is set before
    // zmq_bind.
    zmq_setsockopt(s, ZMQ_RCVHWM, &hwm, sizeof hwm);
    zmq_bind(s, endpoint);
    int timeout = 2000;
    zmq_setsockopt(s, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
    Ready();
    long received = 0;
    Clock::time_point first, last;
    auto start = Clock::now();
    std::vector<char> buf(1 << 20);
    while (received < count && Before(start, seconds)) {
        // A ROUTER puts an identity frame before each message. This call takes that frame and the
        // next one takes the body, overwriting it in the same buffer.
        if (zmq_recv(s, buf.data(), buf.size(), 0) < 0) {  // identity
            // After the first message, a receive timeout of 2000 ms means the source is done.
            // Before it, the loop goes on waiting until the overall limit.
            if (received) break;
            continue;
        }
        zmq_recv(s, buf.data(), buf.size(), 0);
        last = Clock::now();
        if (received++ == 0) first = last;
    }
    std::printf("received %ld us %lld\n", received, received ? Us(first, last) : 0);
    zmq_close(s);
    zmq_ctx_term(ctx);
    return 0;
}

int ZmqSource(const char* endpoint, long count, int size) {
    void* ctx = zmq_ctx_new();
    void* s = zmq_socket(ctx, ZMQ_DEALER);
    int hwm = 100000, linger = 10000;
    zmq_setsockopt(s, ZMQ_SNDHWM, &hwm, sizeof hwm);
    // Lets zmq_ctx_term wait up to 10 s for queued messages to go out; they would be dropped with
    // a linger of 0.
    zmq_setsockopt(s, ZMQ_LINGER, &linger, sizeof linger);
    zmq_connect(s, endpoint);
    std::vector<char> body(static_cast<size_t>(size), 'x');
    auto start = Clock::now();
    // A DEALER at its high-water mark blocks in zmq_send, so there is no refused post to count and
    // ring_full is printed as a fixed 0.
    for (long i = 0; i < count; ++i) zmq_send(s, body.data(), body.size(), 0);
    // Measures handing the messages to ZeroMQ, not their delivery; Source's time includes its
    // flush.
    std::printf("posted %ld ring_full 0 us %lld\n", count, Us(start, Clock::now()));
    zmq_close(s);
    zmq_ctx_term(ctx);
    return 0;
}

int ZmqEcho(const char* endpoint, int seconds) {
    void* ctx = zmq_ctx_new();
    void* s = zmq_socket(ctx, ZMQ_ROUTER);
    zmq_bind(s, endpoint);
    int timeout = 100;
    // The 100 ms timeout lets the loop check its time limit while no request comes.
    zmq_setsockopt(s, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
    Ready();
    auto start = Clock::now();
    std::vector<char> id(256), buf(1 << 20);
    while (Before(start, seconds)) {
        int n = zmq_recv(s, id.data(), id.size(), 0);
        if (n < 0) continue;
        int m = zmq_recv(s, buf.data(), buf.size(), 0);
        // The identity goes back first, marked as having more to follow: the ROUTER uses it to
        // pick the peer and strips it, so the DEALER gets the body alone.
        zmq_send(s, id.data(), static_cast<size_t>(n), ZMQ_SNDMORE);
        // A failed body receive gives -1, which is sent as an empty body.
        zmq_send(s, buf.data(), static_cast<size_t>(std::max(m, 0)), 0);
    }
    zmq_close(s);
    zmq_ctx_term(ctx);
    return 0;
}

int ZmqRtt(const char* endpoint, long count, int size) {
    void* ctx = zmq_ctx_new();
    void* s = zmq_socket(ctx, ZMQ_DEALER);
    int timeout = 2000;
    zmq_setsockopt(s, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
    zmq_connect(s, endpoint);
    std::vector<char> body(static_cast<size_t>(size), 'x'), buf(1 << 20);
    std::vector<long long> rtts;
    for (long i = 0; i < count; ++i) {
        auto sent = Clock::now();
        zmq_send(s, body.data(), body.size(), 0);
        // A timeout adds no sample and the next round starts, as in Rtt.
        if (zmq_recv(s, buf.data(), buf.size(), 0) >= 0) rtts.push_back(Us(sent, Clock::now()));
    }
    PrintRtt(rtts);
    // Requests still queued are thrown away, so zmq_ctx_term does not hang on a peer that is gone.
    int linger = 0;
    zmq_setsockopt(s, ZMQ_LINGER, &linger, sizeof linger);
    zmq_close(s);
    zmq_ctx_term(ctx);
    return 0;
}

}  // namespace

// Exits with 2 for a wrong role or argument count and with 1 when Start fails.
int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string role = argv[1];
    App app;
    // Filled in for the ZeroMQ roles too when they have enough arguments, but those never read the
    // App.
    if (argc > 3) {
        app.name = argv[2];
        app.session = argv[3];
    }
    // The count includes the program and the role, so four arguments make 6. Text that is not a
    // number reads as 0.
    if (role == "sink" && argc == 6) return Sink(app, std::atol(argv[4]), std::atoi(argv[5]));
    if (role == "source" && argc == 8)
        return Source(app, argv[4], std::atol(argv[5]), std::atoi(argv[6]), std::atoi(argv[7]));
    if (role == "echo" && argc == 5) return Echo(app, std::atoi(argv[4]));
    if (role == "rtt" && argc == 8)
        return Rtt(app, argv[4], std::atol(argv[5]), std::atoi(argv[6]), std::atoi(argv[7]));
    if (role == "zmq-sink" && argc == 5)
        return ZmqSink(argv[2], std::atol(argv[3]), std::atoi(argv[4]));
    if (role == "zmq-source" && argc == 5)
        return ZmqSource(argv[2], std::atol(argv[3]), std::atoi(argv[4]));
    if (role == "zmq-echo" && argc == 4) return ZmqEcho(argv[2], std::atoi(argv[3]));
    if (role == "zmq-rtt" && argc == 5)
        return ZmqRtt(argv[2], std::atol(argv[3]), std::atoi(argv[4]));
    std::fprintf(stderr, "unknown role or arguments\n");
    return 2;
}
