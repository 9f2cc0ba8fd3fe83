#pragma once

// Names shared between processes: a queue's three kernel objects are its base
// name followed by these suffixes, and a manager receives on the queue whose
// base name is its own name followed by kRecvQueueSuffix. Every process that
// loads the library must form exactly these names.

#include <string>

namespace sessionlink {

inline constexpr const char* kQueueMutexSuffix = "_SPQ_MUTEX";
inline constexpr const char* kQueueSemaphoreSuffix = "_SPQ_SEMAPHORE";
inline constexpr const char* kQueueSectionSuffix = "_SPQ_SHAREMEMORY";
inline constexpr const char* kRecvQueueSuffix = "_RECV_DATA_QUEUE";

// The base name of the queue on which the manager of that name receives.
inline std::string RecvQueueBaseName(const std::string& managerName) {
    return managerName + kRecvQueueSuffix;
}

}  // namespace sessionlink
