// What the reliability programs need from the system besides the library and
// the test-support layer; the build picks posix_host.cpp or win32_host.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sessionlink::reliability {

// Natively: makes a fresh, empty namespace directory of this run's own and
// points SESSIONLINK_NAMESPACE_DIR at it (children inherit it), so that what
// is left in it at the end is this run's alone. Returns its path; "" on
// Windows, where the named objects live in the kernel (Wine's server).
std::string UsePrivateNamespace(const std::string& tag);
// The objects in that directory now (empty for "").
std::vector<std::string> NamespaceObjects(const std::string& dir);
// Removes the directory when it is empty.
void RemoveNamespace(const std::string& dir);

// In a harness: every process it starts from now on ends when the harness
// ends, however it ends (a kill-on-close job object on Windows; natively the
// children ask for it themselves, see TieToParent). False when the system
// refused.
bool EndChildrenWithMe();
// In a child: end at once when the parent dies (natively a parent-death
// signal; on Windows the job does it).
void TieToParent();

// Resident memory and open descriptors (handles on Windows) of a live
// process; false when it cannot be read (it has ended). Natively only.
bool ProcessFigures(uint32_t pid, uint64_t& rssBytes, uint32_t& descriptors);

}  // namespace sessionlink::reliability
