// The cost of the live-handle check every exported function makes: calls
// that do almost nothing else, through the library, on one thread (the
// uncontended case), with a live handle, a destroyed one and a foreign
// value. Each line is the best of five timed batches, in nanoseconds per call.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>

#include "sessionlink/sessionlink.h"

namespace {

constexpr int kBatches = 5;
constexpr int kCalls = 5000000;

double BestNsPerCall(const std::function<void()>& call) {
    double best = 1e30;
    for (int b = 0; b < kBatches; ++b) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kCalls; ++i) call();
        const std::chrono::duration<double, std::nano> spent =
            std::chrono::steady_clock::now() - start;
        best = std::min(best, spent.count() / kCalls);
    }
    return best;
}

}  // namespace

int main() {
    void* region = ShareMemoryCreate();
    void* session = SessionCreate();
    void* stale = ShareMemoryCreate();
    ShareMemoryDestroy(stale);
    int local = 0;
    volatile unsigned long sink = 0;
    if (region == nullptr || session == nullptr) {
        std::fprintf(stderr, "no region or session\n");
        return 1;
    }
    const struct {
        const char* label;
        std::function<void()> call;
    } cases[] = {
        {"ShareMemoryGetUseLength, live handle",
         [&] { sink = sink + ShareMemoryGetUseLength(region); }},
        {"SessionSetUserData, live handle", [&] { SessionSetUserData(session, &local); }},
        {"ShareMemoryGetUseLength, destroyed handle",
         [&] { sink = sink + ShareMemoryGetUseLength(stale); }},
        {"ShareMemoryGetUseLength, 0x1234",
         [&] { sink = sink + ShareMemoryGetUseLength(reinterpret_cast<void*>(0x1234)); }},
        {"ShareMemoryGetUseLength, null handle",
         [&] { sink = sink + ShareMemoryGetUseLength(nullptr); }},
    };
    std::printf("%-45s %s\n", "call", "ns/call (best of 5 x 5e6)");
    for (const auto& c : cases) std::printf("%-45s %.1f\n", c.label, BestNsPerCall(c.call));
    SessionDestroy(session);
    ShareMemoryDestroy(region);
    return 0;
}
