/* Two processes on Linux exchange packets through sessionlink, each on a
 * manager whose owner thread runs a poll loop: the ping process sends
 * packets one at a time, the pong process sends each one back, and ping
 * prints the round-trip times. The same file builds as C and as C++:
 *
 *     cc  linux_ping.c $(pkg-config --cflags --libs sessionlink) -o ping
 *     c++ -x c++ linux_ping.c $(pkg-config --cflags --libs sessionlink) -o ping
 *
 * Run it without arguments: it starts the pong process itself (fork) and
 * ends it. Exit status 0 when every packet came back whole. */
#include <poll.h>
#include <sessionlink/sessionlink.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { kRounds = 200, kQuit = -1, kBodyBytes = 64 };

typedef struct Peer {
    void* session;
    int received;
    int lastType;
    int quit;
    unsigned char body[kBodyBytes];
} Peer;

static long long NowNs(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static int Post(void* session, const char* dest, int type, const unsigned char* body, int n) {
    tagSharePacketData p;
    memset(&p, 0, sizeof p);
    p.destManager = dest;
    p.sessionName = "ping";
    p.msgType = type;
    p.dataLen = n;
    p.data = (unsigned char*)body;
    return SessionPostPacket(session, &p) ? 0 : -1;
}

/* pong: sends every packet back to the manager it came from. */
static void SESSIONLINK_CALL Echo(void* userData, const tagSharePacketData* packet) {
    Peer* peer = (Peer*)userData;
    if (packet->msgType == kQuit) {
        peer->quit = 1;
        return;
    }
    Post(peer->session, packet->srcManager, packet->msgType, packet->data, packet->dataLen);
}

/* ping: keeps what came back. */
static void SESSIONLINK_CALL Keep(void* userData, const tagSharePacketData* packet) {
    Peer* peer = (Peer*)userData;
    peer->received++;
    peer->lastType = packet->msgType;
    if (packet->dataLen == kBodyBytes) memcpy(peer->body, packet->data, kBodyBytes);
}

/* A started manager with one session "ping" whose packets go to handler. */
static void* Open(const char* name, Peer* peer, RecvPacketHandler handler) {
    void* manager = SessionManagerCreate();
    peer->session = SessionCreate();
    if (manager == NULL || peer->session == NULL || !SessionManagerStart(manager, name))
        return NULL;
    SessionSetUserData(peer->session, peer);
    SessionSetRecvPacketHandler(peer->session, handler);
    if (!SessionManagerInitSession(manager, peer->session, "ping")) return NULL;
    return manager;
}

static void Close(void* manager, Peer* peer) {
    SessionManagerStop(manager);
    SessionManagerWaitForEnd(manager);
    SessionDestroy(peer->session);
    SessionManagerDestroy(manager);
}

/* The owner thread's loop: poll the dispatch descriptor, then dispatch. */
static int PollAndDispatch(void* manager, int timeoutMs) {
    struct pollfd p;
    p.fd = SessionManagerGetDispatchFd(manager);
    p.events = POLLIN;
    p.revents = 0;
    if (poll(&p, 1, timeoutMs) <= 0) return 0;
    return SessionManagerDispatch(manager, 0);
}

static int RunPong(const char* name) {
    Peer peer;
    void* manager;
    long long idleSince = NowNs();
    memset(&peer, 0, sizeof peer);
    manager = Open(name, &peer, Echo);
    if (manager == NULL) return 2;
    /* Ends on the quit packet, or after 10 s without one packet. */
    while (!peer.quit && NowNs() - idleSince < 10000000000LL) {
        if (SessionManagerDispatch(manager, 100) > 0) idleSince = NowNs();
    }
    Close(manager, &peer);
    return peer.quit ? 0 : 3;
}

static int CompareLongLong(const void* a, const void* b) {
    long long x = *(const long long*)a, y = *(const long long*)b;
    return x < y ? -1 : x > y;
}

int main(void) {
    char pingName[64], pongName[64];
    long long rtt[kRounds];
    unsigned char body[kBodyBytes];
    Peer peer;
    void* manager;
    pid_t child;
    int round, status = 0, failed = 0;
    long long start;

    snprintf(pingName, sizeof pingName, "linux_ping_%ld", (long)getpid());
    snprintf(pongName, sizeof pongName, "linux_pong_%ld", (long)getpid());
    child = fork();
    if (child < 0) return 2;
    if (child == 0) _exit(RunPong(pongName));

    memset(&peer, 0, sizeof peer);
    manager = Open(pingName, &peer, Keep);
    if (manager == NULL) {
        kill(child, SIGKILL);
        waitpid(child, NULL, 0);
        return 2;
    }
    /* The pong manager is up once its name is held. */
    start = NowNs();
    while (!SessionManagerCheckDestActive(manager, pongName) && NowNs() - start < 10000000000LL)
        usleep(1000);

    for (round = 0; round < kRounds && !failed; ++round) {
        long long sent;
        int i;
        for (i = 0; i < kBodyBytes; ++i) body[i] = (unsigned char)(round * 7 + i);
        sent = NowNs();
        if (Post(peer.session, pongName, round, body, kBodyBytes) != 0) failed = 1;
        while (!failed && peer.received <= round) {
            PollAndDispatch(manager, 100);
            if (NowNs() - sent > 10000000000LL) failed = 1; /* 10 s without the answer */
        }
        rtt[round] = NowNs() - sent;
        if (!failed && (peer.lastType != round || memcmp(peer.body, body, kBodyBytes) != 0))
            failed = 1;
    }
    Post(peer.session, pongName, kQuit, NULL, 0);
    /* The quit packet is on its way once the send worker took it. */
    start = NowNs();
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (NowNs() - start > 10000000000LL) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            failed = 1;
            break;
        }
        usleep(2000);
    }
    Close(manager, &peer);
    if (failed || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        printf("failed after %d of %d round trips\n", peer.received, kRounds);
        return 1;
    }
    qsort(rtt, kRounds, sizeof rtt[0], CompareLongLong);
    printf("%d round trips of %d bytes: median %lld us, p99 %lld us\n", kRounds, kBodyBytes,
           rtt[kRounds / 2] / 1000, rtt[kRounds * 99 / 100] / 1000);
    return 0;
}
