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
 * instead of using inherited ones. It may do so whatever the parent's other
 * threads were doing in the library at the fork (posting, logging, making
 * or destroying handles, managers and regions): the library's process-wide
 * locks are held across fork() and free in the child. A log handler set in
 * the parent stays set in the child.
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

/* How each function is described below (man 3 <function> says the same).
 *
 *   Returns  the result, and the failure default a refusal gives.
 *   Errors   every SESSIONLINK_E_* code the function can leave for
 *            SessionLinkGetLastError (success leaves SESSIONLINK_OK). Every
 *            function that takes a handle leaves SESSIONLINK_E_HANDLE_NOT_LIVE
 *            for a value that is no live handle and SESSIONLINK_E_WRONG_FAMILY
 *            for a live handle of another family; every function that
 *            allocates leaves SESSIONLINK_E_RESOURCES when memory runs out.
 *   Thread   which threads may call it; "any" when there is no rule.
 *   Blocks   whether it waits, and for how long at most.
 *   Memory   what it does with the caller's memory, and how long memory it
 *            returns stays valid. A string argument is read during the call
 *            only (the library keeps a copy where it keeps the name).
 *
 * Names. Manager, region and session names are NUL-terminated byte strings,
 * compared byte by byte (case-sensitive). A region name is at most 259 bytes,
 * the longest name the system's named objects take. A manager name is at
 * most 227 bytes: a manager is reached through several named objects whose
 * names are the manager's name followed by a suffix of up to 32 bytes, and
 * each of those names must fit in 259. A longer name is refused with
 * SESSIONLINK_E_NAME_INVALID. On Windows a backslash is the system's: a
 * "Local\" or "Global\" prefix picks a namespace, and other backslashes are
 * refused by the system. A session name has no limit of its own: it travels
 * in every packet, whose record must fit the destination's receive ring
 * (524 272 bytes: 26 bytes of fixed fields, then the three names and the
 * body). A record that size or smaller always fits a ring its reader has
 * emptied; into a ring that still holds records it fits when there is room,
 * else it is dropped as ring-full; a larger one is dropped as too large.
 *
 * Namespaces are per user. On Linux every named object is a file in a
 * directory private to the user (/dev/shm/sessionlink-<euid>, or the absolute
 * path in SESSIONLINK_NAMESPACE_DIR), so a process of another user can
 * neither reach nor see this user's managers and regions: for it they do not
 * exist. Its post to one of them ends in a send-failure notice, and its
 * SessionManagerCheckDestActive says false. A namespace directory that is
 * not private to its user (any group or other permission, or another owner)
 * is refused: every call that makes or opens a named object fails with
 * SESSIONLINK_E_ACCESS_DENIED (chmod 700 it, or name another directory). A
 * SESSIONLINK_NAMESPACE_DIR that is not an absolute path, or whose parent
 * directory is missing or is not a directory, names no namespace: those
 * calls fail with SESSIONLINK_E_NAMESPACE_INVALID and nothing is made (only
 * the last component is made when missing). On
 * Windows the names are the system's kernel-object names, with the system's
 * rules for who may open them.
 */

#pragma pack(push, 1)
/* A packet as callers hand it in and as packet handlers receive it. Packed:
 * 26 bytes on 32-bit Windows, 42 bytes on 64-bit Windows. In a handler every
 * pointer points into the library's packet and is valid only until the
 * handler returns. */
