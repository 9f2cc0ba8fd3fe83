/*
 * Converts between a row's kind and its name, and lists the rows run by default. RowName and
 * ParseRowName must change together, because parsing compares against RowName's output and then
 * undoes its suffixes in reverse order.
 */
#include "row_kind.h"

namespace peerbench {

std::string RowName(const RowKind& k) {
    std::string name = TransportName(k.transport);
    if (k.cpus > 0) name += "-" + std::to_string(k.cpus) + "cpu";
    if (k.spinOff) name += "-nospin";
    return name;
}

std::string RowTitle(const RowKind& k) {
    std::string title = TransportTitle(k.transport);
    if (k.cpus > 0)
        title += k.cpus == 1 ? ", both on 1 processor"
                             : ", both on " + std::to_string(k.cpus) + " processors";
    if (k.spinOff) title += ", spinning off";
    return title;
}

// Writes to k only on success.
bool ParseRowName(const std::string& name, RowKind* k) {
    for (const RowKind& candidate : DefaultRows()) {
        if (name == RowName(candidate)) {
            *k = candidate;
            return true;
        }
    }
    // Any transport under any confinement, beyond the default rows.
    for (int i = 0; i < kTransportCount; ++i) {
        const auto t = static_cast<Transport>(i);
        const std::string base = TransportName(t);
        // The hyphen keeps a longer word that merely starts with this name from matching.
        if (name.rfind(base + "-", 0) != 0) continue;
        std::string rest = name.substr(base.size() + 1);
        RowKind r{t, 0, false};
        const std::string off = "-nospin";
        // Stripped first because RowName appends it last: "4cpu-nospin" becomes "4cpu", then the
        // digits "4".
        if (rest.size() > off.size() &&
            rest.compare(rest.size() - off.size(), off.size(), off) == 0) {
            r.spinOff = true;
            rest.erase(rest.size() - off.size());
        }
        if (rest.size() < 4 || rest.compare(rest.size() - 3, 3, "cpu") != 0) continue;
        const std::string digits = rest.substr(0, rest.size() - 3);
        // Digits only, since stoi would also take a sign or leading spaces, as in "+2".
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
        r.cpus = std::stoi(digits);
        // Zero means unconfined, which RowName shows by leaving the suffix out.
        if (r.cpus < 1 || r.cpus > 4096) continue;
        *k = r;
        return true;
    }
    return false;
}

std::vector<RowKind> DefaultRows() {
    std::vector<RowKind> rows;
    // Relies on the transports being numbered from 0 without gaps.
    for (int i = 0; i < kTransportCount; ++i) rows.push_back({static_cast<Transport>(i), 0, false});
    for (int cpus : {1, 2}) {
        for (Transport t : {Transport::SessionlinkPoll, Transport::SessionlinkDispatch}) {
            rows.push_back({t, cpus, false});
            rows.push_back({t, cpus, true});
        }
        // Has no spinning-off twin, so each processor count adds five rows.
        rows.push_back({Transport::BoostMessageQueue, cpus, false});
    }
    return rows;
}

}  // namespace peerbench
