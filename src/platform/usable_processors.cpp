/*
 * Reads processor limits out of control group texts and combines them with an affinity count. A
 * quota result of 0 means no limit, or text that could not be read, until UsableOf turns it into a
 * count of at least one. The parsing works on views and allocates nothing; the path CgroupPathOf
 * returns points into the caller's text and must not outlive it.
 */
#include "platform/usable_processors.h"

#include <algorithm>
#include <cstdint>

namespace sessionlink::platform {

namespace {

// A decimal number at the start of text (spaces before it skipped), or
// false. Values beyond a day of microseconds are no quota anyone sets.
bool LeadingNumber(std::string_view text, uint64_t* value) {
    size_t at = 0;
    while (at < text.size() && text[at] == ' ') ++at;
    uint64_t n = 0;
    const size_t first = at;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        n = n * 10 + static_cast<uint64_t>(text[at] - '0');
        // Checked after each digit, so n never grows large enough for the multiplication to
        // overflow.
        if (n > 86'400'000'000ULL) return false;
    }
    // "max" and "-1" have no leading digit and fail here, which callers report as 0.
    if (at == first) return false;
    if (at < text.size() && text[at] != ' ' && text[at] != '\n') return false;
    *value = n;
    return true;
}

unsigned WholeProcessors(uint64_t quota, uint64_t period) {
    if (period == 0) return 0;
    // 250000 / 100000 gives 2, while 50000 / 100000 gives 0 and is raised to 1. The upper bound
    // keeps the cast from losing bits.
    return static_cast<unsigned>(
        std::max<uint64_t>(1, std::min<uint64_t>(quota / period, 1u << 20)));
}

}  // namespace

unsigned ProcessorsOfCpuMax(std::string_view cpuMax) {
    const size_t space = cpuMax.find(' ');
    if (space == std::string_view::npos) return 0;
    uint64_t quota = 0;
    uint64_t period = 0;
    if (!LeadingNumber(cpuMax.substr(0, space), &quota) ||
        !LeadingNumber(cpuMax.substr(space + 1), &period))
        return 0;  // "max": no limit
    return WholeProcessors(quota, period);
}

unsigned ProcessorsOfCfsQuota(std::string_view quotaUs, std::string_view periodUs) {
    uint64_t quota = 0;
    uint64_t period = 0;
    if (!LeadingNumber(quotaUs, &quota) || !LeadingNumber(periodUs, &period))
        return 0;  // "-1": no limit
    return WholeProcessors(quota, period);
}

std::string_view CgroupPathOf(std::string_view procSelfCgroup, bool unified) {
    // Lines of "id:controllers:path".
    while (!procSelfCgroup.empty()) {
        const size_t end = std::min(procSelfCgroup.find('\n'), procSelfCgroup.size());
        const std::string_view line = procSelfCgroup.substr(0, end);
        // Without a newline, end is already the size, and removing end + 1 would run past the
        // text.
        procSelfCgroup.remove_prefix(std::min(end + 1, procSelfCgroup.size()));
        const size_t first = line.find(':');
        if (first == std::string_view::npos) continue;
        // Only the first two colons split the line, so a path may contain more.
        const size_t second = line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const std::string_view id = line.substr(0, first);
        std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string_view path = line.substr(second + 1);
        if (path.empty() || path.front() != '/') continue;
        if (unified) {
            if (id == "0" && controllers.empty()) return path;
            continue;
        }
        while (!controllers.empty()) {
            const size_t comma = std::min(controllers.find(','), controllers.size());
            // Whole names are compared: "cpuset" or "cpuacct" alone does not match.
            if (controllers.substr(0, comma) == "cpu") return path;
            controllers.remove_prefix(std::min(comma + 1, controllers.size()));
        }
    }
    return {};
}

// 8 processors under a quota of 2 give 2, under 0 give 8; an affinity of 0 still gives 1.
unsigned UsableOf(unsigned affinity, unsigned quota) {
    const unsigned usable = quota == 0 ? affinity : std::min(affinity, quota);
    return std::max(usable, 1u);
}

}  // namespace sessionlink::platform
