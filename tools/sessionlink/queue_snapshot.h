// A copy of a running manager's receive queue header, and what the records
// waiting in its ring say, taken from a read-only mapping without the
// queue's lock: nothing the owner or a sender does is disturbed or delayed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/status.h"

namespace sessionlink::cli {

// The fixed part of a record and its names (the body is not copied).
struct RecordSummary {
    std::string destManager;
    std::string srcManager;
    std::string sessionName;
    int32_t kind = 0;
    int32_t msgType = 0;
    int32_t bodyLength = 0;
    uint32_t recordLength = 0;
};

struct QueueSnapshot {
    // Region header: the section's capacity word and its used word.
    uint32_t capacity = 0;
    uint32_t regionUsed = 0;
    // Ring header.
    uint32_t count = 0;
    uint32_t readPos = 0;
    uint32_t writePos = 0;
    uint32_t dataEnd = 0;
    // Derived: ring bytes, bytes the waiting records take, the longest record
    // a sender could write now. Zero when the header is inconsistent.
    uint32_t ringSize = 0;
    uint32_t used = 0;
    uint32_t largestRecord = 0;
    bool consistent = false;  // the header keeps the ring's invariants
    // The oldest and the newest waiting record, when the walk from readPos
    // over `count` records held together in the copy.
    std::optional<RecordSummary> oldest;
    std::optional<RecordSummary> newest;

    // Takes the snapshot of the receive queue of the manager of that name.
    // kNotFound when no live queue section has the name; kFailed when the
    // header kept changing under every copy (a queue under heavy traffic).
    static platform::Status Take(const std::string& managerName, QueueSnapshot& out);
};

}  // namespace sessionlink::cli
