#include "results.h"

#include <cmath>

namespace peerbench {

double Phase::RttUs(double q) const {
    if (rttNs.empty()) return -1;
    size_t i = static_cast<size_t>(std::floor(q * static_cast<double>(rttNs.size() - 1) + 0.5));
    return rttNs[i] / 1000.0;
}

const Phase* Row::Rtt(size_t size) const {
    for (const auto& p : rtt)
        if (p.size == size) return &p;
    return nullptr;
}

const Phase* Row::Stream(size_t size) const {
    for (const auto& p : stream)
        if (p.size == size) return &p;
    return nullptr;
}

}  // namespace peerbench