typedef struct tagSharePacketData {
    short version;           /* format version: ignored when posting (the library
                                writes 1; 0 or 1 will do); always 1 on received packets */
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
/* destManager and sessionName are valid until the handler returns; reason is
 * a SESSIONLINK_DEST_* value (see SessionManagerGetDestStats). */
typedef void(SESSIONLINK_CALL* UndeliveredHandler)(void* userData, const char* destManager,
                                                   const char* sessionName, int msgType,
                                                   int reason);

/* Shared-memory regions.
 *
 * A region is a named block of shared memory: an 8-byte header (capacity
 * and used, each a 32-bit word) and a data area of `capacity` bytes. One
 * process makes it (ShareMemoryInit, the creator), others open it by name
 * (ShareMemoryConnect) and see the same bytes. ShareMemoryAppendData copies
 * bytes to the end of the used part and advances `used`; the data area can
 * also be read and written directly through ShareMemoryGetBuffer. The
 * library takes no lock for a region, neither between threads nor between
 * processes: callers that append from several places at once order their
 * appends themselves. A region exists while any process holds it
 * (initialised or connected): the creator's Disconnect or Destroy does not
 * take it from the others, and once the last holder lets go its contents
 * are gone and the name is free for a new Init.
 *
 * A region handle is used by one thread at a time: the library keeps the
 * handle alive (a destroy on another thread waits for no one and frees the
 * object when the call in progress returns), but calls that change the
 * region's state (Init, Connect, Disconnect) must not overlap other calls
 * on the same handle. Different handles, also of one region, are
 * independent.
 *
 * On LP64 a capacity above 0x7FFFFFF8, or an append length above it, is
 * refused as it is (SESSIONLINK_E_INVALID_ARGUMENT, SESSIONLINK_E_RESOURCES),
 * never cut to 32 bits.
 */

/* ShareMemoryCreate: a new region handle that holds no region yet.
 *   Returns  the handle; null on failure.
 *   Errors   SESSIONLINK_E_RESOURCES (no memory, or 2^20 handles live).
 *   Thread   any. Blocks: no.
 */
SESSIONLINK_API void* SESSIONLINK_CALL ShareMemoryCreate(void);
/* ShareMemoryDestroy: disconnects the region (if it holds one) and frees
 * the handle. The same entry point as SessionManagerDestroy: given a live
 * manager handle, it destroys the manager as SessionManagerDestroy does.
 * Only the first destroy of a handle counts; later ones, and every other
 * call on it, find the handle not live.
 *   Errors   SESSIONLINK_E_HANDLE_NOT_LIVE, SESSIONLINK_E_WRONG_FAMILY (a
 *            session: use SessionDestroy).
 *   Thread   any; a call on the handle in progress on another thread
 *            completes first, and the memory goes when it returns.
 *   Blocks   for a region, as ShareMemoryDisconnect.
 *   Memory   pointers from ShareMemoryGetName and ShareMemoryGetBuffer of
 *            this handle are invalid once it returns.
 */
SESSIONLINK_API void SESSIONLINK_CALL ShareMemoryDestroy(void* shareMemory);
/* ShareMemoryInit: makes the region `name` with `capacity` data bytes and
 * maps it; this handle becomes its creator. An empty name
 * makes an unnamed region that only this handle reaches.
 *   Returns  true once made; false when refused (the handle is unchanged).
 *   Errors   SESSIONLINK_E_HANDLE_NOT_LIVE, SESSIONLINK_E_WRONG_FAMILY,
 *            SESSIONLINK_E_INVALID_ARGUMENT (null name, capacity above
 *            0x7FFFFFF8), SESSIONLINK_E_NAME_INVALID (longer than 259
 *            bytes), SESSIONLINK_E_ALREADY_STARTED (this handle holds a
 *            region), SESSIONLINK_E_NAME_IN_USE (the name exists, as a region
 *            or as another library object), SESSIONLINK_E_ACCESS_DENIED,
 *            SESSIONLINK_E_NAMESPACE_INVALID (Linux, see Namespaces),
 *            SESSIONLINK_E_RESOURCES (no memory or shared memory left),
 *            SESSIONLINK_E_TIMED_OUT (Linux: another process kept the name
 *            in transition), SESSIONLINK_E_SYSTEM.
 *   Thread   any (one at a time per handle). Blocks: on Linux at most about
 *            half a second, while another process makes or closes that name.
 *   Memory   name is copied.
 */
SESSIONLINK_API bool SESSIONLINK_CALL ShareMemoryInit(void* shareMemory, const char* name,
                                                      unsigned long capacity);
/* ShareMemoryConnect: opens and maps the existing region `name`; its
 * capacity and contents are the creator's.
 *   Returns  true once connected; false when refused (handle unchanged).
 *   Errors   SESSIONLINK_E_HANDLE_NOT_LIVE, SESSIONLINK_E_WRONG_FAMILY,
 *            SESSIONLINK_E_INVALID_ARGUMENT (null name),
 *            SESSIONLINK_E_NAME_INVALID (empty, or longer than 259 bytes),
 *            SESSIONLINK_E_ALREADY_STARTED (this handle holds a region),
 *            SESSIONLINK_E_NO_SUCH_OBJECT (no region of that name),
 *            SESSIONLINK_E_NAME_IN_USE (the name is another kind of object),
 *            SESSIONLINK_E_ACCESS_DENIED, SESSIONLINK_E_NAMESPACE_INVALID,
 *            SESSIONLINK_E_CORRUPT (the object is not a region this library
 *            made), SESSIONLINK_E_RESOURCES, SESSIONLINK_E_TIMED_OUT,
 *            SESSIONLINK_E_SYSTEM.
 *   Thread, Blocks, Memory   as ShareMemoryInit.
 */
SESSIONLINK_API bool SESSIONLINK_CALL ShareMemoryConnect(void* shareMemory, const char* name);
/* ShareMemoryDisconnect: unmaps the region and lets go of it; the handle
 * may Init or Connect again. The name stays (ShareMemoryGetName).
 *   Returns  true; false when the handle holds no region.
 *   Errors   SESSIONLINK_E_HANDLE_NOT_LIVE, SESSIONLINK_E_WRONG_FAMILY,
 *            SESSIONLINK_E_NOT_STARTED.
 *   Thread   any (one at a time per handle). Blocks: on Linux at most about
 *            a tenth of a second, while another process opens or closes it.
 *   Memory   the buffer pointer of this handle is invalid afterwards.
 */
SESSIONLINK_API bool SESSIONLINK_CALL ShareMemoryDisconnect(void* shareMemory);
/* ShareMemoryGetName: the name of the last successful Init or Connect
 * ("" before any; kept after Disconnect).
 *   Returns  the name; null for a handle that is not a live region.
 *   Errors   SESSIONLINK_E_HANDLE_NOT_LIVE, SESSIONLINK_E_WRONG_FAMILY.
 *   Thread   any. Blocks: no.
 *   Memory   the library's string, valid until the next successful Init or
 *            Connect of this handle or its destroy; never free it.
 */
SESSIONLINK_API const char* SESSIONLINK_CALL ShareMemoryGetName(void* shareMemory);
/* ShareMemoryCheckInit: whether the handle holds a region (after a
 * successful Init or Connect, before Disconnect). false is an answer, not a
 * failure: the code is SESSIONLINK_OK then.
 *   Errors   SESSIONLINK_E_HANDLE_NOT_LIVE, SESSIONLINK_E_WRONG_FAMILY.
 *   Thread   any. Blocks: no.
 */
SESSIONLINK_API bool SESSIONLINK_CALL ShareMemoryCheckInit(void* shareMemory);
/* ShareMemoryGetLength: the capacity, read from the region's header on
 * every call (bounded by the bytes really mapped, since another process
 * may write the header).
 *   Returns  the capacity (0 is a valid one); 0 when refused.
 *   Errors   SESSIONLINK_E_HANDLE_NOT_LIVE, SESSIONLINK_E_WRONG_FAMILY,
 *            SESSIONLINK_E_NOT_STARTED (holds no region).
 *   Thread   any. Blocks: no.
 */
SESSIONLINK_API unsigned long SESSIONLINK_CALL ShareMemoryGetLength(void* shareMemory);
/* ShareMemoryGetBuffer: the start of the data area, in this process's
 * mapping; ShareMemoryGetLength bytes may be read and written there.
 *   Returns  the pointer; null when refused.
 *   Errors   SESSIONLINK_E_HANDLE_NOT_LIVE, SESSIONLINK_E_WRONG_FAMILY,
 *            SESSIONLINK_E_NOT_STARTED.
 *   Thread   any. Blocks: no.
 *   Memory   valid until Disconnect or destroy of this handle; other
 *            processes may change the bytes at any time.
 */
SESSIONLINK_API unsigned char* SESSIONLINK_CALL ShareMemoryGetBuffer(void* shareMemory);
/* ShareMemoryGetUseLength: the used word, read from the header on every
 * call (bounded by the capacity): what every holder appended so far.
 *   Returns  the used length; 0 for a handle that is not a live region,
 *            0xFFFFFFFF for one that holds no region.
 *   Errors   SESSIONLINK_E_HANDLE_NOT_LIVE, SESSIONLINK_E_WRONG_FAMILY,
 *            SESSIONLINK_E_NOT_STARTED.
 *   Thread   any. Blocks: no.
 */
SESSIONLINK_API unsigned long SESSIONLINK_CALL ShareMemoryGetUseLength(void* shareMemory);
/* ShareMemoryAppendData: copies `length` bytes from `source` to the end of
 * the used part and adds `length` to the used word; all or nothing. Any
 * holder may append, the creator or a connected process.
 *   Returns  true once copied (also for length 0); false when refused, with
 *            the region unchanged.
 *   Errors   SESSIONLINK_E_HANDLE_NOT_LIVE, SESSIONLINK_E_WRONG_FAMILY,
 *            SESSIONLINK_E_INVALID_ARGUMENT (null source with a length
 *            above 0: nothing is read or written),
 *            SESSIONLINK_E_NOT_STARTED (holds no region),
 *            SESSIONLINK_E_RESOURCES (more than the free room),
 *            SESSIONLINK_E_CORRUPT (the header's words are not ones this
 *            library writes: nothing is written).
 *   Thread   any (one at a time per handle; no lock against other
 *            appenders of the region, see above). Blocks: no.
 *   Memory   reads `length` bytes of source during the call, keeps nothing;
 *            with length 0 source may be null.
 */
SESSIONLINK_API bool SESSIONLINK_CALL ShareMemoryAppendData(void* shareMemory,
                                                            unsigned char* source,
                                                            unsigned long length);
/* ShareMemoryGetHandle: the region's native handle: on Windows its file
 * mapping HANDLE (owned by the region: never close it), on Linux an opaque
 * token that no system call takes.
 *   Returns  the handle; null for a handle that holds no region; all bits
 *            set (INVALID_HANDLE_VALUE) for one that is not a live region.
 *   Errors   SESSIONLINK_E_HANDLE_NOT_LIVE, SESSIONLINK_E_WRONG_FAMILY,
 *            SESSIONLINK_E_NOT_STARTED.
 *   Thread   any. Blocks: no.
 */
SESSIONLINK_API void* SESSIONLINK_CALL ShareMemoryGetHandle(void* shareMemory);

/* Session managers.
 *
 * Life of a manager: SessionManagerCreate on the thread that will dispatch
 * (the owner thread), SessionManagerStart under a name, sessions registered
 * and packets posted, SessionManagerStop, SessionManagerWaitForEnd,
 * SessionManagerDestroy. A manager runs once: after a Stop, or after a Start
 * that failed once its first named object was made (the name in use, too
 * long for the receive ring's objects, a time-out), Start refuses
 * again with SESSIONLINK_E_SYSTEM, whether the name is free by then or not;
 * create a new manager to run again. A Start refused before any object was
 * made (a null or empty name, a namespace refused) leaves the manager as it
 * was, to be started later.
 */

/* SessionManagerCreate: a new manager, not started, whose owner thread is
 * the calling thread.
 *   Returns  the handle; null on failure.
 *   Errors   SESSIONLINK_E_RESOURCES (no memory, no handle slot, or the
 *            owner wake-up or send signal could not be made).
 *   Thread   any; the caller's thread becomes the owner. Blocks: no.
 */
SESSIONLINK_API void* SESSIONLINK_CALL SessionManagerCreate(void);
/* SessionManagerDestroy: stops a started manager and frees it. Also
 * exported as ShareMemoryDestroy (one entry point for both families).
 *
 * On the owner thread, stops (if started) and frees the manager; from one of
 * its handlers, the dispatch returns first. On another thread the destroy is
 * deferred to the owner: the manager is stopped and its workers joined at once
 * (no handler runs once this returns, and the name is free), and its memory is
 * freed when no call on it is in progress any more: if the owner thread is
 * inside SessionManagerDispatch, when that call returns. On Windows, where
 * the owner's message loop may be dispatching at any moment, the memory and
 * the window are freed by the owner thread when its message loop next runs
 * (a destroy message to the manager's window); a program whose owner thread
 * pumps no messages destroys its managers on the owner thread. Only the first
 * destroy of a handle counts.
 *   Errors   SESSIONLINK_E_HANDLE_NOT_LIVE, SESSIONLINK_E_WRONG_FAMILY (a
 *            session: use SessionDestroy).
 *   Thread   any (see above).
 *   Blocks   as SessionManagerStop followed by SessionManagerWaitForEnd.
 *   Memory   sessions still registered whose caller destroyed them end
 *            with it (their handles are then no longer live).
 */
SESSIONLINK_API void SESSIONLINK_CALL SessionManagerDestroy(void* manager);
/* SessionManagerStart: runs the manager under `name`: makes its
 * receive ring and the object that tells other processes it is alive, and
 * starts its send and receive workers. Only one manager at a time, in any
 * process of the user, runs under a name. Its counters, process id,
 * sessions and per-destination outcomes are published for other processes
 * (`sessionlink stat`) in a small section of its own, NAME_MANAGER_STATS,
 * until it stops; best effort: a manager that cannot make it runs without
 * it and tries again about once a second.
 *   Returns  true once running; false when refused.
 *   Errors   SESSIONLINK_E_HANDLE_NOT_LIVE, SESSIONLINK_E_WRONG_FAMILY,
 *            SESSIONLINK_E_INVALID_ARGUMENT (null name),
 *            SESSIONLINK_E_NAME_INVALID (empty, or longer than 227 bytes,
 *            see Names), SESSIONLINK_E_ALREADY_STARTED,
 *            SESSIONLINK_E_NAME_IN_USE (another manager runs under the
 *            name, or the receive ring of one that ran was still held when
 *            the wait below ended), SESSIONLINK_E_ACCESS_DENIED
 *            (another user's object or a namespace not private, see
 *            Namespaces), SESSIONLINK_E_NAMESPACE_INVALID (Linux, see
 *            Namespaces), SESSIONLINK_E_TIMED_OUT (another process kept the
 *            ring's lock), SESSIONLINK_E_CORRUPT, SESSIONLINK_E_RESOURCES,
 *            SESSIONLINK_E_SYSTEM (also: a manager that ran once or whose
 *            earlier Start failed, see above).
 *   Thread   any.
 *   Blocks   at most about a second. While no manager runs under the name
 *            but the receive ring of one that ran is still held (by that
 *            manager, stopped but not yet ended by WaitForEnd or Destroy,
 *            or by a process that sent to it and has not yet found it
 *            gone), Start tries again until the ring is let go, for about a
 *            second; a manager that runs under the name refuses it within
 *            about 100 ms.
 *   Memory   name is copied.
 *
 * A sender holds the ring of each destination it posts to. When that
 * destination stops, the sender lets go of the ring at its next delivery to
 * the name (each one first looks whether the destination runs) or at its
 * idle sweep (about a second after its last post, see Sessions), and opens
 * the ring of the manager that starts next under the name at its first
 * delivery after that Start: a Start that follows a stop while the sender
 * still posts waits only for that delivery. A new manager never runs while
 * a sender still holds the old ring, so no post made once it runs goes to
 * the old one. What a sender wrote to the old ring is counted written by
 * the sender and, unless the old manager dispatched it, discarded by that
 * manager (its discardedIncoming, which counts the records left in its ring
 * when it ends); a sender that takes the ring's lock after the old manager
 * has ended finds the ring closed, writes nothing, and drops the packets as
 * for a destination gone (with their notices).
 */
SESSIONLINK_API bool SESSIONLINK_CALL SessionManagerStart(void* manager, const char* name);
/* SessionManagerStop: ends the manager's run: other processes find it gone
 * at once, its sessions are unregistered (and freed when their caller
 * destroyed them), packets not yet sent and packets not yet dispatched are
 * discarded, and both workers are told to end (SessionManagerWaitForEnd
 * joins them).
 *
 * Any thread may stop a manager, also a handler of that manager (on its owner
 * thread) while other threads stop it too; only the first call returns true.
 * From the moment Stop begins, posts through the manager's sessions return
 * false. Once it returns, no handler of the manager is called any more: on a
 * thread other than the owner, Stop waits for a handler that was already
 * running to return (so a handler must not wait for that thread).
 *   Returns  true for the call that stopped it; false otherwise.
 *   Errors   SESSIONLINK_E_HANDLE_NOT_LIVE, SESSIONLINK_E_WRONG_FAMILY,
 *            SESSIONLINK_E_NOT_STARTED (never started, or stopped already).
 *   Blocks   for the manager's locks (held briefly, and at most about a
 *            second when a worker waits for a stalled destination), and
 *            off the owner thread for a running handler.
 */
SESSIONLINK_API bool SESSIONLINK_CALL SessionManagerStop(void* manager);
/* SessionManagerWaitForEnd: joins the manager's two workers, then releases
 * what they left (packets received or queued after Stop) and closes the
 * receive ring. On a manager that never started it returns at once. On a
 * started manager that nobody stops it does not return: call it after
 * SessionManagerStop (or from another thread than the one that will stop).
 *   Returns  0, also when refused (the code tells them apart).
 *   Errors   SESSIONLINK_E_HANDLE_NOT_LIVE, SESSIONLINK_E_WRONG_FAMILY.
 *   Thread   any.
 *   Blocks   until both workers end: after a Stop, the send worker ends
 *            the run of packets it is writing (for a stalled destination
 *            at most one lock wait, 500 ms) and drops the rest of what it
 *            had taken, as Stop drops what was still queued; so about a
 *            second at most.
 */
SESSIONLINK_API int SESSIONLINK_CALL SessionManagerWaitForEnd(void* manager);
/* SessionManagerInitSession: registers `session` under `name` in the
 * started manager: packets that other managers post to this manager with
 * that session name go to its receive handler, and its posts leave from
 * this manager. The registration holds a reference on the session until
 * the manager stops.
 *   Returns  true once registered; false when refused.
 *   Errors   SESSIONLINK_E_HANDLE_NOT_LIVE, SESSIONLINK_E_WRONG_FAMILY (for
 *            either handle), SESSIONLINK_E_INVALID_ARGUMENT (null name),
 *            SESSIONLINK_E_NOT_STARTED (manager not started or stopping),
 *            SESSIONLINK_E_NAME_IN_USE (the name has a session, or the
 *            session is registered already, here or in another manager).
 *   Thread   any. Blocks: for the manager's session lock only.
 *   Memory   name is copied.
 */
SESSIONLINK_API bool SESSIONLINK_CALL SessionManagerInitSession(void* manager, void* session,
                                                                const char* name);
/* SessionManagerGetSession: the session registered under `name`.
 *   Returns  its handle (the value SessionCreate gave; no reference is
 *            taken: it stays live while registered); null when refused.
 *   Errors   SESSIONLINK_E_HANDLE_NOT_LIVE, SESSIONLINK_E_WRONG_FAMILY,
 *            SESSIONLINK_E_INVALID_ARGUMENT (null name),
 *            SESSIONLINK_E_NOT_STARTED, SESSIONLINK_E_NO_SUCH_OBJECT (no
 *            session of that name).
 *   Thread   any. Blocks: for the manager's session lock only.
 */
SESSIONLINK_API void* SESSIONLINK_CALL SessionManagerGetSession(void* manager, const char* name);
/* SessionManagerCheckDestActive: whether a manager runs under `name` now,
 * in any process of this user (this manager's own name included). The
 * manager handle only has to be live; it need not be started.
 *   Returns  true when one runs; false otherwise (a failure: the code says
 *            why, SESSIONLINK_E_NO_SUCH_OBJECT when none runs).
 *   Errors   SESSIONLINK_E_HANDLE_NOT_LIVE, SESSIONLINK_E_WRONG_FAMILY,
 *            SESSIONLINK_E_INVALID_ARGUMENT (null name),
 *            SESSIONLINK_E_NO_SUCH_OBJECT (none runs, also for a name too
 *            long to be a manager's), SESSIONLINK_E_RESOURCES (this process
 *            is out of descriptors or memory: it cannot tell).
 *   Thread   any. Blocks: briefly (one look at a named object).
 */
SESSIONLINK_API bool SESSIONLINK_CALL SessionManagerCheckDestActive(void* manager,
                                                                    const char* name);

/* Sessions.
 *
 * A session is a named endpoint in a manager: registered under a session
 * name, it receives the packets other managers post to that name, and posts
 * through it leave from its manager. Its handlers run on the manager's
 * owner thread only, and only while both its user data and the handler are
 * set (a packet or notice for a session without either is taken and
 * dropped).
 *
 * A send-failure handler is called, with the session's user data and the
 * name of the manager that is gone, for every (manager, session name) pair
 * this manager has exchanged packets with, when that manager is found gone:
 *  - at delivery: each packet posted through this manager to a manager that
 *    does not run raises one notice, to the session registered here under
 *    the packet's sessionName (the name is the same on both ends);
 *  - by the idle sweep: after a whole second without a post, the send worker
 *    looks at every pair it knows, both managers this one posted to and
 *    managers that only sent to it, and raises one notice per pair whose
 *    manager has gone, to the session of that name here; the pair is then
 *    forgotten until packets are exchanged again. While posts come at least
 *    once a second no sweep runs. A manager remembers at most 1024 pairs
 *    (pairs learnt only from received packets give way first); a pair that
 *    gave way raises no notice.
 * No notice is raised when the library cannot tell (see the bounds at the
 * top), and notices beyond the cap of waiting packets are dropped.
 */

/* SessionCreate: a new session, registered nowhere, without handlers. The
 * caller holds one reference (given up by SessionDestroy).
 *   Returns  the handle; null on failure.
 *   Errors   SESSIONLINK_E_RESOURCES.
 *   Thread   any. Blocks: no.
 */
SESSIONLINK_API void* SESSIONLINK_CALL SessionCreate(void);
/* SessionDestroy: gives up the caller's reference, once: a second call does
 * nothing. A session still registered lives on (its handle too, as
 * SessionManagerGetSession returns it) until its manager stops.
 *   Errors   SESSIONLINK_E_HANDLE_NOT_LIVE (also once the session is gone),
 *            SESSIONLINK_E_WRONG_FAMILY.
 *   Thread   any, also the session's own handler. Blocks: no.
 */
SESSIONLINK_API void SESSIONLINK_CALL SessionDestroy(void* session);
/* SessionPostPacket: queues a copy of the packet for the manager's send
 * worker, which writes it into the destination manager's receive ring
 * (packet->destManager) for the session named packet->sessionName there;
 * packet->srcManager is ignored (the sender's name is this manager's).
 * Natively, when nothing waits to be sent and nothing on the way needs a
 * wait (the destination's queue is open already, its mutex free, its ring
 * has room), the call writes the record itself instead, in the same order.
 * Delivery is best effort: a full ring, a destination that keeps its lock,
 * or a record larger than the ring drops the packet without a notice.
 *
 * False when the session is not registered in a started manager (also once
 * that manager's Stop has begun; SESSIONLINK_E_NOT_STARTED), when that
 * manager's outgoing list is at its cap (SESSIONLINK_E_RESOURCES), or for a
 * record that can never be delivered: null packet, destManager or
 * sessionName, a negative dataLen, or dataLen > 0 with null data
 * (SESSIONLINK_E_INVALID_ARGUMENT; nothing is queued). True once the packet
 * is queued; a destination that does not exist is a true post followed by a
 * send-failure notice. Any number of threads may post at once, also while
 * the owner thread stops or destroys the manager: such a post either queues
 * its packet before the stop (which then discards it) or returns false.
 *   Returns  true once queued; false when refused (see above).
 *   Errors   SESSIONLINK_E_HANDLE_NOT_LIVE, SESSIONLINK_E_WRONG_FAMILY,
 *            SESSIONLINK_E_INVALID_ARGUMENT (a record that can never be
 *            delivered), SESSIONLINK_E_NOT_STARTED (not registered in a
 *            started manager), SESSIONLINK_E_RESOURCES (the outgoing list is
 *            at its cap, or the packet alone is larger than the cap).
 *   Thread   any. Blocks: no (a short lock of the outgoing list; a write
 *            of its own only takes locks that are free at once).
 *   Memory   the names and dataLen bytes of data are copied during the
 *            call; the caller may reuse them when it returns.
 */
SESSIONLINK_API bool SESSIONLINK_CALL SessionPostPacket(void* session,
                                                        const tagSharePacketData* packet);
/* SessionSetUserData: the first argument of the session's handlers. A
 * session whose user data is null gets no handler call.
 *   Errors   SESSIONLINK_E_HANDLE_NOT_LIVE, SESSIONLINK_E_WRONG_FAMILY.
 *   Thread   any; a dispatch already under way may still use the old
 *            value. Blocks: no.
 *   Memory   the value is kept as given and never dereferenced.
 */
SESSIONLINK_API void SESSIONLINK_CALL SessionSetUserData(void* session, void* userData);
/* SessionSetRecvPacketHandler: the function called, on the owner thread,
 * for each packet that arrives for the session (null: none; such packets
 * are dropped). The packet and its pointers are valid until it returns.
 *   Errors   SESSIONLINK_E_HANDLE_NOT_LIVE, SESSIONLINK_E_WRONG_FAMILY.
 *   Thread   any. Blocks: no.
 */
SESSIONLINK_API void SESSIONLINK_CALL SessionSetRecvPacketHandler(void* session,
                                                                  RecvPacketHandler handler);
/* SessionSetSendFailHandler: the function called, on the owner thread, for
 * each send-failure notice of the session (see the Sessions notes; null: none).
 * The manager name it gets is valid until it returns.
 *   Errors   SESSIONLINK_E_HANDLE_NOT_LIVE, SESSIONLINK_E_WRONG_FAMILY.
 *   Thread   any. Blocks: no.
 */
SESSIONLINK_API void SESSIONLINK_CALL SessionSetSendFailHandler(void* session,
                                                                SendFailHandler handler);

/* Session creator registry.
 *
 * A table of the process, name to the caller's opaque value, for modules
 * loaded into one process that announce the sessions they can create: one
 * creator per name, kept until the library is unloaded, so that a second
 * module offering a name learns that it is taken. The library never reads
 * the table and offers no lookup or removal; it needs no manager.
 */

/* SessionFactoryRegSessionCreator: records `creator` under `name` in the
 * creator registry. Any name is accepted, the empty one too.
 *   Returns  true once recorded; false when refused (the first creator
 *            stays).
 *   Errors   SESSIONLINK_E_INVALID_ARGUMENT (null name),
 *            SESSIONLINK_E_NAME_IN_USE, SESSIONLINK_E_RESOURCES.
 *   Thread   any. Blocks: for the registry's lock only.
 *   Memory   name and the record are copied; creator.creator is kept as
 *            given and never dereferenced.
 */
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

/* SessionManagerDispatch(manager, timeoutMs)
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
 *   A handler should not throw. A C++ exception that one throws ends the
 *   call at that packet and goes no further: the call returns -1 with
 *   SESSIONLINK_E_SYSTEM (SESSIONLINK_E_RESOURCES for std::bad_alloc). The
 *   packet or notice that handler was given counts as handed over and is
 *   freed; those after it stay pending, in order, for the next dispatch (the
 *   descriptor is readable again); the manager is otherwise as before the
 *   call, and may be dispatched, stopped or destroyed as ever. From the
 *   Windows message loop the exception ends in the manager's window
 *   procedure (the message counts as handled) and the rest comes at the
 *   loop's next turns. On 32-bit Windows a handler must not throw at all:
 *   the DLL's frames unwind only exceptions of its own runtime, and a
 *   program's exception cannot pass them (from a mingw-w64 program it ends
 *   the process).
 *   Returns  the count handed over (0 or more); -1 when refused or when a
 *            handler threw.
 *   Errors   SESSIONLINK_E_HANDLE_NOT_LIVE, SESSIONLINK_E_WRONG_FAMILY,
 *            SESSIONLINK_E_WRONG_THREAD, SESSIONLINK_E_NOT_STARTED,
 *            SESSIONLINK_E_RESOURCES (out of memory while handing over, or
 *            a handler threw std::bad_alloc), SESSIONLINK_E_SYSTEM (a
 *            handler threw anything else).
 *            A handler's own calls set the code too; the call's result
 *            replaces it when the call returns.
 *   Thread   the owner thread only.
 *   Blocks   up to timeoutMs when nothing is pending, plus the time the
 *            handlers take.
 *   Memory   each packet handed to a handler is freed when it returns.
 */
SESSIONLINK_PLAIN_ONLY SESSIONLINK_API int SESSIONLINK_CALL SessionManagerDispatch(void* manager,
                                                                                   int timeoutMs);
/* SessionManagerGetDispatchFd(manager)
 *   A file descriptor that polls readable (POLLIN) while dispatch is pending,
 *   for programs with an event loop of their own (poll, epoll, GLib, asio,
 *   libuv): when it is readable, call SessionManagerDispatch(manager, 0) on
 *   the owner thread. The manager owns the descriptor, and it stays the same
 *   for the manager's life: never read, write or close it. It is closed with
 *   the manager. Callable from any thread. Returns -1 on Windows (the wake
 *   message does that job) and for a null or foreign handle.
 *   Returns  the descriptor; -1 on Windows and when refused.
 *   Errors   SESSIONLINK_E_HANDLE_NOT_LIVE, SESSIONLINK_E_WRONG_FAMILY,
 *            SESSIONLINK_E_NOT_SUPPORTED (Windows).
 *   Thread   any. Blocks: no.
 */
SESSIONLINK_PLAIN_ONLY SESSIONLINK_API int SESSIONLINK_CALL
SessionManagerGetDispatchFd(void* manager);

/* Why a call failed.
 *
 * Every exported function except SessionLinkGetLastError,
 * SessionLinkErrorString and SessionLinkGetVersion sets this thread's
 * last-error code on every return: SESSIONLINK_OK (0) when it did what was asked, one of
 * the SESSIONLINK_E_* codes when it gave its failure default (false, null,
 * 0, -1, or nothing for the void functions). Success clears the code, so a
 * result that is also a valid answer (ShareMemoryGetLength of an empty
 * region) can be told from a refusal by the code. The code is per thread:
 * another thread's calls never change it. On Windows a failure also sets the
 * thread's Win32 last error (GetLastError) to the matching ERROR_* value
 * named beside each code, where there is one; success leaves the Win32 value
 * alone.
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
          past the bounded wait, or a wait's  \
          deadline passed (ERROR_TIMEOUT) */
#define SESSIONLINK_E_NOT_SUPPORTED      \
    14 /* not available on this platform \
          (ERROR_NOT_SUPPORTED) */
#define SESSIONLINK_E_SYSTEM                   \
    15 /* any other refusal of the system (the \
          Win32 last error is the system's) */
#define SESSIONLINK_E_BUSY                       \
    16 /* a wait's deadline passed while another \
          process held the lock (ERROR_BUSY) */
#define SESSIONLINK_E_NAMESPACE_INVALID           \
    17 /* Linux: the namespace directory's path   \
          names no directory this library can use \
          (SESSIONLINK_NAMESPACE_DIR relative, or \
          its parent missing or not a directory)  \
          (ERROR_PATH_NOT_FOUND) */

/* SessionLinkGetLastError: the code the last exported call of this thread
 * left (see above).
 *   Returns  the code; SESSIONLINK_OK before any call.
 *   Thread   any. Blocks: no. Never fails, and leaves the code as it is.
 */
SESSIONLINK_PLAIN_ONLY SESSIONLINK_API int SESSIONLINK_CALL SessionLinkGetLastError(void);
/* SessionLinkErrorString: a short English description of a code ("invalid
 * argument").
 *   Returns  a static string, never freed; "unknown error" for a value that
 *            is no code.
 *   Thread   any. Blocks: no. Never fails, and leaves the code as it is.
 */
SESSIONLINK_PLAIN_ONLY SESSIONLINK_API const char* SESSIONLINK_CALL
SessionLinkErrorString(int code);
/* SessionLinkGetVersion: the version of the library that is loaded, to
 * compare with SESSIONLINK_VERSION_STRING, the version of the header the
 * caller was built with.
 *   Returns  "MAJOR.MINOR.PATCH", a static string.
 *   Thread   any. Blocks: no. Never fails, and leaves the code as it is.
 */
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
 *   negative  adaptive, the default: each waiting thread spins at least
 *             one wake as the process measured its wakes (0 until it has
 *             measured one), follows the intervals at which its work
 *             arrived up to twice the cost of a round trip of six dear
 *             sleeping hand-offs, and, after spins that did not pay twice
 *             or more in a row, sleeps at once for a growing number of
 *             waits; natively nothing spins while every processor of the
 *             machine is busy. The process's spinning threads together
 *             leave one of the processors it can use (its affinity mask,
 *             natively also its cgroup's CPU quota) to the thread with
 *             work: confined to one processor nothing spins, to two one
 *             thread at a time. A spin pushed off its processor by another
 *             thread ends, and then nothing in the process spins for a
 *             while (from 50 ms, doubling while it recurs, to 3.2 s);
 *   0         no spinning: every wait sleeps at once;
 *   N > 0     each wait spins up to N microseconds (at most 1000000; a larger
 *             N is taken as 1000000).
 * A spin is part of the wait it begins, never added to it: inside
 * SessionManagerDispatch it ends at the call's time-out (with 0 nothing
 * spins), and a stop of the manager ends every spin of its threads.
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
 *   from its next wait on.
 *   Returns  the budget in force before the call: -1 for adaptive, 0 for
 *            none, or the microseconds (so that a caller can put it back).
 *   Errors   none: it never fails (the last-error code is SESSIONLINK_OK).
 *   Thread   any. Blocks: no.
 */
SESSIONLINK_PLAIN_ONLY SESSIONLINK_API int SESSIONLINK_CALL
SessionLinkSetSpinBudget(int microseconds);

/* SessionPostPacketWait: posts the packet as SessionPostPacket does, but
 * returns only once its record is in the destination's ring, or with false
 * and the reason when that cannot be, or not before timeoutMs milliseconds
 * have passed. For a caller that must not lose a packet to a slow receiver:
 * while the destination's ring has no room (or its mutex is held, or
 * packets posted earlier through the manager are still on their way), the
 * call waits on the caller's thread and tries again. It never holds up the
 * manager's send worker, its other posters or its other destinations.
 *
 * timeoutMs is relative, on a clock that only goes forward (a change of the
 * wall clock neither stretches nor cuts it); 0 is SessionPostPacket itself
 * (queued, best effort, never waits); a negative value waits without limit,
 * until the record is written, the destination is gone or the manager is
 * stopped. The wait looks at the ring again every millisecond, after a
 * first burst of looks without sleeping: on Windows every tick of the
 * system clock (about 15.6 ms, unless the program raised the timer's
 * resolution), so a wait there ends up to a tick after its deadline.
 *
 * Order: a packet written by this call follows every packet the same
 * thread posted before it through the manager, and precedes those it posts
 * after. A destination found gone ends the wait at once with false, and,
 * unlike SessionPostPacket, raises no send-failure notice: the caller has
 * its answer. A written packet counts in SessionManagerStats' posted and
 * written; one that was not is counted in waitsTimedOut or waitsRefused only.
 *   Returns  true once the record is in the destination's ring; false when
 *            refused, or at the deadline.
 *   Errors   SESSIONLINK_E_HANDLE_NOT_LIVE, SESSIONLINK_E_WRONG_FAMILY,
 *            SESSIONLINK_E_TIMED_OUT (the deadline passed with no room in
 *            the ring), SESSIONLINK_E_BUSY (the deadline passed with the
 *            destination's queue locked by another process),
 *            SESSIONLINK_E_NO_SUCH_OBJECT (no manager runs under
 *            destManager), SESSIONLINK_E_INVALID_ARGUMENT (a record that
 *            can never be delivered, as for SessionPostPacket, or one larger
 *            than any ring holds), SESSIONLINK_E_RESOURCES (out of memory, or
 *            the library could not tell whether the destination lives until
 *            the deadline, this process being out of descriptors),
 *            SESSIONLINK_E_NOT_STARTED (not registered in a started manager,
 *            or the manager was stopped during the wait).
 *   Thread   any, but not a log handler (it may run on the send worker this
 *            call waits for). Blocks: up to timeoutMs; a Stop on another
 *            thread ends the wait within about a millisecond.
 *   Memory   as SessionPostPacket: nothing of the packet is kept once the
 *            call returns.
 */
SESSIONLINK_PLAIN_ONLY SESSIONLINK_API bool SESSIONLINK_CALL
SessionPostPacketWait(void* session, const tagSharePacketData* packet, int timeoutMs);

/* SessionSetUndeliveredHandler: the function called, on the owner thread,
 * for each packet this manager accepted (SessionPostPacket returned true) and
 * then did not write into its destination's ring, with the destination, the
 * packet's sessionName and msgType, and why (a SESSIONLINK_DEST_* value:
 * RING_FULL, GONE, LOCK_TIMED_OUT, TOO_LARGE, CANNOT_TELL, OTHER). Null: none.
 * The call goes to the session registered under the packet's sessionName in
 * the posting manager, as send-failure notices do (the name is the same on
 * both ends); a session without this handler (or without user data) gets
 * nothing, and nothing is counted for it. The send-failure handler keeps its
 * meaning: a packet to a destination that is gone raises both calls.
 * Not called for: posts refused at once (the call returned false), waiting
 * posts (SessionPostPacketWait returns the reason itself), and packets
 * still queued when SessionManagerStop came (discardedOutgoing). Until any
 * session of the process sets a handler, dropping a packet costs nothing
 * more; after, each drop queues a notice for the owner thread like a
 * send-failure notice: it shares the cap of packets waiting for the owner
 * thread, and past it is dropped and counted in droppedAtIncomingCap.
 * Notices of both kinds count in noticesRaised.
 *   Errors   SESSIONLINK_E_HANDLE_NOT_LIVE, SESSIONLINK_E_WRONG_FAMILY.
 *   Thread   any; packets that failed before the call may still be told to
 *            the old handler or none. Blocks: no.
 */
SESSIONLINK_PLAIN_ONLY SESSIONLINK_API void SESSIONLINK_CALL
SessionSetUndeliveredHandler(void* session, UndeliveredHandler handler);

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
 *   Returns  true when every such packet was written or dropped; false
 *            when refused or when the time ran out first.
 *   Errors   SESSIONLINK_E_TIMED_OUT (the time-out passed first; a
 *            destination that keeps its queue locked holds a packet up to
 *            500 ms), SESSIONLINK_E_NOT_STARTED (the manager is not
 *            started, or another thread stopped it during the wait),
 *            SESSIONLINK_E_HANDLE_NOT_LIVE, SESSIONLINK_E_WRONG_FAMILY.
 *   Thread   any, a handler's included; never with no limit from a log
 *            handler (SessionLinkSetLogHandler), which may run on the send
 *            worker it would wait for.
 *   Blocks   up to timeoutMs, polling the send worker's counts (it notices
 *            the end within about a millisecond); it adds nothing to the
 *            packet path.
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
 *   Returns  true once filled; false, touching nothing, when refused.
 *   Errors   SESSIONLINK_E_INVALID_ARGUMENT (a null stats, or a size below
 *            16: no counter fits), SESSIONLINK_E_HANDLE_NOT_LIVE,
 *            SESSIONLINK_E_WRONG_FAMILY.
 *   Thread   any, the log handler's included; the manager may be started
 *            or not. Blocks: no.
 *   Memory   writes at most stats->size bytes of *stats during the call.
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
    unsigned long long noticesRaised;      /* send-failure and undelivered-packet
                                              notices queued for the owner thread */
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
                                                when SessionManagerStop came, and records
                                                left unread in the ring at the end */
    unsigned long long corruptRecords;       /* records of this manager's ring that did
                                                not decode (the ring was reset) and
                                                forged notices */
    /* Posts that waited for room (SessionPostPacketWait) and wrote nothing;
       not in posted. */
    unsigned long long waitsTimedOut; /* the deadline passed (no room, lock held) */
    unsigned long long waitsRefused;  /* the destination gone, the record too large */
    /* Snapshots, not counters: how much waits now (they go up and down;
       records the receive worker is moving from the ring to the owner's
       list are in neither for a moment). */
    unsigned long long ringRecords;      /* records in this manager's own ring,
                                            not yet read by its receive worker */
    unsigned long long ringBytesUsed;    /* the bytes they take */
    unsigned long long ringCapacity;     /* the ring's size in bytes; 0 while
                                            not started */
    unsigned long long waitingForOwner;  /* packets and notices read or raised,
                                            not yet handed to a handler */
} SessionManagerStats;

