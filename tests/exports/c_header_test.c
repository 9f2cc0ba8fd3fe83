/* A caller of every exported function, linked against the import library as
 * a user's program would be. Written in the common subset of C and C++:
 * cxx_header_test.cpp compiles this same file as C++, where the header's
 * extern "C" block must make it import the same plain names. The test run
 * checks the import table of both programs against the header, so a
 * function left out here is noticed. Exit code 0 when every call did what
 * it should. */
#include <windows.h>
/* windows.h first: the header must not depend on it, but this program pumps
 * messages. */
#include <stdio.h>
#include <string.h>

#include "sessionlink/sessionlink.h"

#ifdef __cplusplus
#define CALLER_LANGUAGE "C++"
#else
#define CALLER_LANGUAGE "C"
#endif

static int failures = 0;

#define CHECK(cond)                                          \
    do {                                                     \
        if (!(cond)) {                                       \
            printf("FAILED line %d: %s\n", __LINE__, #cond); \
            ++failures;                                      \
        }                                                    \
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
    inbox->packets++;
    inbox->msgType = packet->msgType;
    inbox->dataLen = packet->dataLen;
    if (packet->dataLen > 0 && packet->dataLen <= (int)sizeof inbox->body)
        memcpy(inbox->body, packet->data, (size_t)packet->dataLen);
    snprintf(inbox->src, sizeof inbox->src, "%s", packet->srcManager);
}

static void SESSIONLINK_CALL OnSendFail(void* userData, const char* managerName) {
    Inbox* inbox = (Inbox*)userData;
    inbox->failures++;
    snprintf(inbox->failedName, sizeof inbox->failedName, "%s", managerName);
}

/* Pumps this thread's messages until *counter reaches want or 15 s pass. */
static int PumpUntil(const int* counter, int want) {
    ULONGLONG deadline = GetTickCount64() + 15000;
    while (*counter < want && GetTickCount64() < deadline) {
        MSG msg;
        while (PeekMessageW(&msg, NULL, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        MsgWaitForMultipleObjects(0, NULL, FALSE, 10, QS_ALLINPUT);
    }
    return *counter >= want;
}

static void ShareMemoryCalls(void) {
    char name[64];
    unsigned char hello[] = {'h', 'e', 'l', 'l', 'o'};
    void* owner = ShareMemoryCreate();
    void* reader = ShareMemoryCreate();
    HANDLE mapping;
    snprintf(name, sizeof name, "sl_caller_region_%lu", (unsigned long)GetCurrentProcessId());

    CHECK(owner != NULL && reader != NULL);
    CHECK(!ShareMemoryCheckInit(owner));
    CHECK(ShareMemoryGetUseLength(owner) == 0xFFFFFFFFul);
    CHECK(ShareMemoryInit(owner, name, 64));
    CHECK(ShareMemoryCheckInit(owner));
    CHECK(strcmp(ShareMemoryGetName(owner), name) == 0);
    CHECK(ShareMemoryGetLength(owner) == 64);
    CHECK(ShareMemoryGetUseLength(owner) == 0);
    CHECK(ShareMemoryAppendData(owner, hello, sizeof hello));
    CHECK(ShareMemoryGetUseLength(owner) == sizeof hello);
    mapping = (HANDLE)ShareMemoryGetHandle(owner);
    CHECK(mapping != NULL && mapping != INVALID_HANDLE_VALUE);

    CHECK(ShareMemoryConnect(reader, name));
    CHECK(ShareMemoryGetUseLength(reader) == sizeof hello);
    CHECK(ShareMemoryGetBuffer(reader) != NULL &&
          memcmp(ShareMemoryGetBuffer(reader), hello, sizeof hello) == 0);
    CHECK(ShareMemoryDisconnect(reader));
    CHECK(!ShareMemoryCheckInit(reader));

    ShareMemoryDestroy(reader);
    ShareMemoryDestroy(owner);
}

static void SessionCalls(void) {
    char name[64];
    char ghost[64];
    char creatorName[64];
    unsigned char body[] = {1, 2, 3, 250};
    int creatorToken = 0;
    tagSessionCreatorNode creator;
    tagSharePacketData packet;
    Inbox inbox;
    void* manager;
    void* session;
    snprintf(name, sizeof name, "sl_caller_%lu", (unsigned long)GetCurrentProcessId());
    snprintf(ghost, sizeof ghost, "sl_caller_ghost_%lu", (unsigned long)GetCurrentProcessId());
    snprintf(creatorName, sizeof creatorName, "sl_caller_creator_%lu",
             (unsigned long)GetCurrentProcessId());
    memset(&inbox, 0, sizeof inbox);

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
    CHECK(SessionManagerInitSession(manager, session, "inbox"));
    CHECK(SessionManagerGetSession(manager, "inbox") == session);
    CHECK(SessionManagerGetSession(manager, "nobody") == NULL);

    /* A packet to this process's own manager comes back through the queue. */
    memset(&packet, 0, sizeof packet);
    packet.destManager = name;
    packet.sessionName = "inbox";
    packet.msgType = 42;
    packet.dataLen = (int)sizeof body;
    packet.data = body;
    CHECK(SessionPostPacket(session, &packet));
    CHECK(PumpUntil(&inbox.packets, 1));
    CHECK(inbox.msgType == 42 && inbox.dataLen == (int)sizeof body &&
          memcmp(inbox.body, body, sizeof body) == 0 && strcmp(inbox.src, name) == 0);

    /* A packet to a name no manager runs under comes back as a notice. */
    packet.destManager = ghost;
    CHECK(SessionPostPacket(session, &packet));
    CHECK(PumpUntil(&inbox.failures, 1));
    CHECK(strcmp(inbox.failedName, ghost) == 0);

    creator.creator = &creatorToken;
    CHECK(SessionFactoryRegSessionCreator(creatorName, creator));
    CHECK(!SessionFactoryRegSessionCreator(creatorName, creator)); /* one per name */

    CHECK(SessionManagerStop(manager));
    CHECK(!SessionManagerCheckDestActive(manager, name));
    CHECK(SessionManagerWaitForEnd(manager) == 0);
    SessionDestroy(session);
    SessionManagerDestroy(manager);
}

int main(void) {
    CHECK(sizeof(tagSharePacketData) == (sizeof(void*) == 4 ? 26 : 42));
    ShareMemoryCalls();
    SessionCalls();
    if (failures != 0) {
        printf(CALLER_LANGUAGE " caller: %d check(s) failed\n", failures);
        return 1;
    }
    printf(CALLER_LANGUAGE " caller: every function called and answered as expected\n");
    return 0;
}
