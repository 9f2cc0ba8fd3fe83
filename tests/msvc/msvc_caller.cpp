// A caller built for the MSVC ABI (clang++ --target=*-pc-windows-msvc,
// linked by lld-link against sessionlink.lib), making every call of
// every_function.h. Built twice per architecture:
//   - with SESSIONLINK_CXX_LINKAGE, the header declares the functions with
//     C++ linkage, so this program imports their MSVC-decorated names;
//   - without it, through the header's extern "C" block, the plain names.
// There is no MSVC C runtime here, so the program has its own entry point,
// declares the few system functions it needs itself, and imports nothing but
// KERNEL32, USER32 and sessionlink.dll. Exit code 0 when every call did what
// it should.
#include "sessionlink/sessionlink.h"

namespace {

// The parts of <windows.h> this program uses. A MSG (28 bytes on 32-bit
// Windows, 48 on 64-bit) is only filled in and handed back, never read.
struct Message {
    alignas(8) unsigned char bytes[64];
};
constexpr unsigned long kStdOutputHandle = static_cast<unsigned long>(-11);
constexpr unsigned kPmRemove = 1;
constexpr unsigned long kQsAllInput = 0x04FF;

}  // namespace

extern "C" {
__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* data, unsigned long size,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) void __stdcall ExitProcess(unsigned code);
__declspec(dllimport) unsigned long __stdcall GetCurrentProcessId(void);
__declspec(dllimport) unsigned long long __stdcall GetTickCount64(void);
__declspec(dllimport) unsigned long __stdcall MsgWaitForMultipleObjects(
    unsigned long count, void* const* handles, int waitAll, unsigned long ms, unsigned long wake);
__declspec(dllimport) int __stdcall PeekMessageW(Message* msg, void* hwnd, unsigned first,
                                                 unsigned last, unsigned remove);
__declspec(dllimport) int __stdcall TranslateMessage(const Message* msg);
__declspec(dllimport) long long __stdcall DispatchMessageW(const Message* msg);
}

static int HostPumpUntil(const int* counter, int want) {
    unsigned long long deadline = GetTickCount64() + 15000;
    while (*counter < want && GetTickCount64() < deadline) {
        Message storage;
        Message* msg = &storage;
        while (PeekMessageW(msg, nullptr, 0, 0, kPmRemove)) {
            TranslateMessage(msg);
            DispatchMessageW(msg);
        }
        MsgWaitForMultipleObjects(0, nullptr, 0, 10, kQsAllInput);
    }
    return *counter >= want;
}

static void HostSay(const char* line) {
    unsigned long n = 0, written = 0;
    while (line[n] != '\0') ++n;
    void* out = GetStdHandle(kStdOutputHandle);
    WriteFile(out, line, n, &written, nullptr);
    WriteFile(out, "\n", 1, &written, nullptr);
}

static unsigned long HostProcessId(void) {
    return GetCurrentProcessId();
}

#include "exports/every_function.h"

extern "C" void __cdecl CallerEntry(void) {
    int failures = CallEveryFunction();
    HostSay(failures == 0 ? "MSVC-ABI caller: every function called and answered as expected"
                          : "MSVC-ABI caller: some checks failed");
    ExitProcess(failures == 0 ? 0 : 1);
}
