// The processes of the gateway tests: applications on either "host" (each
// in the namespace directory its environment names) and a raw ZeroMQ
// sender that plays a broken or hostile peer. Every role ends by itself
// after the seconds it is given, whatever happens to the others.
//
//   serve NAME SESSION SECONDS
//       runs manager NAME; answers each packet to its srcManager with the
//       same body and msgType + 1000. Prints "ready".
//   burst NAME SESSION DEST COUNT SECONDS
//       posts COUNT numbered packets to DEST, then waits for the answers;
//       prints "summary replies=N in_order=yes|no src=<srcManager>" and
//       exits 0 when all came back in order.
//   ticker NAME SESSION DEST INTERVAL_MS SECONDS
//       posts one numbered packet every INTERVAL_MS; prints
//       "reply T SEQ SRC" and "notice T MANAGER" as they come (T: ms
//       since start).
//   flood NAME SESSION DEST COUNT SIZE SECONDS
//       posts COUNT packets of SIZE bytes as fast as it can.
//   waitflood NAME SESSION DEST COUNT SIZE SECONDS
//       posts COUNT numbered packets of SIZE bytes, each with a wait for
//       room (SessionPostPacketWait, 30 s); prints "waitflood posted=N
//       failed=M".
//   slowsink NAME SESSION COUNT GATE SECONDS
//       runs manager NAME, prints "ready", and takes nothing until the file
//       GATE exists (its ring fills meanwhile); then counts numbered packets
//       until COUNT came or 3 s pass with none; prints "slowsink got=N
//       in_order=yes|no" (yes: the numbers rose, gaps allowed).
//   garbage ENDPOINT SECONDS
//       connects a plain DEALER and sends frames no gateway may trust.
#include <sessionlink/sessionlink.h>
#include <sys/stat.h>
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

struct App {
    std::string name;
    std::string session;
    void* manager = nullptr;
    void* sessionHandle = nullptr;
    Clock::time_point start = Clock::now();
    bool echo = false;
    long replies = 0;
    long notices = 0;
    long expected = 0;  // next sequence number an answer should carry
    bool inOrder = true;
    bool gapsAllowed = false;  // order only: numbers rise, some may be missing
    std::string lastSrc;
    bool verbose = false;

    long Ms() const {
        return static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    }
};

bool Post(App& app, const char* dest, int msgType, const std::string& body) {
    tagSharePacketData packet{};
    packet.version = 1;
    packet.destManager = dest;
    packet.sessionName = app.session.c_str();
    packet.msgType = msgType;
    packet.dataLen = static_cast<int>(body.size());
    packet.data = reinterpret_cast<unsigned char*>(const_cast<char*>(body.data()));
    return SessionPostPacket(app.sessionHandle, &packet);
}

void SESSIONLINK_CALL OnPacket(void* user, const tagSharePacketData* packet) {
    auto& app = *static_cast<App*>(user);
    std::string body(reinterpret_cast<const char*>(packet->data), packet->dataLen);
    if (app.echo) {
        Post(app, packet->srcManager, packet->msgType + 1000, body);
        return;
    }
    long seq = std::strtol(body.c_str(), nullptr, 10);
    if (app.gapsAllowed ? seq < app.expected : seq != app.expected) app.inOrder = false;
    app.expected = seq + 1;
    ++app.replies;
    app.lastSrc = packet->srcManager;
    if (app.verbose) {
        std::printf("reply %ld %ld %s\n", app.Ms(), seq, packet->srcManager);
        std::fflush(stdout);
    }
}

void SESSIONLINK_CALL OnFail(void* user, const char* manager) {
    auto& app = *static_cast<App*>(user);
    ++app.notices;
    if (app.verbose) {
        std::printf("notice %ld %s\n", app.Ms(), manager);
        std::fflush(stdout);
    }
}

