// The process's log handler: rare events of every manager (see the header).
#include "api/last_error.h"
#include "platform/event_log.h"
#include "sessionlink/sessionlink.h"

namespace {

// The platform layer's sink calls the program's handler with its own
// calling convention.
void CallHandler(void* handler, void* userData, int level, int event, const char* text) {
    // The handler travels as a void pointer and must be cast back to the exact type it had in
    // SessionLinkSetLogHandler, or the call is undefined.
    reinterpret_cast<SessionLinkLogHandler>(handler)(userData, level, event, text);
}

}  // namespace

extern "C" {

bool SESSIONLINK_CALL SessionLinkSetLogHandler(SessionLinkLogHandler handler, void* userData,
                                               int level) {
    if (handler != nullptr && (level < SESSIONLINK_LOG_ERROR || level > SESSIONLINK_LOG_INFO))
        return sessionlink::Fail(SESSIONLINK_E_INVALID_ARGUMENT, false);
    static_assert(SESSIONLINK_LOG_ERROR == sessionlink::platform::kLogError &&
                      SESSIONLINK_LOG_WARNING == sessionlink::platform::kLogWarning &&
                      SESSIONLINK_LOG_INFO == sessionlink::platform::kLogInfo,
                  "levels");
    static_assert(
        SESSIONLINK_EVENT_DEST_GONE == sessionlink::platform::kEventDestGone &&
            SESSIONLINK_EVENT_QUEUE_RESET == sessionlink::platform::kEventQueueReset &&
            SESSIONLINK_EVENT_LOCK_TIMED_OUT == sessionlink::platform::kEventLockTimedOut &&
            SESSIONLINK_EVENT_CAP_REACHED == sessionlink::platform::kEventCapReached &&
            SESSIONLINK_EVENT_STALE_RECLAIMED == sessionlink::platform::kEventStaleReclaimed &&
            SESSIONLINK_EVENT_NO_HANDLER == sessionlink::platform::kEventNoHandler,
        "events");
    sessionlink::platform::SetLogSink(handler != nullptr ? CallHandler : nullptr,
                                      reinterpret_cast<void*>(handler), userData, level);
    return sessionlink::Succeed(true);
}

}  // extern "C"
