// Helpers of the manager's white-box tests that reach Win32 itself: its
// worker threads by id, its message windows, the fault-injection table.
#pragma once

#include <windows.h>

#include <cwchar>
#include <vector>

#include "object_holders/worker_thread.h"
#include "platform/win32_for_tests.h"
#include "support/window_class.h"

namespace sessionlink::testing {

// A handle on a worker's thread, opened while the thread is known to exist,
// so that a test can later see whether it has ended.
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

// Restores every entry of the fault-injection table when it goes.
struct RestoreRealCalls {
    ~RestoreRealCalls() { platform::Calls() = platform::RealCalls(); }
};

}  // namespace sessionlink::testing
