#include "platform/critical_section.h"

#include <pthread.h>

#include <new>

#include "platform/cpu_relax.h"

namespace sessionlink::platform {

namespace {

static_assert(sizeof(pthread_mutex_t) <= 64 && alignof(pthread_mutex_t) <= 16);

// Tries of a contended Enter before it sleeps in the kernel (as many as the
// C library's adaptive mutex makes, which a recursive one cannot be): a
// holder keeps these locks for a few list operations, far shorter than the
// sleep and wake-up a contended lock otherwise pays, tens of microseconds
// on a virtual machine.
constexpr int kSpinTries = 100;

pthread_mutex_t* Native(unsigned char* storage) {
    return std::launder(reinterpret_cast<pthread_mutex_t*>(storage));
}

}  // namespace

CriticalSection::CriticalSection() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(new (storage) pthread_mutex_t, &attr);
    pthread_mutexattr_destroy(&attr);
}

CriticalSection::~CriticalSection() {
    pthread_mutex_destroy(Native(storage));
}

void CriticalSection::Enter() {
    pthread_mutex_t* mutex = Native(storage);
    for (int i = 0; i < kSpinTries; ++i) {
        if (pthread_mutex_trylock(mutex) == 0) return;
        CpuRelax();
    }
    pthread_mutex_lock(mutex);
}

bool CriticalSection::TryEnter() {
    return pthread_mutex_trylock(Native(storage)) == 0;
}

void CriticalSection::Leave() {
    pthread_mutex_unlock(Native(storage));
}

}  // namespace sessionlink::platform
