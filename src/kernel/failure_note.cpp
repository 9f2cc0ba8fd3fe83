/*
 * Keeps one status per thread, starting at kOk; each note overwrites the last, so only the newest
 * stays.
 */
#include "kernel/failure_note.h"

namespace sessionlink {

namespace {

thread_local platform::Status lastFailure = platform::Status::kOk;

}  // namespace

void NoteFailure(platform::Status status) {
    lastFailure = status;
}

platform::Status LastFailure() {
    return lastFailure;
}

void ClearFailure() {
    lastFailure = platform::Status::kOk;
}

}  // namespace sessionlink
