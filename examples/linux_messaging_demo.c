/* The messaging demo on Linux: two processes, each with its own session
 * manager. This program forks the peer, posts packets to the peer's session
 * and times the answers: the peer posts every packet straight back. Two
 * rounds, small packets and large ones, with a bounded number of packets in
 * flight; the same rounds and figures as messaging_demo.c on Windows.
 *
 * Handlers run on the thread that created the manager, inside
 * SessionManagerDispatch, so both sides dispatch while they wait. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "sessionlink/sessionlink.h"

#define SESSION_NAME "demo"
#define MSG_PING 1
#define MSG_BYE 2

static double now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1000 + (double)t.tv_nsec / 1e6;
}

/* The one manager this process dispatches for. */
static void* dispatched;

/* Runs the manager's handlers: what is pending, or what arrives within
 * timeout_ms. */
static void pump(int timeout_ms) {
    SessionManagerDispatch(dispatched, timeout_ms);
}

static void* start_manager(const char* name) {
    void* manager = SessionManagerCreate();
    if (manager != NULL && !SessionManagerStart(manager, name)) {
        SessionManagerDestroy(manager);
        return NULL;
    }
    return manager;
}

static void end_manager(void* manager) {
    SessionManagerStop(manager);
    SessionManagerWaitForEnd(manager);
    SessionManagerDestroy(manager);
}

/* ---- the peer: answers every ping with the same body ---- */

typedef struct {
    void* session;
    long answered;
    int bye;
} Peer;

static void peer_on_packet(void* user, const tagSharePacketData* p) {
    Peer* peer = (Peer*)user;
    tagSharePacketData reply;
    if (p->msgType == MSG_BYE) {
        peer->bye = 1;
        return;
    }
    /* The record points into the library's packet, which lives until this
     * handler returns; posting copies what it needs. */
    memset(&reply, 0, sizeof reply);
    reply.version = 1;
    reply.destManager = p->srcManager;
    reply.sessionName = SESSION_NAME;
    reply.msgType = p->msgType;
    reply.dataLen = p->dataLen;
    reply.data = p->data;
    SessionPostPacket(peer->session, &reply);
    peer->answered++;
}

static void peer_on_fail(void* user, const char* name) {
    (void)name;
    ((Peer*)user)->bye = 1; /* the main process is gone */
}

static int run_peer(const char* name, int ready) {
    Peer peer;
    void* manager = start_manager(name);
    double deadline = now_ms() + 60000;
    char one = 1;
    memset(&peer, 0, sizeof peer);
    if (manager == NULL) {
        printf("[peer] could not start manager '%s'\n", name);
        return 1;
    }
    dispatched = manager;
    peer.session = SessionCreate();
    SessionSetUserData(peer.session, &peer);
    SessionSetRecvPacketHandler(peer.session, peer_on_packet);
    SessionSetSendFailHandler(peer.session, peer_on_fail);
    SessionManagerInitSession(manager, peer.session, SESSION_NAME);
    /* Told once the session is registered: packets before it would find
     * no session. */
    if (write(ready, &one, 1) != 1) return 1;
    close(ready);
    while (!peer.bye && now_ms() < deadline) pump(100);
    end_manager(manager);
    SessionDestroy(peer.session);
    printf("[peer] answered %ld packets, bye\n", peer.answered);
    fflush(stdout); /* the forked peer ends with _exit, which flushes nothing */
    return peer.bye ? 0 : 1;
}

/* ---- the main side: posts pings and times the answers ---- */

typedef struct {
    void* session;
    const char* peer_name;
    int size;
    int count;
    int window;
    double* sent_at; /* per sequence number */
    double* rtt;     /* per answer, in arrival order */
    int sent;
    int answered;
    long long bytes_in;
    int peer_gone;
} Round;

static void main_on_packet(void* user, const tagSharePacketData* p) {
    Round* r = (Round*)user;
    int seq;
    if (p->dataLen < (int)sizeof seq || r->answered >= r->count) return;
    memcpy(&seq, p->data, sizeof seq);
    if (seq < 0 || seq >= r->sent) return;
    r->rtt[r->answered++] = now_ms() - r->sent_at[seq];
    r->bytes_in += p->dataLen;
}

static void main_on_fail(void* user, const char* name) {
    (void)name;
    ((Round*)user)->peer_gone = 1;
}