SESSIONLINK_PLAIN_ONLY SESSIONLINK_API bool SESSIONLINK_CALL SessionManagerFlush(void* manager,
                                                                                 int timeoutMs);
SESSIONLINK_PLAIN_ONLY SESSIONLINK_API bool SESSIONLINK_CALL
SessionManagerGetStats(void* manager, SessionManagerStats* stats);

/* SessionManagerGetDestStats(manager, destName, stats)
 *   What became of this manager's posts to one destination: a count of
 *   each outcome, through SessionPostPacket (in the order the send worker
 *   settled them) and SessionPostPacketWait alike, the last outcome and how
 *   long ago it was, and how full the destination's ring is. The manager
 *   remembers the 1024 destinations it heard of last (a new one past that
 *   takes the place of the one whose last outcome is oldest), for its whole
 *   life. The size-first convention of SessionManagerGetStats: the caller
 *   sets stats->size to sizeof(SessionManagerDestStats); every field wholly
 *   within it is filled, stats->size says how much was.
 *   The ring's fill is read from the destination's queue header without its
 *   lock (a snapshot that may be a moment old), when this manager has that
 *   queue open (it posted there since the destination last started); else,
 *   or while the send worker is delivering, ringCapacity is 0.
 *   Returns  true once filled; false, touching nothing, when refused.
 *   Errors   SESSIONLINK_E_INVALID_ARGUMENT (a null name or stats, or a size
 *            below 16), SESSIONLINK_E_NO_SUCH_OBJECT (no post to that name
 *            is remembered), SESSIONLINK_E_HANDLE_NOT_LIVE,
 *            SESSIONLINK_E_WRONG_FAMILY.
 *   Thread   any; the manager may be started or not. Blocks: no (a short
 *            lock of the table).
 *   Memory   writes at most stats->size bytes of *stats during the call.
 */
