// queue_lock_holder NAME: takes the receive-queue mutex of manager NAME,
// as a sender in the middle of a write would hold it, says "locked" and
// keeps it until its standard input closes. The other side of the test
// that the command's read-only looks never wait for that lock.
#include <cstdio>
#include <string>

#include "platform/mutex.h"
#include "platform/status.h"

int main(int argc, char** argv) {
    using namespace sessionlink::platform;
    if (argc != 2) return 2;
    const std::string name = std::string(argv[1]) + "_RECV_DATA_QUEUE_SPQ_MUTEX";
    Mutex mutex;
    if (Mutex::Open(name.c_str(), mutex) != Status::kOk) return 1;
    const WaitResult r = mutex.Lock(10000);
    if (r != WaitResult::kSignalled && r != WaitResult::kAbandoned) return 1;
    std::printf("locked\n");
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    mutex.Unlock();
    return 0;
}
