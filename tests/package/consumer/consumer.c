/* A user's program built against the installed package: a region written
 * and read back, and a packet that a session posts to its own manager. */
#include <sessionlink/sessionlink.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

/* Only OnPacket adds to this, and only for a packet whose data is exactly the five bytes of hello.
   A packet with other content leaves it at zero, so main runs into its deadline and reports
   FAILED. */
static int received = 0;

static void SESSIONLINK_CALL OnPacket(void* userData, const tagSharePacketData* packet) {
    (void)userData;
    if (packet->dataLen == 5 && memcmp(packet->data, "hello", 5) == 0) ++received;
}

static void SESSIONLINK_CALL OnSendFail(void* userData, const char* managerName) {
    (void)userData;
    (void)managerName;
}

int main(void) {
    char name[64];
    /* The array has six bytes with its terminator; every call below passes 5, which leaves the
       terminator out. */
    unsigned char bytes[] = "hello";
    tagSharePacketData packet;
    void* region = ShareMemoryCreate();
    void* manager;
    void* session;
    ULONGLONG deadline;
    int ok;

    snprintf(name, sizeof name, "sl_consumer_%lu", (unsigned long)GetCurrentProcessId());
    /* The && chain skips the calls after a failed one, while the destroy calls run whatever ok
       holds. */
    ok = ShareMemoryInit(region, name, 64) && ShareMemoryAppendData(region, bytes, 5) &&
         ShareMemoryGetUseLength(region) == 5;
    ShareMemoryDestroy(region);

    manager = SessionManagerCreate();
    session = SessionCreate();
    SessionSetUserData(session, &received);
    SessionSetRecvPacketHandler(session, OnPacket);
    SessionSetSendFailHandler(session, OnSendFail);
    ok = ok && SessionManagerStart(manager, name) &&
         SessionManagerInitSession(manager, session, "inbox");
    /* Fields that are not set below go to the library as zero. */
    memset(&packet, 0, sizeof packet);
    packet.destManager = name;
    packet.sessionName = "inbox";
    packet.dataLen = 5;
    packet.data = bytes;
    ok = ok && SessionPostPacket(session, &packet);
    /* A lost packet ends the wait after 15 seconds. The 10 ms limit makes the loop look at the
       count and the clock again even when no message arrives. */
    deadline = GetTickCount64() + 15000;
    while (ok && received == 0 && GetTickCount64() < deadline) {
        MSG msg;
        while (PeekMessageW(&msg, NULL, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        MsgWaitForMultipleObjects(0, NULL, FALSE, 10, QS_ALLINPUT);
    }
    ok = ok && received == 1;
    SessionManagerStop(manager);
    SessionManagerWaitForEnd(manager);
    SessionDestroy(session);
    SessionManagerDestroy(manager);
    printf("consumer of the installed sessionlink: %s\n", ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}
