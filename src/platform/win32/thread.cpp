#include "platform/thread.h"

#include "platform/win32/win32_handle.h"

namespace sessionlink::platform {

struct Thread::Impl {
    win32::OwnedHandle handle;
    unsigned id = 0;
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

}  // namespace

Thread::Thread() = default;
Thread::~Thread() = default;
Thread::Thread(Thread&& other) noexcept = default;
Thread& Thread::operator=(Thread&& other) noexcept = default;

void Thread::Close() {
    impl.reset();
}

Status Thread::Start(Entry entry, void* arg, Thread& out) {
    out.Close();
    if (entry == nullptr) return Status::kInvalidArgument;
    auto impl = std::make_unique<Impl>();
    auto* launch = new Launch{entry, arg};
    uintptr_t h = _beginthreadex(nullptr, 0, &ThreadMain, launch, 0, &impl->id);
    if (h == 0) {
        delete launch;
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
    return code;
}

uint32_t Thread::Id() const {
    return impl ? impl->id : 0;
}

uint32_t Thread::CurrentId() {
    return GetCurrentThreadId();
}

void Thread::Sleep(uint32_t ms) {
    ::Sleep(ms);
}

}  // namespace sessionlink::platform
