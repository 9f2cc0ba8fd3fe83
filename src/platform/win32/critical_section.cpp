#include "platform/critical_section.h"

#include <new>

#include "platform/win32/win32_calls.h"

namespace sessionlink::platform {

namespace {

static_assert(sizeof(CRITICAL_SECTION) <= 64 && alignof(CRITICAL_SECTION) <= 16);

CRITICAL_SECTION* Native(unsigned char* storage) {
    return std::launder(reinterpret_cast<CRITICAL_SECTION*>(storage));
}

}  // namespace

CriticalSection::CriticalSection() {
    // A contended Enter spins this many times before it waits in the kernel:
    // holders keep these locks for a few list operations. The call cannot
    // fail on any supported version.
    constexpr DWORD kSpinCount = 1000;
    InitializeCriticalSectionAndSpinCount(new (storage) CRITICAL_SECTION, kSpinCount);
}

CriticalSection::~CriticalSection() {
    DeleteCriticalSection(Native(storage));
}

void CriticalSection::Enter() {
    EnterCriticalSection(Native(storage));
}

bool CriticalSection::TryEnter() {
    return TryEnterCriticalSection(Native(storage)) != FALSE;
}

void CriticalSection::Leave() {
    LeaveCriticalSection(Native(storage));
}

}  // namespace sessionlink::platform