bool StartApp(App& app) {
    // A manager killed a moment ago may still have its name held by the
    // processes that had its queue open: try again for a while, as a
    // restarted service would.
    app.sessionHandle = SessionCreate();
    bool started = false;
    for (int attempt = 0; attempt < 100 && !started; ++attempt) {
        app.manager = SessionManagerCreate();
        started = app.manager && SessionManagerStart(app.manager, app.name.c_str());
        if (started || SessionLinkGetLastError() != SESSIONLINK_E_NAME_IN_USE) break;
        SessionManagerDestroy(app.manager);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!app.manager || !app.sessionHandle || !started) {
        std::printf("cannot start %s: %s\n", app.name.c_str(),
                    SessionLinkErrorString(SessionLinkGetLastError()));
        return false;
    }
    SessionSetUserData(app.sessionHandle, &app);
    SessionSetRecvPacketHandler(app.sessionHandle, OnPacket);
    SessionSetSendFailHandler(app.sessionHandle, OnFail);
    if (!SessionManagerInitSession(app.manager, app.sessionHandle, app.session.c_str())) {
        std::printf("cannot register %s\n", app.session.c_str());
        return false;
    }
    return true;
}

void EndApp(App& app) {
    SessionManagerStop(app.manager);
    SessionManagerWaitForEnd(app.manager);
    SessionDestroy(app.sessionHandle);
    SessionManagerDestroy(app.manager);
}

int Serve(App& app, int seconds) {
    app.echo = true;
    if (!StartApp(app)) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    while (app.Ms() < seconds * 1000L) SessionManagerDispatch(app.manager, 100);
    EndApp(app);
    return 0;
}

int Burst(App& app, const char* dest, long count, int seconds) {
    if (!StartApp(app)) return 1;
    long posted = 0;
    while (posted < count && app.Ms() < seconds * 1000L) {
        if (Post(app, dest, 7, std::to_string(posted)))
            ++posted;
        else
            SessionManagerDispatch(app.manager, 1);
        if (posted % 256 == 0) SessionManagerDispatch(app.manager, 0);
    }
    while (app.replies < count && app.Ms() < seconds * 1000L)
        SessionManagerDispatch(app.manager, 50);
    std::printf("summary replies=%ld in_order=%s src=%s notices=%ld\n", app.replies,
                app.inOrder ? "yes" : "no", app.lastSrc.c_str(), app.notices);
    std::fflush(stdout);
    EndApp(app);
    return app.replies == count && app.inOrder ? 0 : 1;
}

int Ticker(App& app, const char* dest, int intervalMs, int seconds) {
    app.verbose = true;
    if (!StartApp(app)) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    long seq = 0;
    auto next = Clock::now();
    while (app.Ms() < seconds * 1000L) {
        if (Clock::now() >= next) {
            // Gaps in the answers' numbers are expected here (posts while
            // the far side is gone); only the order is kept per sender.
            app.expected = seq;
            Post(app, dest, 7, std::to_string(seq++));
            next += std::chrono::milliseconds(intervalMs);
        }
        SessionManagerDispatch(app.manager, intervalMs / 4 + 1);
    }
    EndApp(app);
    return 0;
}

// Posts COUNT packets of SIZE bytes as fast as posts are accepted, answers
// ignored.
int Flood(App& app, const char* dest, long count, int size, int seconds) {
    if (!StartApp(app)) return 1;
    std::string body(static_cast<size_t>(size), 'f');
    long posted = 0;
    while (posted < count && app.Ms() < seconds * 1000L) {
        if (Post(app, dest, 9, body))
            ++posted;
        else
            SessionManagerDispatch(app.manager, 1);
        SessionManagerDispatch(app.manager, 0);
    }
    SessionManagerFlush(app.manager, 5000);
    std::printf("flooded %ld\n", posted);
    std::fflush(stdout);
    EndApp(app);
    return 0;
}

int WaitFlood(App& app, const char* dest, long count, int size, int seconds) {
    if (!StartApp(app)) return 1;
    long posted = 0, failed = 0;
    for (long i = 0; i < count && app.Ms() < seconds * 1000L; ++i) {
        std::string body = std::to_string(i);
        body.resize(std::max(body.size(), static_cast<size_t>(size)), ' ');
        tagSharePacketData packet{};
        packet.version = 1;
        packet.destManager = dest;
        packet.sessionName = app.session.c_str();
        packet.msgType = 9;
        packet.dataLen = static_cast<int>(body.size());
        packet.data = reinterpret_cast<unsigned char*>(body.data());
        if (SessionPostPacketWait(app.sessionHandle, &packet, 30000))
            ++posted;
        else
            ++failed;
        if (i % 64 == 0) SessionManagerDispatch(app.manager, 0);
    }
    std::printf("waitflood posted=%ld failed=%ld\n", posted, failed);
    std::fflush(stdout);
    EndApp(app);
    return 0;
}

