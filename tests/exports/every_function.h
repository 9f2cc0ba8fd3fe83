/* The calls every caller program makes: each of the 27 exported functions
 * and the plain-only ones, with a check that it did its work. Shared, as one source, by the C
 * caller, the same caller compiled as C++, and the MSVC-ABI callers, so that they all make the same
 * calls. Written in the common subset of C and C++ and using nothing but the library: the MSVC-ABI
 * callers have no C runtime.
 *
 * The program that includes this file defines beforehand:
 *   static int HostPumpUntil(const int* counter, int want);
 *       pumps this thread's messages until *counter >= want or 15 s pass;
 *       nonzero when it got there.
 *   static void HostSay(const char* line);   writes one line of text.
 *   static unsigned long HostProcessId(void);
 * and calls CallEveryFunction(), which returns the number of failed checks.
 */
#ifndef SESSIONLINK_TESTS_EVERY_FUNCTION_H
#define SESSIONLINK_TESTS_EVERY_FUNCTION_H

#include "sessionlink/sessionlink.h"

static int everyFunctionFailures = 0;

static int SameBytes(const unsigned char* a, const unsigned char* b, unsigned long n) {
    unsigned long i;
    for (i = 0; i < n; ++i)
        if (a[i] != b[i]) return 0;
    return 1;
}

static int SameText(const char* a, const char* b) {
    if (a == NULL || b == NULL) return a == b;
    while (*a != '\0' && *a == *b) ++a, ++b;
    return *a == *b;
}

static void ZeroBytes(void* p, unsigned long n) {
    volatile unsigned char* b = (volatile unsigned char*)p;
    while (n-- > 0) *b++ = 0;
}

/* Appends text to the NUL-terminated out (of size room), truncating. */
static void AddText(char* out, unsigned long room, const char* text) {
    unsigned long n = 0;
    while (n + 1 < room && out[n] != '\0') ++n;
    while (n + 1 < room && *text != '\0') out[n++] = *text++;
    out[n] = '\0';
}

static void AddNumber(char* out, unsigned long room, unsigned long value) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    {
        char reversed[24];
        int i;
        for (i = 0; i < n; ++i) reversed[i] = digits[n - 1 - i];
        reversed[n] = '\0';
        AddText(out, room, reversed);
    }
}

/* "sl_caller_<what>_<pid>": names unique to this process. */
static void MakeName(char* out, unsigned long room, const char* what) {
    out[0] = '\0';
    AddText(out, room, "sl_caller_");
    AddText(out, room, what);
    AddText(out, room, "_");
    AddNumber(out, room, HostProcessId());
}

static void CheckFailed(int line, const char* what) {
    char text[256];
    text[0] = '\0';
    AddText(text, sizeof text, "FAILED line ");
    AddNumber(text, sizeof text, (unsigned long)line);
    AddText(text, sizeof text, ": ");
    AddText(text, sizeof text, what);
    HostSay(text);
    ++everyFunctionFailures;
}