#define SESSIONLINK_DEST_WRITTEN 0        /* written to the destination's ring */
#define SESSIONLINK_DEST_RING_FULL 1      /* dropped: no room in its ring */
#define SESSIONLINK_DEST_GONE 2           /* no manager runs under the name */
#define SESSIONLINK_DEST_LOCK_TIMED_OUT 3 /* it kept its queue locked */
#define SESSIONLINK_DEST_TOO_LARGE 4      /* larger than its ring */
#define SESSIONLINK_DEST_CANNOT_TELL 5    /* liveness not known (out of descriptors) */
#define SESSIONLINK_DEST_OTHER 6          /* its queue not opened, out of memory */
#define SESSIONLINK_DEST_WAIT_TIMED_OUT 7 /* a wait for room reached its deadline */
typedef struct tagSessionManagerDestStats {
    unsigned int size;     /* in: sizeof as the caller knows it; out: bytes filled */
    unsigned int reserved; /* set to 0 */
    /* How many posts ended so, one counter per SESSIONLINK_DEST_* value. */
    unsigned long long written;
    unsigned long long droppedRingFull;
    unsigned long long gone;
    unsigned long long lockTimedOut;
    unsigned long long tooLarge;
    unsigned long long cannotTell;
    unsigned long long other;
    unsigned long long waitsTimedOut;
    unsigned long long lastOutcome;      /* a SESSIONLINK_DEST_* value */
    unsigned long long lastOutcomeAgeMs; /* milliseconds since it */
    /* The destination's ring, a snapshot: */
    unsigned long long ringCapacity;  /* bytes; 0 when not known */
    unsigned long long ringRecords;   /* records waiting in it */
    unsigned long long ringBytesUsed; /* the bytes they take */
} SessionManagerDestStats;

