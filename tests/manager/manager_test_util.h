// Small helpers shared by the white-box tests of the session manager, on
// every platform (manager_test_win32.h holds the Windows-only ones).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/exported_handles.h"
#include "manager/manager_internals.h"
#include "manager/session_manager.h"
#include "object_holders/share_memory.h"
#include "object_holders/worker_thread.h"
#include "packet/share_packet.h"
#include "platform/platform.h"
#include "queue/queue_names.h"
#include "session/session.h"
#include "sessionlink/sessionlink.h"
#include "support/child_process.h"

namespace sessionlink::testing {

// Upper bound for anything a test waits for that should happen promptly.
constexpr uint32_t kWaitMs = 10000;
// A library call guarded by a Watchdog that has not returned by then hangs.
constexpr uint32_t kHangMs = 20000;

inline SessionManager* AsManager(void* handle) {
    return ExportedSessionManager::From(handle);
}
inline Session* AsSession(void* handle) {
    return ExportedSession::From(handle);
}

// SessionManagerDestroy as the DLL exports it: an alias of the one destroy
// entry point, which the static library knows by its other name only.
inline void DestroyManagerHandle(void* handle) {
    ShareMemoryDestroy(handle);
}

// An unnamed semaphore for signalling between a test's threads.
inline platform::Semaphore ThreadSignal() {
    platform::Semaphore s;
    platform::Semaphore::Create(nullptr, 0, 1, s);
    return s;
}

// Ends the process with a message when the guarded scope does not finish in
// time: a call that should return but hangs (a join that never ends) fails
// the test instead of stalling the run.
class Watchdog {
  public:
    explicit Watchdog(const char* what, uint32_t timeoutMs = kHangMs) : disarm(ThreadSignal()) {
        guard = std::thread([this, what, timeoutMs] {
            if (disarm.Wait(timeoutMs) != platform::WaitResult::kSignalled) {
                std::fprintf(stderr, "%s did not return within %u ms\n", what,
                             static_cast<unsigned>(timeoutMs));
                std::fflush(stderr);
                std::_Exit(3);
            }
        });
    }
    ~Watchdog() {
        disarm.Release();
        guard.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

  private:
    platform::Semaphore disarm;
    std::thread guard;
};

// A message of type 7 to `session` of manager `dest`, with no body.
inline tagSharePacketData Record(const std::string& dest, const char* session) {
    return tagSharePacketData{1, dest.c_str(), nullptr, session, 7, 0, nullptr};
}

// Posts through m a packet of type msgType, with no body, to session "s" of
// manager `dest`; false when m refuses it.
inline bool PostTo(SessionManager& m, const std::string& dest, int32_t msgType = 0) {
    PacketPtr packet = SharePacket::Make();
    packet->destManager = dest;
    packet->sessionName = "s";
    packet->msgType = msgType;
    return m.PostPacket(std::move(packet));
}

// A packet for a manager that does not exist: the send drain turns it into a
// notice in the sender's own incoming list and touches no other queue, so
// the post costs one send drain and nothing else.
inline bool PostToNobody(SessionManager& m) {
    return PostTo(m, UniqueName("nobody"));
}

// The turns the two worker loops have taken so far: the send thread's drains
// and sweeps (a sweep follows a wait that ended by time-out), the receive
// thread's drains.
struct WorkerTurns {
    uint32_t sendDrains, sweeps, receiveDrains;
};

inline WorkerTurns TurnsOf(const SessionManager& m) {
    return {ManagerInternals::SendDrains(m), ManagerInternals::Sweeps(m),
            ManagerInternals::ReceiveDrains(m)};
}

// The receive queue's section is what makes a manager name one owner's:
// whether it can be created afresh says whether anything still holds it.
inline bool QueueSectionIsFree(const std::string& managerName) {
    ShareMemory probe;
    std::string section = RecvQueueBaseName(managerName) + kQueueSectionSuffix;
    return probe.Init(section.c_str(), 16) && probe.Disconnect();
}

// Milliseconds of a steady clock.
inline uint64_t NowMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Polls done() every intervalMs, without dispatching, until it holds or
// timeoutMs pass; true when it held.
template <typename Done>
bool WaitUntil(Done&& done, uint32_t timeoutMs, uint32_t intervalMs = 2) {
    const uint64_t deadline = NowMs() + timeoutMs;
    while (!done()) {
        if (NowMs() >= deadline) return false;
        platform::Thread::Sleep(intervalMs);
    }
    return true;
}

// Runs the manager's dispatch on this (its owner) thread until done() holds
// or timeoutMs pass; true when done() held. The same call serves Windows,
// where it takes the manager's wake messages, and every other platform.
template <typename Done>
bool DispatchUntil(SessionManager& manager, Done&& done, uint32_t timeoutMs) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (done()) return true;
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
        if (spent >= timeoutMs) return done();
        if (manager.Dispatch(20) < 0) platform::Thread::Sleep(20);  // stopped: just wait
    }
}

// Releases the receive-queue semaphore of the named manager once, as a writer
// does; false when the semaphore cannot be opened.
inline bool WakeReceiveQueue(const std::string& managerName) {
    platform::Semaphore semaphore;
    if (platform::Semaphore::Open((RecvQueueBaseName(managerName) + kQueueSemaphoreSuffix).c_str(),
                                  semaphore) != platform::Status::kOk)
        return false;
    semaphore.Release();
    return true;
}

// Holds the named manager's receive-queue mutex on a thread of its own, as a
// stalled writer would, for holdMs or until Release(). Destruction releases
// it and joins the thread.
class QueueMutexHolder {
  public:
    QueueMutexHolder(const std::string& managerName, uint32_t holdMs)
        : held(ThreadSignal()), release(ThreadSignal()), thread([this, managerName, holdMs] {
              platform::Mutex mutex;
              if (platform::Mutex::Open(
                      (RecvQueueBaseName(managerName) + kQueueMutexSuffix).c_str(), mutex) !=
                  platform::Status::kOk)
                  return;
              const platform::WaitResult r = mutex.Lock(kWaitMs);
              if (r == platform::WaitResult::kSignalled || r == platform::WaitResult::kAbandoned) {
                  ok = true;
                  held.Release();
                  release.Wait(holdMs);
                  mutex.Unlock();
              }
          }) {}
    ~QueueMutexHolder() {
        Release();
        thread.join();
    }
    QueueMutexHolder(const QueueMutexHolder&) = delete;
    QueueMutexHolder& operator=(const QueueMutexHolder&) = delete;

    // Waits until the mutex is held or the thread gave up.
    bool WaitHeld(uint32_t timeoutMs) {
        if (held.Wait(timeoutMs) != platform::WaitResult::kSignalled) return false;
        held.Release();  // stays observable for a second look
        return true;
    }
    bool Ok() const { return ok; }
    void Release() { release.Release(); }

  private:
    platform::Semaphore held;
    platform::Semaphore release;
    std::atomic<bool> ok{false};
    std::thread thread;
};

// A session whose deletion a test can observe.
class TrackedSession : public Session {
  public:
    explicit TrackedSession(bool* deleted) : deleted(deleted) { *deleted = false; }
    ~TrackedSession() override { *deleted = true; }

  private:
    bool* deleted;
};

}  // namespace sessionlink::testing
