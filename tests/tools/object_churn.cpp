// object_churn SECONDS TAG: makes and destroys named shared-memory regions
// as fast as it can for that long (or until killed), keeping 16 alive at a
// time, named after TAG (the caller makes it unique): names come and go
// beside those a looker wants to see. The other side of the tests that list
// and stat find a live manager while other processes churn the namespace.
// Prints "churning" once it has begun.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sessionlink/sessionlink.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[1]));
    const std::string prefix = std::string("churn-") + argv[2];
    constexpr int kAlive = 16;
    void* regions[kAlive] = {};
    bool announced = false;
    for (unsigned long step = 0; std::chrono::steady_clock::now() < end; ++step) {
        void*& slot = regions[step % kAlive];
        if (slot != nullptr) ShareMemoryDestroy(slot);
        slot = ShareMemoryCreate();
        if (slot == nullptr) return 1;
        const std::string name = prefix + "-" + std::to_string(step);
        if (!ShareMemoryInit(slot, name.c_str(), 4096)) return 1;
        if (!announced && step + 1 == kAlive) {
            std::printf("churning\n");
            std::fflush(stdout);
            announced = true;
        }
    }
    for (void* r : regions)
        if (r != nullptr) ShareMemoryDestroy(r);
    return 0;
}