#define CHECK(cond)                                \
    do {                                           \
        if (!(cond)) CheckFailed(__LINE__, #cond); \
    } while (0)

/* What the handlers saw. */
typedef struct Inbox {
    int packets;
    int msgType;
    int dataLen;
    unsigned char body[16];
    char src[128];
    int failures;
    char failedName[128];
} Inbox;

static void SESSIONLINK_CALL OnPacket(void* userData, const tagSharePacketData* packet) {
    Inbox* inbox = (Inbox*)userData;
    int i;
    inbox->packets++;
    inbox->msgType = packet->msgType;
    inbox->dataLen = packet->dataLen;
    for (i = 0; i < packet->dataLen && i < (int)sizeof inbox->body; ++i)
        inbox->body[i] = packet->data[i];
    inbox->src[0] = '\0';
    AddText(inbox->src, sizeof inbox->src, packet->srcManager);
}

static void SESSIONLINK_CALL OnSendFail(void* userData, const char* managerName) {
    Inbox* inbox = (Inbox*)userData;
    inbox->failures++;
    inbox->failedName[0] = '\0';
    AddText(inbox->failedName, sizeof inbox->failedName, managerName);
}

static void SESSIONLINK_CALL OnLog(void* userData, int level, int event, const char* text) {
    (void)userData;
    (void)level;
    (void)event;
    (void)text;
}

static void ShareMemoryCalls(void) {
    char name[64];
    unsigned char hello[5] = {'h', 'e', 'l', 'l', 'o'};
    void* owner = ShareMemoryCreate();
    void* reader = ShareMemoryCreate();
    void* mapping;
    MakeName(name, sizeof name, "region");

    CHECK(owner != NULL && reader != NULL);
    CHECK(!ShareMemoryCheckInit(owner));
    CHECK(ShareMemoryGetUseLength(owner) == 0xFFFFFFFFul);
    CHECK(ShareMemoryInit(owner, name, 64));
    CHECK(ShareMemoryCheckInit(owner));
    CHECK(SameText(ShareMemoryGetName(owner), name));
    CHECK(ShareMemoryGetLength(owner) == 64);
    CHECK(ShareMemoryGetUseLength(owner) == 0);
    CHECK(ShareMemoryAppendData(owner, hello, sizeof hello));
    CHECK(ShareMemoryGetUseLength(owner) == sizeof hello);
    mapping = ShareMemoryGetHandle(owner);
    CHECK(mapping != NULL && mapping != (void*)-1); /* -1: INVALID_HANDLE_VALUE */

    CHECK(ShareMemoryConnect(reader, name));
    CHECK(ShareMemoryGetUseLength(reader) == sizeof hello);
    CHECK(ShareMemoryGetBuffer(reader) != NULL &&
          SameBytes(ShareMemoryGetBuffer(reader), hello, sizeof hello));
    CHECK(ShareMemoryDisconnect(reader));
    CHECK(!ShareMemoryCheckInit(reader));

    ShareMemoryDestroy(reader);
    ShareMemoryDestroy(owner);
}

static void SessionCalls(void) {
    char name[64];
    char ghost[64];
    char creatorName[64];
    unsigned char body[4] = {1, 2, 3, 250};
    int creatorToken = 0;
    tagSessionCreatorNode creator;
    tagSharePacketData packet;
    Inbox inbox;
    void* manager;
    void* session;
    MakeName(name, sizeof name, "manager");
    MakeName(ghost, sizeof ghost, "ghost");
    MakeName(creatorName, sizeof creatorName, "creator");
    ZeroBytes(&inbox, sizeof inbox);

    manager = SessionManagerCreate();
    session = SessionCreate();
    CHECK(manager != NULL && session != NULL);
    if (manager == NULL || session == NULL) return;
    CHECK(SessionManagerStart(manager, name));
    CHECK(SessionManagerCheckDestActive(manager, name));
    CHECK(!SessionManagerCheckDestActive(manager, ghost));

    SessionSetUserData(session, &inbox);
    SessionSetRecvPacketHandler(session, OnPacket);
    SessionSetSendFailHandler(session, OnSendFail);
    /* Linked and callable; what it tells is the exports test's to check. */
    SessionSetUndeliveredHandler(session, NULL);
    CHECK(SessionManagerInitSession(manager, session, "inbox"));
    CHECK(SessionManagerGetSession(manager, "inbox") == session);
    CHECK(SessionManagerGetSession(manager, "nobody") == NULL);

    /* A packet to this process's own manager comes back through its queue. */
    ZeroBytes(&packet, sizeof packet);
    packet.destManager = name;
    packet.sessionName = "inbox";
    packet.msgType = 42;
    packet.dataLen = (int)sizeof body;
    packet.data = body;
    CHECK(SessionPostPacket(session, &packet));
    CHECK(HostPumpUntil(&inbox.packets, 1));
    CHECK(inbox.msgType == 42 && inbox.dataLen == (int)sizeof body &&
          SameBytes(inbox.body, body, sizeof body) && SameText(inbox.src, name));

    /* A packet to a name no manager runs under comes back as a notice. */
    packet.destManager = ghost;
    CHECK(SessionPostPacket(session, &packet));
    CHECK(HostPumpUntil(&inbox.failures, 1));
    CHECK(SameText(inbox.failedName, ghost));

    /* The owner thread runs handlers without pumping: a packet posted now
     * arrives through SessionManagerDispatch. Other threads and bad handles
     * are refused. */
    packet.destManager = name;
    CHECK(SessionPostPacket(session, &packet));
    {
        int handed = 0, turns = 0;
        while (inbox.packets < 2 && turns++ < 30) {
            int n = SessionManagerDispatch(manager, 500);
            CHECK(n >= 0);
            if (n > 0) handed += n;
        }
        CHECK(inbox.packets == 2 && handed >= 1);
    }
    CHECK(SessionManagerDispatch(manager, 0) == 0); /* nothing pending */
    CHECK(SessionManagerDispatch(NULL, 0) == -1);
    CHECK(SessionManagerDispatch(session, 0) == -1); /* a handle of another family */
    CHECK(SessionManagerGetDispatchFd(NULL) == -1);
    CHECK(SessionLinkGetLastError() == SESSIONLINK_E_HANDLE_NOT_LIVE);
    CHECK(SameText(SessionLinkErrorString(SESSIONLINK_E_HANDLE_NOT_LIVE), "handle not live"));
    CHECK(SameText(SessionLinkGetVersion(), SESSIONLINK_VERSION_STRING));
    {
        /* Each call answers with the setting it replaced; put back as found. */
        int before = SessionLinkSetSpinBudget(250);
        CHECK(SessionLinkSetSpinBudget(before) == 250);
        CHECK(SessionLinkGetLastError() == SESSIONLINK_OK);
    }

    /* Three posts: two written to this manager's ring, one dropped for the
     * ghost; both packets handed over. */
    CHECK(SessionManagerFlush(manager, 15000));
    {
        SessionManagerStats stats;
        ZeroBytes(&stats, sizeof stats);
        stats.size = sizeof stats;
        CHECK(SessionManagerGetStats(manager, &stats));
        CHECK(stats.size == sizeof stats && stats.posted == 3 && stats.written == 2 &&
              stats.droppedDestGone == 1 && stats.handed == 2);
    }
    /* A post that waits for room: in this manager's own ring when it
     * returns; refused at once for the ghost. */
    packet.destManager = name;
    CHECK(SessionPostPacketWait(session, &packet, 15000));
    packet.destManager = ghost;
    CHECK(!SessionPostPacketWait(session, &packet, 15000));
    CHECK(SessionLinkGetLastError() == SESSIONLINK_E_NO_SUCH_OBJECT);
    {
        SessionManagerDestStats dest;
        ZeroBytes(&dest, sizeof dest);
        dest.size = sizeof dest;
        CHECK(SessionManagerGetDestStats(manager, name, &dest));
        CHECK(dest.size == sizeof dest && dest.written == 3 && dest.ringCapacity > 0);
        CHECK(SessionManagerGetDestStats(manager, ghost, &dest));
        CHECK(dest.gone == 2 && dest.lastOutcome == SESSIONLINK_DEST_GONE);
    }
    CHECK(SessionLinkSetLogHandler(OnLog, &inbox, SESSIONLINK_LOG_WARNING));
    CHECK(SessionLinkSetLogHandler(NULL, NULL, 0));

    creator.creator = &creatorToken;
    CHECK(SessionFactoryRegSessionCreator(creatorName, creator));
    CHECK(!SessionFactoryRegSessionCreator(creatorName, creator)); /* one per name */

    CHECK(SessionManagerStop(manager));
    CHECK(SessionManagerDispatch(manager, 0) == -1); /* not started */
    CHECK(!SessionManagerCheckDestActive(manager, name));
    CHECK(SessionManagerWaitForEnd(manager) == 0);
    SessionDestroy(session);
    SessionManagerDestroy(manager);
}

static int CallEveryFunction(void) {
    CHECK(sizeof(tagSharePacketData) == (sizeof(void*) == 4 ? 26 : 42));
    ShareMemoryCalls();
    SessionCalls();
    return everyFunctionFailures;
}

#endif /* SESSIONLINK_TESTS_EVERY_FUNCTION_H */
