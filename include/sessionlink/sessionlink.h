/*
 * sessionlink: messaging between processes on one machine.
 *
 * A process creates a session manager, starts it under a machine-wide unique
 * name, registers named sessions in it and posts packets through them. Packets
 * are handed to the destination session's handler on the thread that created
 * the destination manager: on Windows from that thread's message loop (or
 * SessionManagerDispatch), on Linux from SessionManagerDispatch only.
 *
 * The library also offers named shared-memory regions (ShareMemory*) and a
 * process-wide registry of session creators.
 *
 * All functions use the C calling convention. Handles are opaque; a null handle
 * never faults and yields the function's failure default. So does any other
 * value that is not a live handle of the function's family: a handle whose
 * destroy call was made (for a session: once its last reference went), a
 * handle of another family, a pointer to anything else, a small number. The
 * library keeps a process-wide registry of live handles (a handle is a token
 * naming one of its slots, not an address) and never reads memory through a
 * value it does not know; the check costs a few atomic operations per call.
 * A call on a handle that another thread destroys meanwhile either completes
 * on the live object or gives the failure default: the object's memory goes
 * when the last call using it returns.
 *
 * Delivery is best effort, and what another process can cost a manager is
 * bounded:
 *  - SessionPostPacket returns false, and queues nothing, when the packets
 *    waiting to be sent exceed 16 MiB or 32768 packets (the send worker is
 *    held up, or posts outpace it).
 *  - Packets waiting for the owner thread are capped the same way; beyond the
 *    cap records stay in the receive ring, whose writers then drop as for a
 *    full ring, until the owner thread dispatches again. Send-failure notices
 *    beyond the cap are dropped.
 *  - A destination that keeps its queue mutex for more than 500 ms is not
 *    declared gone (it may be alive): the packet is dropped as for a full
 *    ring, and for the next 2 s packets to it are written only if its mutex is
 *    free at once. A hung destination thus costs the other destinations of a
 *    sender at most one 500 ms wait every 2 s.
 *  - When the library cannot tell whether a destination is alive (this
 *    process is out of file descriptors or memory), the packet is dropped as
 *    for a full ring and no send-failure notice is raised;
 *    SessionManagerCheckDestActive returns false then.
 *  - SessionManagerStop, SessionManagerWaitForEnd and SessionManagerDestroy
 *    return within a bounded time whatever other processes do with the named
 *    objects.
 *
 * Linux, fork(): a child may use the shared-memory regions it inherited and
 * destroy its copies, which never ends the parent's regions (they end with
 * the parent's handles, whatever the child still has). A manager's worker
 * threads are not copied into the child: a child starts managers of its own
 * instead of using inherited ones.
 */
#ifndef SESSIONLINK_SESSIONLINK_H
#define SESSIONLINK_SESSIONLINK_H

/* The version of this header; SessionLinkGetVersion() gives the library's.
 * The build refuses a header whose version is not the project's. */
#define SESSIONLINK_VERSION_MAJOR 0
#define SESSIONLINK_VERSION_MINOR 1
#define SESSIONLINK_VERSION_PATCH 0
#define SESSIONLINK_VERSION_STRING "0.1.0"
/* 0xMMmmpp, comparable with the preprocessor. */
#define SESSIONLINK_VERSION                                                 \
    ((SESSIONLINK_VERSION_MAJOR << 16) | (SESSIONLINK_VERSION_MINOR << 8) | \
     SESSIONLINK_VERSION_PATCH)

#include <stddef.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#if defined(_WIN32)
#define SESSIONLINK_CALL __cdecl
#else
#define SESSIONLINK_CALL
#endif

#if defined(SESSIONLINK_BUILDING) && defined(_WIN32)
#define SESSIONLINK_API
#elif defined(SESSIONLINK_BUILDING)
/* libsessionlink.so is built with hidden visibility: only these are seen. */
#define SESSIONLINK_API __attribute__((visibility("default")))
#elif defined(_WIN32)
#define SESSIONLINK_API __declspec(dllimport)
#else
#define SESSIONLINK_API
#endif

/* SESSIONLINK_PLAIN_ONLY marks the functions exported under their plain C
 * name only (see below); it expands to nothing except for
 * scripts/export_names.py, which reads the mark. */