SESSIONLINK_PLAIN_ONLY SESSIONLINK_API bool SESSIONLINK_CALL SessionManagerGetDestStats(
    void* manager, const char* destName, SessionManagerDestStats* stats);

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
 *       such objects go with their last holder, and this never happens);
 *     SESSIONLINK_EVENT_NO_HANDLER       WARNING  a packet or notice came
 *       for a registered session without user data or without the handler
 *       it needs, and was dropped (counted in droppedNoHandler): once per
 *       session, at the first such drop.
 *   text is a short English line naming the managers and objects
 *   concerned, valid only during the call. Nothing on the path of an
 *   ordinary packet ever calls the handler.
 *   The handler runs on the library thread that met the event: a
 *   manager's send worker (destination gone, lock time-outs), its receive
 *   worker (queue reset, incoming cap, its own queue locked), the thread
 *   inside SessionPostPacket (outgoing cap), whichever thread made or
 *   opened the named object (stale object reclaimed), or the owner thread
 *   in its dispatch (no handler), never with a lock of the library held. While it runs, that worker does nothing else: the
 *   handler must return promptly, must not throw, and must not call
 *   functions of the library other than SessionLinkErrorString,
 *   SessionLinkGetVersion, SessionManagerGetStats and
 *   SessionLinkSetLogHandler (in particular it must not stop, destroy,
 *   flush or post through the manager it reports on: the worker it runs
 *   on may be the one those wait for). Events met inside a handler call
 *   on the same thread are not reported.
 *   Returns  true once set; false, changing nothing, when refused.
 *   Errors   SESSIONLINK_E_INVALID_ARGUMENT (a non-null handler and a level
 *            that is not one of the three).
 *   Thread   any. Blocks: only while a call of the old handler (one begun
 *            before this setter swapped it) runs on another thread: it
 *            returns only when none does, so the caller may free what that
 *            handler used; calls begun after the swap are not waited for.
 *            Called from inside a handler call, it does not wait for that
 *            call, nor for a handler call on another thread that is itself
 *            inside SessionLinkSetLogHandler (two handlers that each set the
 *            handler would otherwise wait for each other): such a call may
 *            go on running once its own setter returns. Called outside any
 *            handler, it waits for every old call, one inside a setter of
 *            its own included (and so for what that setter waits for).
 *   Memory   userData is kept as given and never dereferenced.
 */
