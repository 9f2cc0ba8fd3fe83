#include <dirent.h>

#include "support/process_census.h"

namespace sessionlink::testing {

namespace {

// Entries of a /proc directory, without "." and ".."; the listing's own
// descriptor is left out of the count of /proc/self/fd.
size_t Entries(const char* path, size_t own) {
    DIR* dir = opendir(path);
    if (dir == nullptr) return 0;
    size_t n = 0;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] != '.') ++n;
    }
    closedir(dir);
    return n - own;
}

}  // namespace

ProcessCensus TakeProcessCensus() {
    return {Entries("/proc/self/task", 0), Entries("/proc/self/fd", 1)};
}

}  // namespace sessionlink::testing