#if defined(SESSIONLINK_EXPORT_SCAN)
#define SESSIONLINK_PLAIN_ONLY __attribute__((annotate("sessionlink_plain_only")))
#else
#define SESSIONLINK_PLAIN_ONLY
#endif

/* Define SESSIONLINK_CXX_LINKAGE before including this header to declare the
 * functions with C++ linkage: an MSVC C++ caller then imports their decorated
 * names, which the DLL exports too. scripts/export_names.py derives those
 * names for the export table the same way. */
#if defined(__cplusplus) && !defined(SESSIONLINK_CXX_LINKAGE)
extern "C" {
#endif

#pragma pack(push, 1)
/* A packet as callers hand it in and as packet handlers receive it. Packed:
 * 26 bytes on 32-bit Windows, 42 bytes on 64-bit Windows. In a handler every
 * pointer points into the library's packet and is valid only until the
 * handler returns. */
typedef struct tagSharePacketData {
    short version;           /* format version; always 1 on received packets */
    const char* destManager; /* destination manager name */
    const char* srcManager;  /* sending manager name (ignored when posting) */
    const char* sessionName; /* session name, the same on both ends */
    int msgType;             /* the caller's value, carried unchanged */
    int dataLen;             /* body length in bytes */
    unsigned char* data;     /* body bytes; null when the body is empty */
} tagSharePacketData;
#pragma pack(pop)

/* An opaque pointer-sized value recorded by SessionFactoryRegSessionCreator. The
 * library never looks inside it. */
typedef struct tagSessionCreatorNode {
    void* creator;
} tagSessionCreatorNode;

typedef void(SESSIONLINK_CALL* RecvPacketHandler)(void* userData, const tagSharePacketData* packet);
typedef void(SESSIONLINK_CALL* SendFailHandler)(void* userData, const char* managerName);

/* Shared-memory regions. On LP64 a capacity above 0x7FFFFFF8, or an append
 * length above it, is refused as it is (SESSIONLINK_E_INVALID_ARGUMENT,
 * SESSIONLINK_E_RESOURCES), never cut to 32 bits. ShareMemoryAppendData
 * refuses a null source with a length above 0, copying nothing
 * (SESSIONLINK_E_INVALID_ARGUMENT); with length 0 a null source is fine. */
SESSIONLINK_API void* SESSIONLINK_CALL ShareMemoryCreate(void);
SESSIONLINK_API void SESSIONLINK_CALL ShareMemoryDestroy(void* shareMemory);
SESSIONLINK_API bool SESSIONLINK_CALL ShareMemoryInit(void* shareMemory, const char* name,
                                                      unsigned long capacity);
SESSIONLINK_API bool SESSIONLINK_CALL ShareMemoryConnect(void* shareMemory, const char* name);
SESSIONLINK_API bool SESSIONLINK_CALL ShareMemoryDisconnect(void* shareMemory);
SESSIONLINK_API const char* SESSIONLINK_CALL ShareMemoryGetName(void* shareMemory);
SESSIONLINK_API bool SESSIONLINK_CALL ShareMemoryCheckInit(void* shareMemory);
SESSIONLINK_API unsigned long SESSIONLINK_CALL ShareMemoryGetLength(void* shareMemory);
SESSIONLINK_API unsigned char* SESSIONLINK_CALL ShareMemoryGetBuffer(void* shareMemory);
SESSIONLINK_API unsigned long SESSIONLINK_CALL ShareMemoryGetUseLength(void* shareMemory);
SESSIONLINK_API bool SESSIONLINK_CALL ShareMemoryAppendData(void* shareMemory,
                                                            unsigned char* source,
                                                            unsigned long length);
SESSIONLINK_API void* SESSIONLINK_CALL ShareMemoryGetHandle(void* shareMemory);

/* Session managers. */
SESSIONLINK_API void* SESSIONLINK_CALL SessionManagerCreate(void);
/* On the owner thread, stops (if started) and frees the manager; from one of
 * its handlers, the dispatch returns first. On another thread the destroy is
 * deferred to the owner: the manager is stopped and its workers joined at once
 * (no handler runs once this returns, and the name is free), and its memory is
 * freed when no call on it is in progress any more: if the owner thread is
 * inside SessionManagerDispatch, when that call returns. On Windows, where
 * the owner's message loop may be dispatching at any moment, the memory and
 * the window are freed by the owner thread when its message loop next runs
 * (a destroy message to the manager's window); a program whose owner thread
 * pumps no messages destroys its managers on the owner thread. Only the first
 * destroy of a handle counts. */
SESSIONLINK_API void SESSIONLINK_CALL SessionManagerDestroy(void* manager);
SESSIONLINK_API bool SESSIONLINK_CALL SessionManagerStart(void* manager, const char* name);
/* Any thread may stop a manager, also a handler of that manager (on its owner
 * thread) while other threads stop it too; only the first call returns true.
 * From the moment Stop begins, posts through the manager's sessions return
 * false. Once it returns, no handler of the manager is called any more: on a
 * thread other than the owner, Stop waits for a handler that was already
 * running to return (so a handler must not wait for that thread). */
SESSIONLINK_API bool SESSIONLINK_CALL SessionManagerStop(void* manager);
SESSIONLINK_API int SESSIONLINK_CALL SessionManagerWaitForEnd(void* manager);
SESSIONLINK_API bool SESSIONLINK_CALL SessionManagerInitSession(void* manager, void* session,
                                                                const char* name);
SESSIONLINK_API void* SESSIONLINK_CALL SessionManagerGetSession(void* manager, const char* name);
SESSIONLINK_API bool SESSIONLINK_CALL SessionManagerCheckDestActive(void* manager,
                                                                    const char* name);

/* Sessions. */
SESSIONLINK_API void* SESSIONLINK_CALL SessionCreate(void);
/* Gives up the caller's reference, once: a second call does nothing. A session
 * still registered lives on (its handle too, as SessionManagerGetSession
 * returns it) until its manager stops. */
SESSIONLINK_API void SESSIONLINK_CALL SessionDestroy(void* session);
/* False when the session is not registered in a started manager (also once
 * that manager's Stop has begun; SESSIONLINK_E_NOT_STARTED), when that
 * manager's outgoing list is at its cap (SESSIONLINK_E_RESOURCES), or for a
 * record that can never be delivered: null packet, destManager or
 * sessionName, a negative dataLen, or dataLen > 0 with null data
 * (SESSIONLINK_E_INVALID_ARGUMENT; nothing is queued). True once the packet
 * is queued; a destination that does not exist is a true post followed by a
 * send-failure notice. Any number of threads may post at once, also while
 * the owner thread stops or destroys the manager: such a post either queues
 * its packet before the stop (which then discards it) or returns false. */
SESSIONLINK_API bool SESSIONLINK_CALL SessionPostPacket(void* session,
                                                        const tagSharePacketData* packet);
SESSIONLINK_API void SESSIONLINK_CALL SessionSetUserData(void* session, void* userData);
SESSIONLINK_API void SESSIONLINK_CALL SessionSetRecvPacketHandler(void* session,
                                                                  RecvPacketHandler handler);
SESSIONLINK_API void SESSIONLINK_CALL SessionSetSendFailHandler(void* session,
                                                                SendFailHandler handler);

/* Session creator registry. */
SESSIONLINK_API bool SESSIONLINK_CALL
SessionFactoryRegSessionCreator(const char* name, tagSessionCreatorNode creator);

#if defined(__cplusplus) && !defined(SESSIONLINK_CXX_LINKAGE)
}
#endif