#define SESSIONLINK_LOG_ERROR 1
#define SESSIONLINK_LOG_WARNING 2
#define SESSIONLINK_LOG_INFO 3
#define SESSIONLINK_EVENT_DEST_GONE 1
#define SESSIONLINK_EVENT_QUEUE_RESET 2
#define SESSIONLINK_EVENT_LOCK_TIMED_OUT 3
#define SESSIONLINK_EVENT_CAP_REACHED 4
#define SESSIONLINK_EVENT_STALE_RECLAIMED 5
#define SESSIONLINK_EVENT_NO_HANDLER 6

typedef void(SESSIONLINK_CALL* SessionLinkLogHandler)(void* userData, int level, int event,
                                                      const char* text);

SESSIONLINK_PLAIN_ONLY SESSIONLINK_API bool SESSIONLINK_CALL
SessionLinkSetLogHandler(SessionLinkLogHandler handler, void* userData, int level);

#ifdef __cplusplus
}
#endif

/* static_assert where the compiler has it: C++11 and later (MSVC from 2010
 * on, which reports __cplusplus as 199711L unless told otherwise). A C++98
 * caller gets the declarations without the layout checks. */
#if defined(__cplusplus) && (__cplusplus >= 201103L || (defined(_MSC_VER) && _MSC_VER >= 1600))
#define SESSIONLINK_HAS_STATIC_ASSERT 1
#endif

