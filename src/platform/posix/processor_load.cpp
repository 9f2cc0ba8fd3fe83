/*
 * Compares the runnable-task count in /proc/loadavg with the number of online processors; a failed
 * read, parse or processor count gives false.
 */
#include "platform/processor_load.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>

namespace sessionlink::platform {

bool EveryProcessorBusy() {
    // "0.52 0.58 0.59 3/1234 5678": the fourth field counts the tasks
    // running or ready to run, then all of them.
    const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[128];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return false;
    text[n] = '\0';
    const char* at = text;
    // Skips the three load averages; on a short text both inner loops stop at the terminator, and
    // the digit check then fails.
    for (int field = 0; field < 3; ++field) {
        while (*at != '\0' && *at != ' ') ++at;
        while (*at == ' ') ++at;
    }
    unsigned long runnable = 0;
    bool digits = false;
    for (; *at >= '0' && *at <= '9'; ++at, digits = true)
        runnable = runnable * 10 + static_cast<unsigned long>(*at - '0');
    if (!digits || *at != '/') return false;
    const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
    // Strictly more: with 4 processors, 4 runnable tasks give false and 5 give true.
    return processors > 0 && runnable > static_cast<unsigned long>(processors);
}

}  // namespace sessionlink::platform