/* The functions below, beyond the 27 above, are exported under their plain C
 * names only (no decorated name), and keep C linkage even with
 * SESSIONLINK_CXX_LINKAGE. */
#ifdef __cplusplus
extern "C" {
#endif

/* Dispatch on the owner thread without a window.
 *
 * A manager hands received packets and send-failure notices to the session
 * handlers on its owner thread: the thread that called SessionManagerCreate.
 * On Windows this happens from that thread's message loop (a wake message to
 * the manager's message-only window), as always; SessionManagerDispatch is
 * for threads that run no message loop, such as those of console programs,
 * and it is the only way on Linux. Handlers never run on another thread, and
 * on Linux never outside SessionManagerDispatch.
 *
 * SessionManagerDispatch(manager, timeoutMs)
 *   Must be called on the owner thread. Runs the handlers of every packet and
 *   notice that is pending, in the order they arrived. When none is pending,
 *   waits up to timeoutMs milliseconds for one to arrive and runs what has
 *   arrived then: 0 does not wait, a negative value waits without limit.
 *   Returns how many packets and notices were handed over (0 or more): 0
 *   when the time-out passed first, or when another thread stopped the
 *   manager during the wait. One addressed to a session that is not
 *   registered (or has no handler or user data) counts as handed over: it
 *   is taken and dropped, as the message loop drops it on Windows.
 *   Returns -1, and runs nothing, when called on another thread than the
 *   owner, with a null or foreign handle, or on a manager that is not
 *   started. Handlers run with no lock of the library held: a handler may
 *   post, register and look up through the same manager, destroy its own
 *   session, and stop or destroy the manager, whatever other threads do
 *   meanwhile; after a destroy the call returns at once, touching nothing of
 *   the manager, and after a stop nothing more is handed over.
 *   A handler may call SessionManagerDispatch again (a nested call): it goes
 *   on with the packets the outer call had not handed over yet, then those
 *   that arrived since, so that packets keep the order they arrived in and
 *   each is handed over once; each call returns the count it handed over
 *   itself. On Windows a handler that runs a message loop of its own (a
 *   modal dialog, say) gets the same: the wake message reaches the window
 *   inside it, and that nested dispatch goes on in the same order.
 *   On Windows it takes only this manager's wake messages from the thread's
 *   queue and leaves every other message where it is.
 *
 * SessionManagerGetDispatchFd(manager)
 *   A file descriptor that polls readable (POLLIN) while dispatch is pending,
 *   for programs with an event loop of their own (poll, epoll, GLib, asio,
 *   libuv): when it is readable, call SessionManagerDispatch(manager, 0) on
 *   the owner thread. The manager owns the descriptor, and it stays the same
 *   for the manager's life: never read, write or close it. It is closed with
 *   the manager. Callable from any thread. Returns -1 on Windows (the wake
 *   message does that job) and for a null or foreign handle.
 *
 * A typical Linux owner thread:
 *
 *     while (running)
 *         SessionManagerDispatch(manager, 100);
 *
 * or, inside a poll loop:
 *
 *     struct pollfd p = {SessionManagerGetDispatchFd(manager), POLLIN, 0};
 *     if (poll(&p, 1, -1) > 0)
 *         SessionManagerDispatch(manager, 0);
 */
SESSIONLINK_PLAIN_ONLY SESSIONLINK_API int SESSIONLINK_CALL SessionManagerDispatch(void* manager,
                                                                                   int timeoutMs);
SESSIONLINK_PLAIN_ONLY SESSIONLINK_API int SESSIONLINK_CALL
SessionManagerGetDispatchFd(void* manager);

/* Why a call failed.
 *
 * Every exported function except the three below sets this thread's last-error
 * code on every return: SESSIONLINK_OK (0) when it did what was asked, one of
 * the SESSIONLINK_E_* codes when it gave its failure default (false, null,
 * 0, -1, or nothing for the void functions). Success clears the code, so a
 * result that is also a valid answer (ShareMemoryGetLength of an empty
 * region, SessionManagerGetSession of a name nobody registered) can be told
 * from a refusal by the code. The code is per thread: another thread's calls
 * never change it. On Windows a failure also sets the thread's Win32 last
 * error (GetLastError) to the matching ERROR_* value named beside each code,
 * where there is one; success leaves the Win32 value alone.
 *
 * SessionLinkGetLastError()
 *   The code the last exported call of this thread left; SESSIONLINK_OK
 *   before any call. Any thread, never blocks, never fails.
 * SessionLinkErrorString(code)
 *   A short English description of a code ("invalid argument"), a static
 *   string that is never freed; "unknown error" for a value that is no
 *   code. Any thread, never blocks, never fails.
 * SessionLinkGetVersion()
 *   The version of the library that is loaded, "MAJOR.MINOR.PATCH" (a
 *   static string), to compare with SESSIONLINK_VERSION_STRING, the
 *   version of the header the caller was built with. Any thread, never
 *   blocks, never fails, leaves the last-error code alone.
 */
#define SESSIONLINK_OK 0
#define SESSIONLINK_E_INVALID_ARGUMENT       \
    1 /* null pointer, negative length, size \
         above the limit (ERROR_INVALID_PARAMETER) */
#define SESSIONLINK_E_NAME_INVALID             \
    2 /* empty, or too long for an object name \
         (ERROR_INVALID_NAME) */
#define SESSIONLINK_E_HANDLE_NOT_LIVE         \
    3 /* null, destroyed or never made by the \
         library (ERROR_INVALID_HANDLE) */
#define SESSIONLINK_E_WRONG_FAMILY       \
    4 /* a live handle of another family \
         (ERROR_INVALID_HANDLE) */
#define SESSIONLINK_E_WRONG_THREAD         \
    5 /* owner-thread call made on another \
         thread (ERROR_INVALID_THREAD_ID) */
#define SESSIONLINK_E_NOT_STARTED              \
    6 /* manager not started or stopped since, \
         region not initialised, session not   \
         registered (ERROR_INVALID_STATE) */
#define SESSIONLINK_E_ALREADY_STARTED     \
    7 /* manager already started, region  \
         already initialised or connected \
         (ERROR_ALREADY_INITIALIZED) */
#define SESSIONLINK_E_NAME_IN_USE               \
    8 /* another manager, region or session has \
         the name (ERROR_ALREADY_EXISTS) */
#define SESSIONLINK_E_NO_SUCH_OBJECT           \
    9 /* no region, manager or session of that \
         name (ERROR_FILE_NOT_FOUND) */
#define SESSIONLINK_E_ACCESS_DENIED              \
    10 /* another user's object or namespace, or \
          a namespace not private to this user   \
          (ERROR_ACCESS_DENIED) */
#define SESSIONLINK_E_RESOURCES               \
    11 /* a cap reached, no room left, out of \
          memory, handles or descriptors      \
          (ERROR_NO_SYSTEM_RESOURCES) */
#define SESSIONLINK_E_CORRUPT                 \
    12 /* shared memory or an object file not \
          as this library writes it           \
          (ERROR_FILE_CORRUPT) */
#define SESSIONLINK_E_TIMED_OUT               \
    13 /* another process kept a lock or gate \
          past the bounded wait (ERROR_TIMEOUT) */
#define SESSIONLINK_E_NOT_SUPPORTED      \
    14 /* not available on this platform \
          (ERROR_NOT_SUPPORTED) */
#define SESSIONLINK_E_SYSTEM                   \
    15 /* any other refusal of the system (the \
          Win32 last error is the system's) */

SESSIONLINK_PLAIN_ONLY SESSIONLINK_API int SESSIONLINK_CALL SessionLinkGetLastError(void);
SESSIONLINK_PLAIN_ONLY SESSIONLINK_API const char* SESSIONLINK_CALL
SessionLinkErrorString(int code);
SESSIONLINK_PLAIN_ONLY SESSIONLINK_API const char* SESSIONLINK_CALL SessionLinkGetVersion(void);

/* Spinning before sleeping.
 *
 * A manager's threads that wait for work (the send thread for posts, the
 * receive thread for records in its ring, the owner thread inside
 * SessionManagerDispatch with a time-out) first watch memory for a while,
 * the spin budget, and only then sleep in the kernel; while one watches, its
 * wakers make no wake call. Work that arrives within the budget is taken
 * without a system call; a budget that is too long costs CPU, one that is
 * too short a wake-up (tens of microseconds on a loaded machine) per
 * hand-off. The budget is the process's, for all its managers:
 *   negative  adaptive, the default: each waiting thread follows the
 *             intervals at which its work arrived, up to twice the cost of a
 *             round trip of six sleeping hand-offs as the process measured
 *             its wakes (0 until it has measured one), and stops spinning
 *             for a growing number of waits after a spin that did not pay;
 *   0         no spinning: every wait sleeps at once;
 *   N > 0     each wait spins up to N microseconds (at most 1000000; a larger
 *             N is taken as 1000000).
 * After the last packet each waiting thread spins at most its budget once
 * before it sleeps, so a quiet process spends at most that much CPU per
 * waiting thread. On Windows the receive thread never spins, whatever the
 * budget (every look at its semaphore is a call to the system).
 * The environment variable SESSIONLINK_SPIN_US sets the same values before
 * any call: it is read by the process's first wait (or by the first
 * SessionLinkSetSpinBudget), and unset, empty or not a whole number means
 * adaptive.
 *
 * SessionLinkSetSpinBudget(microseconds)
 *   Sets the process's spin budget as above, in place of the environment
 *   variable; every waiting thread of every manager of the process uses it
 *   from its next wait on. Returns the budget in force before the call: -1
 *   for adaptive, 0 for none, or the microseconds (so that a caller can put
 *   it back). Any thread, never blocks, never fails (the last-error code is
 *   SESSIONLINK_OK).
 */
SESSIONLINK_PLAIN_ONLY SESSIONLINK_API int SESSIONLINK_CALL
SessionLinkSetSpinBudget(int microseconds);

/* What became of the packets.
 *
 * SessionManagerFlush(manager, timeoutMs)
 *   Waits until every packet that SessionPostPacket accepted through the
 *   manager's sessions before this call has been written to its
 *   destination's ring or dropped (and counted in SessionManagerStats), or
 *   until timeoutMs milliseconds have passed: 0 looks once without waiting,
 *   a negative value waits without limit. Packets posted while it waits are
 *   not waited for. Call it before SessionManagerStop when what was posted
 *   must leave the process: Stop discards the packets still waiting to be
 *   sent. A packet written to a live destination's ring stays there for
 *   that destination if this process ends; a dropped one is gone, and the
 *   counters say why.
 *   Returns true when every such packet was written or dropped. False, with
 *   the last-error code:
 *     SESSIONLINK_E_TIMED_OUT       the time-out passed first (a
 *                                   destination that keeps its queue locked
 *                                   holds a packet up to 500 ms);
 *     SESSIONLINK_E_NOT_STARTED     the manager is not started, or another
 *                                   thread stopped it during the wait;
 *     SESSIONLINK_E_HANDLE_NOT_LIVE, SESSIONLINK_E_WRONG_FAMILY  not a live
 *                                   manager handle.
 *   Any thread, a handler's included. Blocks up to timeoutMs, polling the
 *   send worker's counts (it notices the end within about a millisecond);
 *   it adds nothing to the packet path. It must not be called with no
 *   limit from a log handler (SessionLinkSetLogHandler), which may run on
 *   the send worker it would wait for.
 *
 * SessionManagerGetStats(manager, stats)
 *   Copies the manager's counters into *stats. The caller sets stats->size
 *   to sizeof(SessionManagerStats) as it was compiled; the library fills
 *   every counter that lies wholly within that many bytes, sets stats->size
 *   to the bytes it filled (the smaller of the caller's size and its own
 *   struct's) and stats->reserved to 0, and touches no byte beyond. A
 *   program built against an older, shorter struct thus gets the counters it
 *   knows; one built against a longer struct, run with an older library,
 *   learns from stats->size which counters were filled.
 *   Counters are per manager, for the manager's whole life (a Stop and a new
 *   Start go on counting), and only grow. Each is read on its own, without
 *   a lock: while traffic flows a snapshot may show a packet in one counter
 *   before the next has caught up, never a count going back.
 *   Returns true once filled. False, touching nothing, with
 *   SESSIONLINK_E_INVALID_ARGUMENT for a null stats or a size below 16 (no
 *   counter fits), SESSIONLINK_E_HANDLE_NOT_LIVE or
 *   SESSIONLINK_E_WRONG_FAMILY for a handle that is not a live manager.
 *   Any thread, the log handler's included; never blocks; started or not.
 *
 * Every packet a post accepted ends in exactly one of written,
 * droppedRingFull, droppedDestGone, droppedLockTimeout, droppedTooLarge,
 * droppedCannotTell, droppedOther and discardedOutgoing, or is still on its
 * way; so posted = the sum of those eight plus what is in flight.
 */
typedef struct tagSessionManagerStats {
    unsigned int size;     /* in: sizeof as the caller knows it; out: bytes filled */
    unsigned int reserved; /* set to 0 */
    /* Sending. */
    unsigned long long posted;             /* accepted by SessionPostPacket */
    unsigned long long postRefused;        /* refused by SessionPostPacket at the outgoing
                                              cap (16 MiB or 32768 packets waiting, or one
                                              larger than that); not in posted */
    unsigned long long written;            /* records written to destination rings */
    unsigned long long droppedRingFull;    /* no room in the destination's ring */
    unsigned long long droppedDestGone;    /* no manager runs under the destination
                                              name (each raises a notice) */
    unsigned long long droppedLockTimeout; /* the destination kept its queue locked
                                              (500 ms, then 2 s of trying once) */
    unsigned long long droppedTooLarge;    /* a record larger than any ring holds,
                                              or a name over 65536 bytes */
    unsigned long long droppedCannotTell;  /* the liveness probe could not look (this
                                              process out of descriptors or memory) */
    unsigned long long droppedOther;       /* the destination lives but its queue
                                              could not be opened, or out of memory */
    unsigned long long discardedOutgoing;  /* still waiting to be sent when
                                              SessionManagerStop came */
    unsigned long long noticesRaised;      /* send-failure notices queued for the
                                              owner thread */
    /* Receiving. */
    unsigned long long recordsRead;          /* records taken from this manager's ring */
    unsigned long long handed;               /* packets handed to a packet handler */
    unsigned long long droppedNoHandler;     /* packets and notices for a session not
                                                registered, or without handler or user
                                                data */
    unsigned long long droppedAtIncomingCap; /* notices dropped, 16 MiB or 32768 packets
                                                waiting for the owner thread (received
                                                records are left in the ring instead) */
    unsigned long long discardedIncoming;    /* received or raised, not yet dispatched
                                                when SessionManagerStop came */
    unsigned long long corruptRecords;       /* records of this manager's ring that did
                                                not decode (the ring was reset) and
                                                forged notices */
} SessionManagerStats;

SESSIONLINK_PLAIN_ONLY SESSIONLINK_API bool SESSIONLINK_CALL SessionManagerFlush(void* manager,
                                                                                 int timeoutMs);
SESSIONLINK_PLAIN_ONLY SESSIONLINK_API bool SESSIONLINK_CALL
SessionManagerGetStats(void* manager, SessionManagerStats* stats);

/* Rare events, told to a handler of the program's (off by default).
 *
 * SessionLinkSetLogHandler(handler, userData, level)
 *   Sets the process's one log handler: handler(userData, level, event,
 *   text) is called for each event of that level or a more severe one
 *   (SESSIONLINK_LOG_ERROR < SESSIONLINK_LOG_WARNING < SESSIONLINK_LOG_INFO),
 *   of any manager of the process. A null handler turns logging off (level
 *   is then ignored). The events, each with its level:
 *     SESSIONLINK_EVENT_DEST_GONE        INFO     a destination whose queue
 *       this manager had open, or a peer it remembered, is found gone (its
 *       sessions get send-failure notices);
 *     SESSIONLINK_EVENT_QUEUE_RESET      ERROR    a record of the manager's
 *       own ring did not decode: another process wrote it, and what the
 *       ring held is lost;
 *     SESSIONLINK_EVENT_LOCK_TIMED_OUT   WARNING  a destination kept its
 *       queue locked past 500 ms (once per 2 s per destination), or
 *       another process keeps the manager's own queue locked (once until
 *       the manager reads again);
 *     SESSIONLINK_EVENT_CAP_REACHED      WARNING  a post refused at the
 *       outgoing cap, or the receive drain stopped at the incoming cap:
 *       once when the episode begins (the next accepted post, the next
 *       drain that empties the ring, ends it), never once per packet;
 *     SESSIONLINK_EVENT_STALE_RECLAIMED  INFO     Linux: a named object
 *       whose holders all ended without closing it was removed (on Windows
 *       such objects go with their last holder, and this never happens).
 *   text is a short English line naming the managers and objects
 *   concerned, valid only during the call. Nothing on the path of an
 *   ordinary packet ever calls the handler.
 *   The handler runs on the library thread that met the event: a
 *   manager's send worker (destination gone, lock time-outs), its receive
 *   worker (queue reset, incoming cap, its own queue locked), the thread
 *   inside SessionPostPacket (outgoing cap), or whichever thread made or
 *   opened the named object (stale object reclaimed), never with a lock
 *   of the library held. While it runs, that worker does nothing else: the
 *   handler must return promptly, must not throw, and must not call
 *   functions of the library other than SessionLinkErrorString,
 *   SessionLinkGetVersion, SessionManagerGetStats and
 *   SessionLinkSetLogHandler (in particular it must not stop, destroy,
 *   flush or post through the manager it reports on: the worker it runs
 *   on may be the one those wait for). Events met inside a handler call
 *   on the same thread are not reported.
 *   Returns true once set; it returns only when no call of the handler it
 *   replaced is running on another thread, so the caller may free what that
 *   handler used. False, changing nothing, with
 *   SESSIONLINK_E_INVALID_ARGUMENT for a non-null handler and a level that
 *   is not one of the three. Any thread; blocks only while a call of the
 *   old handler runs.
 */
#define SESSIONLINK_LOG_ERROR 1
#define SESSIONLINK_LOG_WARNING 2
#define SESSIONLINK_LOG_INFO 3
#define SESSIONLINK_EVENT_DEST_GONE 1
#define SESSIONLINK_EVENT_QUEUE_RESET 2
#define SESSIONLINK_EVENT_LOCK_TIMED_OUT 3
#define SESSIONLINK_EVENT_CAP_REACHED 4
#define SESSIONLINK_EVENT_STALE_RECLAIMED 5

typedef void(SESSIONLINK_CALL* SessionLinkLogHandler)(void* userData, int level, int event,
                                                      const char* text);

SESSIONLINK_PLAIN_ONLY SESSIONLINK_API bool SESSIONLINK_CALL
SessionLinkSetLogHandler(SessionLinkLogHandler handler, void* userData, int level);

#ifdef __cplusplus
}
#endif

