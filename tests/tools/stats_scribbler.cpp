// The other side of the tests that the command trusts nothing a manager's
// published counters say:
//   stats_scribbler scribble NAME HOW   writes into the publication of
//       manager NAME as a buggy or hostile process could (HOW below), says
//       "scribbled" and ends;
//   stats_scribbler old-manager NAME    runs as a manager of a build that
//       publishes nothing would look to others (its active mutex and an
//       empty receive queue section), says "running" and keeps them until
//       its standard input closes.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "manager/stats_publisher.h"
#include "platform/mutex.h"
#include "platform/section.h"
#include "platform/status.h"

namespace {

using namespace sessionlink::platform;
using L = sessionlink::StatsLayout;

void Put32(unsigned char* at, uint32_t v) {
    std::memcpy(at, &v, 4);
}

// The publication starts after ShareMemory's 8-byte header.
bool Scribble(unsigned char* p, size_t size, const std::string& how) {
    if (how == "magic") {
        Put32(p + L::kMagicAt, 0xDEADBEEF);
    } else if (how == "size") {
        Put32(p + L::kSizeAt, 12);
    } else if (how == "version") {
        Put32(p + L::kVersionAt, 0);
    } else if (how == "counters") {
        Put32(p + L::kCounterCountAt, 0x7FFFFFFF);
    } else if (how == "sessions") {
        Put32(p + L::kSessionCountAt, 0xFFFFFFFF);
        Put32(p + L::kSessionsListedAt, 0xFFFFFFFF);
    } else if (how == "session-name") {
        Put32(p + L::kSessionsListedAt, 1);
        Put32(p + L::kSessionCountAt, 1);
        Put32(p + L::kSessionsAt, 0xFFFFFFF0);
    } else if (how == "escape") {  // well-formed, with a terminal's escape
        Put32(p + L::kSessionCountAt, 1);
        Put32(p + L::kSessionsListedAt, 1);
        Put32(p + L::kSessionsAt, 5);
        std::memcpy(p + L::kSessionsAt + 4, "\x1b[2Jx", 5);
    } else if (how == "dests") {
        Put32(p + L::kDestsListedAt, 1000);
    } else if (how == "dest-outcome") {
        Put32(p + L::kDestCountAt, 1);
        Put32(p + L::kDestsListedAt, 1);
        Put32(p + L::kDestsAt, 3);
        Put32(p + L::kDestsAt + 4, 99);
    } else if (how == "sequence") {
        Put32(p + L::kSequenceAt, 7);  // odd: forever being written
    } else if (how == "garbage") {
        std::mt19937 random(12345);
        for (size_t i = 0; i < size; ++i) p[i] = static_cast<unsigned char>(random());
        Put32(p + L::kMagicAt, L::kMagic);  // past the first check
        Put32(p + L::kSequenceAt, 2);
    } else {
        return false;
    }
    return true;
}

int RunScribble(const std::string& manager, const std::string& how) {
    const std::string name = sessionlink::StatsSectionName(manager);
    Section section;
    if (Section::Open(name.c_str(), section) != Status::kOk) return 1;
    SectionView view;
    if (section.Map(view) != Status::kOk || view.Size() < 8 + L::kSize) return 1;
    if (!Scribble(view.Data() + 8, view.Size() - 8, how)) return 2;
    std::printf("scribbled\n");
    return 0;
}

int RunOldManager(const std::string& manager) {
    Mutex active;
    if (Mutex::Create((manager + "_ACTIVE_MUTEX").c_str(), active) != Status::kOk) return 1;
    // A region header (capacity, used), an empty ring header, a small ring.
    constexpr uint32_t kCapacity = 16 + 4096;
    Section queue;
    const std::string queueName = manager + "_RECV_DATA_QUEUE_SPQ_SHAREMEMORY";
    if (Section::Create(queueName.c_str(), 8 + kCapacity, queue) != Status::kOk) return 1;
    SectionView view;
    if (queue.Map(view) != Status::kOk) return 1;
    Put32(view.Data(), kCapacity);
    std::printf("running\n");
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "scribble") return RunScribble(argv[2], argv[3]);
    if (argc == 3 && std::string(argv[1]) == "old-manager") return RunOldManager(argv[2]);
    std::fprintf(stderr, "usage: stats_scribbler scribble NAME HOW | old-manager NAME\n");
    return 2;
}