/* The layouts, checked wherever the header is compiled for Windows:
 * tagSharePacketData is 26 bytes on 32-bit Windows and 42 bytes on 64-bit
 * Windows (three 8-byte pointers and the data pointer, still packed). */
#if defined(_WIN32) && defined(_WIN64) && defined(SESSIONLINK_HAS_STATIC_ASSERT)
static_assert(sizeof(tagSharePacketData) == 42, "tagSharePacketData is packed to 42 bytes");
static_assert(offsetof(tagSharePacketData, destManager) == 2, "layout");
static_assert(offsetof(tagSharePacketData, srcManager) == 10, "layout");
static_assert(offsetof(tagSharePacketData, sessionName) == 18, "layout");
static_assert(offsetof(tagSharePacketData, msgType) == 26, "layout");
static_assert(offsetof(tagSharePacketData, dataLen) == 30, "layout");
static_assert(offsetof(tagSharePacketData, data) == 34, "layout");
static_assert(sizeof(tagSessionCreatorNode) == 8, "tagSessionCreatorNode is 8 bytes");
#elif defined(_WIN32) && defined(SESSIONLINK_HAS_STATIC_ASSERT)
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
#if defined(SESSIONLINK_HAS_STATIC_ASSERT)
static_assert(offsetof(SessionManagerStats, posted) == 8, "layout");
static_assert(sizeof(SessionManagerStats) == 8 + 23 * 8, "SessionManagerStats layout");
static_assert(sizeof(SessionManagerDestStats) == 8 + 13 * 8, "SessionManagerDestStats layout");
#endif

#endif /* SESSIONLINK_SESSIONLINK_H */
