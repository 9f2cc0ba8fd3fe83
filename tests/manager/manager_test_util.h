// Small helpers shared by the white-box tests of the session manager.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

#include "api/exported_handles.h"
#include "kernel/worker_thread.h"
#include "manager/manager_internals.h"
#include "manager/session_manager.h"
#include "platform/win32.h"
#include "queue/queue_names.h"
#include "session/session.h"
#include "sessionlink/sessionlink.h"
#include "support/child_process.h"
#include "support/message_pump.h"
#include "support/window_class.h"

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

// Ends the process with a message when the guarded scope does not finish in
// time: a call that should return but hangs (a join that never ends) fails
// the test instead of stalling the run.
class Watchdog {
  public:
    explicit Watchdog(const char* what, uint32_t timeoutMs = kHangMs)
        : disarm(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        guard = std::thread([this, what, timeoutMs] {
            if (WaitForSingleObject(disarm, timeoutMs) != WAIT_OBJECT_0) {
                std::fprintf(stderr, "%s did not return within %u ms\n", what,
                             static_cast<unsigned>(timeoutMs));
                std::fflush(stderr);
                TerminateProcess(GetCurrentProcess(), 3);
            }
        });
    }
    ~Watchdog() {
        SetEvent(disarm);
        guard.join();
        CloseHandle(disarm);
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

  private:
    HANDLE disarm;
    std::thread guard;
};

// A handle on a worker's thread, opened while the thread is known to exist,
// so that a test can later see whether it has ended.
// Releases the receive-queue semaphore of the named manager once, as a writer
// does; false when the semaphore cannot be opened.
inline bool WakeReceiveQueue(const std::string& managerName) {
    HANDLE semaphore =
        OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE,
                       (RecvQueueBaseName(managerName) + kQueueSemaphoreSuffix).c_str());
    if (semaphore == nullptr) return false;
    ReleaseSemaphore(semaphore, 1, nullptr);
    CloseHandle(semaphore);
    return true;
}

// Holds the named manager's receive-queue mutex on a thread of its own, as a
// stalled writer would, for holdMs or until Release(). Destruction releases
// it and joins the thread.
class QueueMutexHolder {
  public:
    QueueMutexHolder(const std::string& managerName, uint32_t holdMs)
        : held(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          release(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          thread([this, managerName, holdMs] {
              HANDLE mutex =
                  OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE,
                             (RecvQueueBaseName(managerName) + kQueueMutexSuffix).c_str());
              if (mutex == nullptr) return;
              if (WaitSignalled(mutex, kWaitMs)) {
                  ok = true;
                  SetEvent(held);
                  WaitSignalled(release, holdMs);
                  ReleaseMutex(mutex);
              }
              CloseHandle(mutex);
          }) {}
    ~QueueMutexHolder() {
        Release();
        thread.join();
        CloseHandle(held);
        CloseHandle(release);
    }
    QueueMutexHolder(const QueueMutexHolder&) = delete;
    QueueMutexHolder& operator=(const QueueMutexHolder&) = delete;

    // Waits until the mutex is held or the thread gave up.
    bool WaitHeld(uint32_t timeoutMs) { return WaitSignalled(held, timeoutMs); }
    bool Ok() const { return ok; }
    void Release() { SetEvent(release); }

  private:
    HANDLE held;
    HANDLE release;
    std::atomic<bool> ok{false};
    std::thread thread;
};

class ThreadWatch {
  public:
    explicit ThreadWatch(const WorkerThread& worker)
        : handle(OpenThread(SYNCHRONIZE | THREAD_QUERY_INFORMATION, FALSE, worker.ThreadId())) {}
    ~ThreadWatch() {
        if (handle != nullptr) CloseHandle(handle);
    }
    ThreadWatch(const ThreadWatch&) = delete;
    ThreadWatch& operator=(const ThreadWatch&) = delete;

    bool Opened() const { return handle != nullptr; }
    bool EndedNow() const { return handle != nullptr && WaitForSingleObject(handle, 0) == 0; }

  private:
    HANDLE handle;
};

// The message-only windows of the manager class that belong to this thread.
// Tests in other processes make and destroy message-only windows meanwhile, so
// the list is taken in one snapshot (EnumChildWindows lists the children
// before its first callback) from the root every message-only window hangs
// from. Stepping FindWindowExW from one window to the next would end early
// whenever the window it stepped from had gone in between.
struct ManagerWindowSearch {
    std::vector<HWND> found;
    wchar_t className[64] = {};

    static BOOL CALLBACK Visit(HWND window, LPARAM param) {
        auto* s = reinterpret_cast<ManagerWindowSearch*>(param);
        if (GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId() &&
            GetClassNameW(window, s->className, 64) > 0 && wcscmp(s->className, kWindowClass) == 0)
            s->found.push_back(window);
        return TRUE;
    }
};

inline std::vector<HWND> ManagerWindowsOfThisThread() {
    ManagerWindowSearch search;
    HWND probe = ::CreateWindowExW(0, L"Message", nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                   nullptr, nullptr);
    if (probe == nullptr) return search.found;
    HWND root = GetAncestor(probe, GA_PARENT);
    DestroyWindow(probe);
    EnumChildWindows(root, &ManagerWindowSearch::Visit, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// A session whose deletion a test can observe.
class TrackedSession : public Session {
  public:
    explicit TrackedSession(bool* deleted) : deleted(deleted) { *deleted = false; }
    ~TrackedSession() override { *deleted = true; }

  private:
    bool* deleted;
};

// Restores every entry of the fault-injection table when it goes.
struct RestoreRealCalls {
    ~RestoreRealCalls() { platform::Calls() = platform::RealCalls(); }
};

}  // namespace sessionlink::testing
