#include "platform/thread.h"

#include <atomic>

#include "platform/win32/win32_handle.h"

namespace sessionlink::platform {

struct Thread::Impl {
    win32::OwnedHandle handle;
    unsigned id = 0;
    // Given back by Join. A handle closed before its thread was joined keeps
    // it: the thread may still be in the library's code, so the library
    // stays loaded for the rest of the process.
    std::atomic<HMODULE> pin{nullptr};
};

namespace {

// What the new thread gets: a copy, since the handle may be moved or closed
// while the thread still starts.
struct Launch {
    Thread::Entry entry;
    void* arg;
};

unsigned __stdcall ThreadMain(void* p) {
    Launch launch = *static_cast<Launch*>(p);
    delete static_cast<Launch*>(p);
    return launch.entry(launch.arg);
}

// A reference on the module that holds this code (sessionlink.dll), taken for
// every thread it starts and given back once the thread is joined: a
// FreeLibrary while a thread of the library runs (a manager the program never
// destroyed) then leaves the library loaded under it instead of unmapping
// its code. In a program linked with the static library it is a reference
// on the program itself, which is never unloaded.
HMODULE PinModule() {
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(&ThreadMain), &module)) {
        return nullptr;
    }
    return module;
}

}  // namespace

Status Thread::Start(Entry entry, void* arg, Thread& out) {
    out.Close();
    if (entry == nullptr) return Status::kInvalidArgument;
    auto impl = MakeImpl<Impl>();
    auto* launch = new Launch{entry, arg};
    impl->pin = PinModule();
    uintptr_t h = _beginthreadex(nullptr, 0, &ThreadMain, launch, 0, &impl->id);
    if (h == 0) {
        delete launch;
        if (HMODULE pin = impl->pin.exchange(nullptr); pin != nullptr) FreeLibrary(pin);
        return Status::kNoResources;
    }
    impl->handle.Reset(reinterpret_cast<HANDLE>(h));
    out.impl = std::move(impl);
    return Status::kOk;
}

WaitResult Thread::Wait(uint32_t timeoutMs) {
    if (!impl) return WaitResult::kFailed;
    return win32::WaitResultFrom(WaitForSingleObject(impl->handle.Get(), timeoutMs));
}

uint32_t Thread::Join() {
    if (!impl) return 0;
    WaitForSingleObject(impl->handle.Get(), INFINITE);
    DWORD code = 0;
    GetExitCodeThread(impl->handle.Get(), &code);
    // The thread is gone, and the caller of Join is in the library through
    // a reference of its own: this is never the last one. Exchanged, since
    // several threads may join one handle.
    if (HMODULE pin = impl->pin.exchange(nullptr); pin != nullptr) FreeLibrary(pin);
    return code;
}

uint32_t Thread::Id() const {
    return impl ? impl->id : 0;
}

uint32_t Thread::CurrentId() {
    return GetCurrentThreadId();
}

uint32_t Thread::CurrentProcessId() {
    return GetCurrentProcessId();
}

void Thread::Sleep(uint32_t ms) {
    ::Sleep(ms);
}

}  // namespace sessionlink::platform
