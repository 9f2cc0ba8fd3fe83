/* Two processes share a named region on Linux: this program creates it and
 * appends text, then starts a second copy of itself that connects by name
 * and reads the text back; the first appends more while the second watches.
 * The same steps and lines as share_memory_demo.c on Windows; two pipes
 * take the place of its named event:
 *
 *   ready  the reader has connected and printed what it read, so the
 *          writer's second append comes after the first read (on Windows
 *          a fixed pause stands for this);
 *   go     the writer has appended more, so the reader looks again.
 *
 * A side that ends closes its ends of both pipes, so the other side's wait
 * ends at once, not at its time-out. The same file builds as C and as C++:
 *
 *     cc  linux_share_memory_demo.c $(pkg-config --cflags --libs sessionlink) -o demo
 *     c++ -x c++ linux_share_memory_demo.c $(pkg-config --cflags --libs sessionlink) -o demo
 *
 * Exit status 0 when the reader connected, read the text and then saw the
 * bytes appended after it connected. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "sessionlink/sessionlink.h"

enum { kCapacity = 256, kSignalWaitMs = 10000, kReaderEndWaitMs = 15000 };

static long long now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

/* Waits up to timeout_ms for one byte on fd: 1 when it came, 0 on the
 * time-out or when the other side closed its end without sending it. */
static int wait_signal(int fd, int timeout_ms) {
    long long deadline = now_ms() + timeout_ms;
    char byte;
    for (;;) {
        struct pollfd p;
        long long left = deadline - now_ms();
        int ready;
        if (left <= 0) return 0;
        p.fd = fd;
        p.events = POLLIN;
        p.revents = 0;
        ready = poll(&p, 1, (int)left);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return 0;
        return read(fd, &byte, 1) == 1;
    }
}

static int send_signal(int fd) {
    char byte = 1;
    return write(fd, &byte, 1) == 1;
}

static void print_text(const char* prefix, void* region) {
    printf("%s\"%.*s\"\n", prefix, (int)ShareMemoryGetUseLength(region),
           (const char*)ShareMemoryGetBuffer(region));
}

/* ---- the second process: connects by name and watches ---- */

static int reader(const char* name, int ready, int go) {
    void* region = ShareMemoryCreate();
    unsigned long first;
    int ok;
    if (!ShareMemoryConnect(region, name)) {
        printf("[reader] could not connect to '%s'\n", name);
        ShareMemoryDestroy(region);
        return 1;
    }
    first = ShareMemoryGetUseLength(region);
    printf("[reader] connected to '%s': capacity %lu bytes, %lu used\n", name,
           ShareMemoryGetLength(region), first);
    print_text("[reader] reads: ", region);
    /* Told only after the lines are out: stdout is line-buffered. */
    if (!send_signal(ready) || !wait_signal(go, kSignalWaitMs)) {
        printf("[reader] the writer did not append more\n");
        ShareMemoryDestroy(region);
        return 1;
    }
    printf("[reader] now %lu used: ", ShareMemoryGetUseLength(region));
    print_text("", region);
    ok = ShareMemoryGetUseLength(region) > first;
    ShareMemoryDestroy(region);
    return ok ? 0 : 1;
}

/* ---- the first process: creates, appends, starts the reader ---- */

static int append(void* region, const char* text) {
    return ShareMemoryAppendData(region, (unsigned char*)text, (unsigned long)strlen(text));
}

/* Starts this program again as the reader, passing it the numbers of the
 * two pipe ends it inherits (ready's write end, go's read end); the
 * writer's own ends are close-on-exec, so the reader holds only these. -1
 * when it could not. */
static pid_t start_reader(const char* self, const char* name, int ready, int go) {
    char read_role[] = "read", name_arg[64], ready_arg[16], go_arg[16];
    char* args[6];
    pid_t child;
    snprintf(name_arg, sizeof name_arg, "%s", name);
    snprintf(ready_arg, sizeof ready_arg, "%d", ready);
    snprintf(go_arg, sizeof go_arg, "%d", go);
    args[0] = (char*)self;
    args[1] = read_role;
    args[2] = name_arg;
    args[3] = ready_arg;
    args[4] = go_arg;
    args[5] = NULL;
    fflush(stdout); /* the child must not print the writer's buffered lines */
    child = fork();
    if (child == 0) {
        /* The running program's own file, whatever argv[0] says. */
        execv("/proc/self/exe", args);
        _exit(127);
    }
    return child;
}

/* Waits up to timeout_ms for the child to end, and kills it after that, so
 * that the child is reaped on every path. Prints how it ended; 1 when it
 * exited with status 0. */
static int reap(pid_t child, int timeout_ms) {
    long long deadline = now_ms() + timeout_ms;
    struct timespec tick = {0, 10 * 1000000};
    int status = 0;
    pid_t got;
    while ((got = waitpid(child, &status, WNOHANG)) != child) {
        if (got < 0 && errno != EINTR) {
            printf("[writer] lost the reader\n");
            return 0;
        }
        if (now_ms() >= deadline) {
            printf("[writer] the reader did not end; stopping it\n");
            kill(child, SIGKILL);
            while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        nanosleep(&tick, NULL);
    }
    if (WIFEXITED(status))
        printf("[writer] reader finished with code %d\n", WEXITSTATUS(status));
    else
        printf("[writer] reader ended by signal %d\n", WTERMSIG(status));
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

static int pipe_for_child(int fds[2], int child_end) {
    if (pipe(fds) != 0) return 0;
    /* The writer's end stays out of the reader. */
    return fcntl(fds[1 - child_end], F_SETFD, FD_CLOEXEC) == 0;
}

int main(int argc, char** argv) {
    char name[64];
    int ready[2], go[2], ok = 1;
    pid_t child;
    void* region;

    setvbuf(stdout, NULL, _IOLBF, 0); /* both processes' lines in order */
    /* A side whose peer has gone sees a failed write, not a fatal signal. */
    signal(SIGPIPE, SIG_IGN);
    if (argc == 5 && strcmp(argv[1], "read") == 0)
        return reader(argv[2], atoi(argv[3]), atoi(argv[4]));

    snprintf(name, sizeof name, "sessionlink_demo_region_%ld", (long)getpid());
    region = ShareMemoryCreate();
    if (!ShareMemoryInit(region, name, kCapacity) || !append(region, "hello from the writer")) {
        printf("[writer] could not create '%s'\n", name);
        ShareMemoryDestroy(region);
        return 1;
    }
    printf("[writer] created '%s' with %lu bytes of room and appended %lu bytes\n", name,
           ShareMemoryGetLength(region), ShareMemoryGetUseLength(region));

    /* ready: the reader writes; go: the writer writes. */
    if (!pipe_for_child(ready, 1) || !pipe_for_child(go, 0) ||
        (child = start_reader(argv[0], name, ready[1], go[0])) < 0) {
        printf("[writer] could not start the reader\n");
        ShareMemoryDestroy(region);
        return 1;
    }
    close(ready[1]);
    close(go[0]);

    if (wait_signal(ready[0], kSignalWaitMs)) {
        ok = append(region, ", and more after you connected");
        printf("[writer] appended more; %lu bytes used\n", ShareMemoryGetUseLength(region));
        ok = ok && send_signal(go[1]);
    } else {
        printf("[writer] the reader did not connect\n");
        ok = 0;
    }
    close(go[1]); /* a reader still waiting for go stops waiting */
    close(ready[0]);

    ok = reap(child, kReaderEndWaitMs) && ok;
    ShareMemoryDestroy(region);
    return ok ? 0 : 1;
}