/* The layouts, checked wherever the header is compiled for Windows:
 * tagSharePacketData is 26 bytes on 32-bit Windows and 42 bytes on 64-bit
 * Windows (three 8-byte pointers and the data pointer, still packed). */
#if defined(_WIN32) && defined(_WIN64) && defined(__cplusplus)
static_assert(sizeof(tagSharePacketData) == 42, "tagSharePacketData is packed to 42 bytes");
static_assert(offsetof(tagSharePacketData, destManager) == 2, "layout");
static_assert(offsetof(tagSharePacketData, srcManager) == 10, "layout");
static_assert(offsetof(tagSharePacketData, sessionName) == 18, "layout");
static_assert(offsetof(tagSharePacketData, msgType) == 26, "layout");
static_assert(offsetof(tagSharePacketData, dataLen) == 30, "layout");
static_assert(offsetof(tagSharePacketData, data) == 34, "layout");
static_assert(sizeof(tagSessionCreatorNode) == 8, "tagSessionCreatorNode is 8 bytes");
#elif defined(_WIN32) && defined(__cplusplus)
static_assert(sizeof(tagSharePacketData) == 26, "tagSharePacketData is packed to 26 bytes");
static_assert(offsetof(tagSharePacketData, destManager) == 2, "layout");
static_assert(offsetof(tagSharePacketData, srcManager) == 6, "layout");
static_assert(offsetof(tagSharePacketData, sessionName) == 10, "layout");
static_assert(offsetof(tagSharePacketData, msgType) == 14, "layout");
static_assert(offsetof(tagSharePacketData, dataLen) == 18, "layout");
static_assert(offsetof(tagSharePacketData, data) == 22, "layout");
static_assert(sizeof(tagSessionCreatorNode) == 4, "tagSessionCreatorNode is 4 bytes");
#elif defined(_WIN32) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#if defined(_WIN64)
_Static_assert(sizeof(tagSharePacketData) == 42, "tagSharePacketData is packed to 42 bytes");
#else
_Static_assert(sizeof(tagSharePacketData) == 26, "tagSharePacketData is packed to 26 bytes");
#endif
#endif

/* The counters are 8-byte fields from offset 8 on every target, so that C,
 * C++ and every compiler agree on which lie within a given size. */
#if defined(__cplusplus)
static_assert(offsetof(SessionManagerStats, posted) == 8, "layout");
static_assert(sizeof(SessionManagerStats) == 8 + 17 * 8, "SessionManagerStats layout");
#endif

#endif /* SESSIONLINK_SESSIONLINK_H */
