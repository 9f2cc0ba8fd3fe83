#include <windows.h>

#include "reliability/host.h"

namespace sessionlink::reliability {

std::string UsePrivateNamespace(const std::string&) {
    return "";
}

std::vector<std::string> NamespaceObjects(const std::string&) {
    return {};
}

void RemoveNamespace(const std::string&) {}

bool EndChildrenWithMe() {
    // Children inherit the job; when the harness ends, its last handle to
    // the job closes and the system ends every process still in it.
    HANDLE job = CreateJobObjectA(nullptr, nullptr);
    if (job == nullptr) return false;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) ||
        !AssignProcessToJobObject(job, GetCurrentProcess())) {
        CloseHandle(job);
        return false;
    }
    return true;  // the handle stays open for the process's life
}

void TieToParent() {}

bool ProcessFigures(uint32_t, uint64_t&, uint32_t&) {
    return false;
}

}  // namespace sessionlink::reliability
