#pragma once

#include <sys/types.h>

#include <cstdint>

namespace sessionlink::platform::posix {

// The byte locks of an object file (see object_file.h): byte 0 is its gate,
// held exclusively for the few system calls of a transition (create, open,
// reclaim, close), so that no two processes are half-way through one at
// once.
inline constexpr off_t kGateByte = 0;

// An OFD lock on one byte (type F_RDLCK, F_WRLCK or F_UNLCK; wait: block
// until granted); 0, or the errno of the refusal.
int LockByte(int fd, short type, off_t byte, bool wait);
// Whether that errno says another holder's lock conflicts.
bool ByteLockConflict(int error);

// The gate of the object file open as fd, taken for the scope when Held():
// waited for at most waitMs (0: one try). OFD locks have no timed wait, so a
// taken gate is polled with short naps. A gate that stayed taken for a whole
// wait is remembered (per file, process-wide, kept whole across fork) and
// for a while only tried once, so that a stuck file costs each process one
// wait per period, however many calls meet it.
class ObjectGate {
  public:
    ObjectGate(int fd, uint32_t waitMs);
    ~ObjectGate();
    ObjectGate(const ObjectGate&) = delete;
    ObjectGate& operator=(const ObjectGate&) = delete;
    bool Held() const { return held; }

  private:
    int fd;
    bool held;
};

}  // namespace sessionlink::platform::posix