static int compare_doubles(const void* a, const void* b) {
    double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

static double percentile(const double* sorted, int n, double p) {
    int i = (int)(p * n + 0.999999) - 1;
    if (i < 0) i = 0;
    if (i >= n) i = n - 1;
    return sorted[i];
}

static void post_ping(Round* r, unsigned char* body) {
    tagSharePacketData d;
    int seq = r->sent;
    memset(&d, 0, sizeof d);
    memcpy(body, &seq, sizeof seq);
    d.version = 1;
    d.destManager = r->peer_name;
    d.sessionName = SESSION_NAME;
    d.msgType = MSG_PING;
    d.dataLen = r->size;
    d.data = body;
    r->sent_at[seq] = now_ms();
    r->sent++;
    SessionPostPacket(r->session, &d);
}

/* On a terminal the progress line is rewritten in place (\r) while a round
 * runs; into a file or a pipe only its final state is printed, as a line of
 * its own, so that logs stay readable. */
static int progress_in_place = 0;

static int run_round(int number, Round* r) {
    unsigned char* body = (unsigned char*)calloc((size_t)r->size, 1);
    double start, elapsed, next_progress = 0, deadline;
    int i;
    for (i = 0; i < r->size; i++) body[i] = (unsigned char)(i * 7);
    r->sent_at = (double*)calloc((size_t)r->count, sizeof(double));
    r->rtt = (double*)calloc((size_t)r->count, sizeof(double));
    r->sent = r->answered = 0;
    r->bytes_in = 0;
    SessionSetUserData(r->session, r);

    printf("round %d: %d packets of %d bytes, %d in flight at most\n", number, r->count, r->size,
           r->window);
    start = now_ms();
    deadline = start + 20000;
    while (r->answered < r->count && !r->peer_gone && now_ms() < deadline) {
        while (r->sent < r->count && r->sent - r->answered < r->window) post_ping(r, body);
        pump(5);
        if (progress_in_place && now_ms() >= next_progress) {
            printf("\r  sent %5d / %d, answered %5d", r->sent, r->count, r->answered);
            fflush(stdout);
            next_progress = now_ms() + 200;
        }
    }
    elapsed = now_ms() - start;
    printf("%s  sent %5d / %d, answered %5d\n", progress_in_place ? "\r" : "", r->sent, r->count,
           r->answered);

    printf("  sent %d packets (%.1f KB), received %d answers (%.1f KB)\n", r->sent,
           (double)r->sent * r->size / 1024, r->answered, (double)r->bytes_in / 1024);
    if (r->answered > 0) {
        qsort(r->rtt, (size_t)r->answered, sizeof(double), compare_doubles);
        printf("  round trip: median %.3f ms, 99th percentile %.3f ms\n",
               percentile(r->rtt, r->answered, 0.50), percentile(r->rtt, r->answered, 0.99));
        printf("  throughput: %.0f packets/s and %.2f MB/s each way (%.2f s)\n",
               r->answered / (elapsed / 1000), (double)r->bytes_in / (elapsed / 1000) / 1e6,
               elapsed / 1000);
    }
    if (r->peer_gone) printf("  the peer went away\n");
    free(body);
    free(r->sent_at);
    free(r->rtt);
    return r->answered == r->count;
}

int main(void) {
    char name[64], peer_name[64], got;
    int ready[2];
    pid_t child;
    void* manager;
    Round r;
    tagSharePacketData bye;
    int ok = 1, i, status = 0, ended = 0;

    progress_in_place = isatty(fileno(stdout));

    snprintf(name, sizeof name, "sessionlink_demo_%ld_main", (long)getpid());
    snprintf(peer_name, sizeof peer_name, "sessionlink_demo_%ld_peer", (long)getpid());
    if (pipe(ready) != 0) return 1;
    fflush(stdout);
    child = fork();
    if (child < 0) {
        printf("could not start the peer process\n");
        return 1;
    }
    if (child == 0) {
        close(ready[0]);
        _exit(run_peer(peer_name, ready[1]));
    }
    close(ready[1]);

    manager = start_manager(name);
    if (manager == NULL) {
        printf("could not start manager '%s'\n", name);
        kill(child, SIGKILL);
        waitpid(child, NULL, 0);
        return 1;
    }
    dispatched = manager;
    memset(&r, 0, sizeof r);
    r.peer_name = peer_name;
    r.session = SessionCreate();
    SessionSetRecvPacketHandler(r.session, main_on_packet);
    SessionSetSendFailHandler(r.session, main_on_fail);
    SessionManagerInitSession(manager, r.session, SESSION_NAME);

    if (read(ready[0], &got, 1) != 1) {
        printf("the peer did not start its manager\n");
        kill(child, SIGKILL);
        waitpid(child, NULL, 0);
        return 1;
    }
    close(ready[0]);
    printf("manager '%s' (pid %ld) <-> manager '%s' (pid %ld), session '%s'\n", name,
           (long)getpid(), peer_name, (long)child, SESSION_NAME);

    /* One at a time: the round trip is the latency of one exchange. */
    r.size = 64, r.count = 2000, r.window = 1;
    ok &= run_round(1, &r);
    /* Several in flight: throughput, and round trips that include queueing. */
    r.size = 16384, r.count = 600, r.window = 8;
    ok &= run_round(2, &r);

    memset(&bye, 0, sizeof bye);
    bye.version = 1;
    bye.destManager = peer_name;
    bye.sessionName = SESSION_NAME;
    bye.msgType = MSG_BYE;
    /* Out before the peer's farewell line: both processes write to one stream. */
    fflush(stdout);
    SessionPostPacket(r.session, &bye);
    /* Keep the manager running until the peer has its goodbye. */
    for (i = 0; i < 200 && !ended; i++) {
        pump(50);
        ended = waitpid(child, &status, WNOHANG) == child;
    }
    if (!ended) {
        printf("the peer did not end; stopping it\n");
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    end_manager(manager);
    SessionDestroy(r.session);
    printf("peer ended with code %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