int SlowSink(App& app, long count, const char* gate, int seconds) {
    app.gapsAllowed = true;
    if (!StartApp(app)) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    struct stat st {};
    while (stat(gate, &st) != 0 && app.Ms() < seconds * 1000L)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    long lastAt = app.Ms();
    while (app.replies < count && app.Ms() < seconds * 1000L && app.Ms() - lastAt < 3000) {
        if (SessionManagerDispatch(app.manager, 100) > 0) lastAt = app.Ms();
    }
    std::printf("slowsink got=%ld in_order=%s\n", app.replies, app.inOrder ? "yes" : "no");
    std::fflush(stdout);
    EndApp(app);
    return 0;
}

// Frames no gateway may trust, then one well-formed heartbeat from a name
// no gateway is configured with.
int Garbage(const char* endpoint, int seconds) {
    void* context = zmq_ctx_new();
    void* dealer = zmq_socket(context, ZMQ_DEALER);
    int linger = 2000;
    zmq_setsockopt(dealer, ZMQ_LINGER, &linger, sizeof linger);
    zmq_connect(dealer, endpoint);
    std::vector<std::string> frames = {
        std::string(),                               // empty
        std::string("\x01", 1),                      // version only
        std::string("\x09\x01", 2),                  // a version nobody speaks
        std::string("\x01\x07", 2),                  // an unknown kind
        std::string("\x01\x01\xff\xff\xff\xff", 6),  // a length past the end
        std::string("\x01\x02\x05\x00\x00\x00hostX\x01\x00\x00\x00\xff\xff\xff\x0f", 19),
        std::string("\x01\x01\x00\x00\x00\x00", 6),  // an empty gateway name
    };
    unsigned seed = 12345;
    for (int i = 0; i < 200; ++i) {
        std::string noise(1 + (seed % 300), '\0');
        for (char& c : noise) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16);
        noise[0] = (i % 2) ? '\x01' : noise[0];
        frames.push_back(noise);
    }
    std::string heartbeat("\x01\x02", 2);
    std::string who = "stranger";
    heartbeat += std::string("\x08\x00\x00\x00", 4) + who + std::string(12, '\0');
    frames.push_back(heartbeat);
    for (const std::string& f : frames) zmq_send(dealer, f.data(), f.size(), 0);
    // A message of two parts.
    zmq_send(dealer, "a", 1, ZMQ_SNDMORE);
    zmq_send(dealer, "b", 1, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::printf("sent %zu\n", frames.size() + 1);
    std::fflush(stdout);
    (void)seconds;
    zmq_close(dealer);
    zmq_ctx_term(context);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string role = argv[1];
    App app;
    if (role == "serve" && argc == 5) {
        app.name = argv[2];
        app.session = argv[3];
        return Serve(app, std::atoi(argv[4]));
    }
    if (role == "burst" && argc == 7) {
        app.name = argv[2];
        app.session = argv[3];
        return Burst(app, argv[4], std::atol(argv[5]), std::atoi(argv[6]));
    }
    if (role == "ticker" && argc == 7) {
        app.name = argv[2];
        app.session = argv[3];
        return Ticker(app, argv[4], std::atoi(argv[5]), std::atoi(argv[6]));
    }
    if (role == "flood" && argc == 8) {
        app.name = argv[2];
        app.session = argv[3];
        return Flood(app, argv[4], std::atol(argv[5]), std::atoi(argv[6]), std::atoi(argv[7]));
    }
    if (role == "waitflood" && argc == 8) {
        app.name = argv[2];
        app.session = argv[3];
        return WaitFlood(app, argv[4], std::atol(argv[5]), std::atoi(argv[6]), std::atoi(argv[7]));
    }
    if (role == "slowsink" && argc == 7) {
        app.name = argv[2];
        app.session = argv[3];
        return SlowSink(app, std::atol(argv[4]), argv[5], std::atoi(argv[6]));
    }
    if (role == "garbage" && argc == 4) return Garbage(argv[2], std::atoi(argv[3]));
    std::fprintf(stderr, "unknown role or arguments\n");
    return 2;
}
