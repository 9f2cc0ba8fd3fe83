// Compiled by planted_access_test.sh, never linked: each PLANTED case below
// touches what a lock guards without holding it (or takes a lock twice, or
// calls what takes a lock with it held), the fault the thread-safety
// analysis must refuse; with no case chosen the same code holds its locks
// and compiles clean. Each planted line carries `planted:` and the case's
// name, which the script finds in the error.

#include "manager/locked.h"
#include "object_holders/named_mutex.h"
#include "packet/share_packet.h"
#include "platform/critical_section.h"
#include "platform/thread_annotations.h"
#include "platform/thread_mutex.h"
#include "platform/thread_mutex_lock.h"
#include "queue/share_packet_queue.h"

#ifndef PLANTED
#define PLANTED 0
#endif

namespace sessionlink {
namespace {

using platform::ThreadMutex;
using platform::ThreadMutexLock;

struct Guarded {
    ManagerLock section;
    int bySection SL_GUARDED_BY(section) = 0;
    ThreadMutex mutex;
    int byMutex SL_GUARDED_BY(mutex) = 0;
    int* pointee SL_PT_GUARDED_BY(mutex) = nullptr;

    void NeedsMutex() SL_REQUIRES(mutex) { ++byMutex; }

    void UnderSection() {
        Locked held(section);
        ++bySection;
    }
    void AfterSection() {
        {
            Locked held(section);
            ++bySection;
        }
#if PLANTED == 1
        ++bySection;  // planted: after_scope
#endif
    }
    void NoSection() {
#if PLANTED == 2
        bySection = 1;  // planted: critical_section
#else
        Locked held(section);
        bySection = 1;
#endif
    }
    bool Tried() {
        if (!section.TryEnter()) {
#if PLANTED == 3
            bySection = 2;  // planted: failed_try
#endif
            return false;
        }
        Locked held(section, kAdoptLock);
        bySection = 2;
        return true;
    }
    int NoMutex() {
#if PLANTED == 4
        return byMutex;  // planted: thread_mutex
#else
        ThreadMutexLock held(mutex);
        return byMutex;
#endif
    }
    void Pointee() {
#if PLANTED == 5
        *pointee = 1;  // planted: pt_guarded
#else
        ThreadMutexLock held(mutex);
        *pointee = 1;
#endif
    }
    void CallsRequired() {
#if PLANTED == 6
        NeedsMutex();  // planted: requires
#else
        ThreadMutexLock held(mutex);
        NeedsMutex();
#endif
    }
    void TakesTwice() SL_REQUIRES(mutex) {
#if PLANTED == 7
        ThreadMutexLock again(mutex);  // planted: taken_twice
#endif
        ++byMutex;
    }
};

bool ReadsQueue(SharePacketQueue& queue, SharePacket& packet) {
#if PLANTED == 8
    return queue.ReadPacket(packet);  // planted: queue_ring
#else
    MutexLock held(queue.QueueMutex(), 0);
    return held.Held() && queue.ReadPacket(packet);
#endif
}

bool ClosesQueue(SharePacketQueue& queue) {
#if PLANTED == 9
    MutexLock held(queue.QueueMutex(), 0);
    return queue.Close();  // planted: queue_closed_under_its_mutex
#else
    return queue.Close();
#endif
}

}  // namespace

// Referenced, so that no case is an unused function.
void PlantedAccessUse(SharePacketQueue& queue, SharePacket& packet) {
    Guarded g;
    g.UnderSection();
    g.AfterSection();
    g.NoSection();
    (void)g.Tried();
    (void)g.NoMutex();
    g.Pointee();
    g.CallsRequired();
    {
        ThreadMutexLock held(g.mutex);
        g.TakesTwice();
    }
    (void)ReadsQueue(queue, packet);
    (void)ClosesQueue(queue);
}

}  // namespace sessionlink
