/*
 * Turns the finished rows of a run into a Markdown report and four result files: JSON, a table of
 * metrics, the raw round-trip samples, and the same Markdown. Small formatting helpers make single
 * cells and values, the two public functions lay them out, and nothing is kept between calls. A
 * negative number stands for a figure that does not exist, and each output shows it differently:
 * Short prints n/a, JsonNum prints null, and CsvLine leaves the line out. A phase that ran but
 * failed shows as FAILED in the tables, stays in the JSON with its error, and is left out of both
 * CSV files.
 */
#include "report.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace peerbench {
namespace {

std::string Fixed(double v, int digits) {
    char b[64];
    std::snprintf(b, sizeof b, "%.*f", digits, v);
    return b;
}

// Three significant digits or so: 0.031, 7.75, 262, 4120.
std::string Short(double v) {
    // The negative mark has to be caught before any digits are chosen, or it would be printed as a
    // measurement. Zero is split off too, since it would otherwise come out as 0.000.
    if (v < 0) return "n/a";
    if (v == 0) return "0";
    double a = std::fabs(v);
    // Fewer decimals as the value grows: 0.0314 gives 0.031, 7.75 stays 7.75, 42.31 gives 42.3 and
    // 262.4 gives 262.
    return Fixed(v, a >= 100 ? 0 : a >= 10 ? 1 : a >= 1 ? 2 : 3);
}

// Scales by powers of 1000, not 1024: 1234567 gives 1.23 M, 262144 gives 262 k, 12345 gives 12.3 k
// and 850 gives 850. From 100 k upward the decimal is dropped.
std::string Rate(double perSec) {
    if (perSec >= 1e6) return Fixed(perSec / 1e6, 2) + " M";
    if (perSec >= 1e3) return Fixed(perSec / 1e3, perSec >= 1e5 ? 0 : 1) + " k";
    return Fixed(perSec, 0);
}

// Only whole multiples of 1024 are shown in KiB, so no size is rounded: 4096 gives 4 KiB, but 1500
// stays 1500 B.
std::string SizeName(size_t size) {
    if (size >= 1024 && size % 1024 == 0) return std::to_string(size / 1024) + " KiB";
    return std::to_string(size) + " B";
}

// A cell for a phase that did not run or did not deliver what it claims.
bool Failed(const Phase* p, std::string* cell) {
    // A null phase means the row has no phase of that size, for instance when the settings left it
    // out. Callers may dereference p only after this function returns false, and in that case the
    // cell is left untouched for them to fill.
    if (p == nullptr || !p->ran) {
        *cell = "n/a";
        return true;
    }
    if (!p->ok) {
        *cell = "FAILED";
        return true;
    }
    return false;
}

std::string RttCell(const Phase* p) {
    std::string c;
    if (Failed(p, &c)) return c;
    return Short(p->RttUs(0.5)) + " / " + Short(p->RttUs(0.99));
}

std::string RateCell(const Phase* p) {
    std::string c;
    if (Failed(p, &c)) return c;
    return Rate(p->Rate());
}

// The wording follows from what was measured: one stream phase that ran with a nonzero window is
// enough to call the row windowed. Otherwise the row is described as a blocking writer.
std::string Delivery(const Row& r) {
    for (const auto& p : r.stream)
        if (p.ran && p.window != 0) return "window (acknowledged), drops would fail the row";
    return "blocking writer, nothing dropped";
}

std::string JsonString(const std::string& s) {
    std::string o = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            o += '\\';
            o += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            o += b;
        } else {
            o += c;
        }
    }
    return o + "\"";
}

// JSON has no way to write infinity or NaN, so both become null along with the negative mark. Six
// significant digits are kept, and a large value may use an exponent: 1234567 becomes 1.23457e+06,
// which is still valid JSON.
std::string JsonNum(double v) {
    if (v < 0 || !std::isfinite(v)) return "null";
    char b[64];
    std::snprintf(b, sizeof b, "%.6g", v);
    return b;
}

std::string PhaseJson(const Phase& p) {
    std::ostringstream o;
    o << "{\"kind\": " << JsonString(p.kind) << ", \"size\": " << p.size
      << ", \"ran\": " << (p.ran ? "true" : "false") << ", \"ok\": " << (p.ok ? "true" : "false")
      << ", \"error\": " << JsonString(p.error) << ", \"packets\": " << p.packets
      << ", \"syscalls\": " << (p.syscalls < 0 ? std::string("null") : std::to_string(p.syscalls))
      << ", \"cpu_us\": " << p.cpuUs << ", \"context_switches\": " << p.csw;
    // The fields above are common to all phases; the rest depend on the kind, and whatever is
    // neither rtt nor stream is written as an idle phase. A new kind would need its own branch
    // here.
    if (p.kind == "rtt") {
        o << ", \"rtt_us\": {\"min\": " << JsonNum(p.RttUs(0))
          << ", \"p50\": " << JsonNum(p.RttUs(0.5)) << ", \"p90\": " << JsonNum(p.RttUs(0.9))
          << ", \"p99\": " << JsonNum(p.RttUs(0.99)) << ", \"p999\": " << JsonNum(p.RttUs(0.999))
          << ", \"max\": " << JsonNum(p.RttUs(1)) << "}";
        o << ", \"syscalls_per_round_trip\": " << JsonNum(p.PerPacket(p.syscalls))
          << ", \"cpu_us_per_round_trip\": " << JsonNum(p.PerPacket(p.cpuUs))
          << ", \"context_switches_per_round_trip\": " << JsonNum(p.PerPacket(p.csw));
    } else if (p.kind == "stream") {
        // Only the two overall rates are replaced by null when the stream failed. The other
        // figures are written regardless, so a reader of the JSON has to look at ok first.
        o << ", \"sent\": " << p.sent << ", \"seconds\": " << JsonNum(p.seconds)
          << ", \"msg_per_s\": " << JsonNum(p.ok ? p.Rate() : -1)
          << ", \"mb_per_s\": " << JsonNum(p.ok ? p.Rate() * p.size / 1e6 : -1)
          << ", \"window\": " << p.window << ", \"ack_every\": " << p.ackEvery
          << ", \"msg_per_s_of_each_run\": [";
        for (size_t i = 0; i < p.repeatRates.size(); ++i)
            o << (i ? ", " : "") << JsonNum(p.repeatRates[i]);
        o << "]"
          << ", \"syscalls_per_packet\": " << JsonNum(p.PerPacket(p.syscalls))
          << ", \"cpu_us_per_packet\": " << JsonNum(p.PerPacket(p.cpuUs))
          << ", \"context_switches_per_packet\": " << JsonNum(p.PerPacket(p.csw));
    } else {
        // A missing duration becomes -1, which avoids dividing by zero and turns a positive cost
        // negative, so that JsonNum writes null.
        double s = p.seconds > 0 ? p.seconds : -1;
        // CPU microseconds divided by 1e4 and by seconds give percent of one core: 5000 µs over 2
        // s is 0.5 / 2 = 0.25 %.
        o << ", \"seconds\": " << JsonNum(p.seconds)
          << ", \"cpu_percent_of_a_core\": " << JsonNum(p.ran ? p.cpuUs / 1e4 / s : -1)
          << ", \"syscalls_per_s\": " << JsonNum(p.ran && p.syscalls >= 0 ? p.syscalls / s : -1)
          << ", \"context_switches_per_s\": " << JsonNum(p.ran ? p.csw / s : -1);
    }
    o << "}";
    return o.str();
}

// Writes one metric per line. Fields are not quoted, so names and units passed in must not contain
// a comma. Zero is a real value and is written.
void CsvLine(std::ostream& o, const Row& r, const Phase& p, const char* metric, double v,
             const char* unit) {
    if (v < 0 || !std::isfinite(v)) return;
    o << RowName(r.kind) << "," << p.kind << "," << p.size << "," << metric << "," << JsonNum(v)
      << "," << unit << "\n";
}

}  // namespace

// Builds the whole report as one string and touches no file, so the program can print it and
// WriteResults can store the same text.
std::string MarkdownTables(const Machine& m, const Settings& s, const std::vector<Row>& rows) {
    std::ostringstream o;
    o << "Machine: " << m.cpuModel << ", " << m.cpus << " logical processors (" << m.cores
      << " cores), Linux " << m.kernel << "; load average " << m.loadBefore << " before, "
      << m.loadAfter << " after; " << m.dateUtc << "; " << m.build
      << ". System calls: " << m.syscallCounting
      << "; CPU time and context switches: getrusage of both processes. " << s.repeat
      << (s.repeat == 1 ? " run of every row."
                        : " runs of every row, taken in turns: round trips pooled, each stream "
                          "the run of median rate.")
      << "\n\n";
    double idleS = s.idleMs / 1000.0;
    // The header, the separator line below it and the cells written for each row must keep the
    // same number and order of columns. An idle stretch under a second keeps one decimal, so 100
    // ms reads 0.1 and not 0.
    o << "| row | RTT 64 B median / p99 (µs) | RTT 4 KiB median / p99 (µs) | one-way 64 B (msg/s) "
         "| one-way 4 KiB (msg/s) | syscalls / packet (one-way 64 B) | context switches / packet "
         "(one-way 64 B) | CPU µs / packet (one-way 64 B) | idle CPU, "
      << Fixed(idleS, idleS < 1 ? 1 : 0)
      << " s after the last packet (% of a core) | one-way delivery |\n";
    o << "|---|---:|---:|---:|---:|---:|---:|---:|---:|---|\n";
    for (const Row& r : rows) {
        o << "| " << RowTitle(r.kind);
        // A row that broke after some streams were recorded still gets its cells; its error then
        // appears under Problems.
        if (!r.error.empty() && r.stream.empty()) {
            o << " | not run: " << r.error << " |||||||||\n";
            continue;
        }
        const Phase* s64 = r.Stream(64);
        std::string c, sc, cs, cpu;
        // One check decides all three cost cells, since they come from the same 64 B stream.
        if (Failed(s64, &c)) {
            sc = cs = cpu = c;
        } else {
            sc = Short(s64->PerPacket(s64->syscalls));
            cs = Short(s64->PerPacket(s64->csw));
            cpu = Short(s64->PerPacket(s64->cpuUs));
        }
        std::string idle = "n/a";
        if (r.idle.ran) idle = r.idle.ok ? Short(r.idle.cpuUs / 1e4 / r.idle.seconds) : "FAILED";
        o << " | " << RttCell(r.Rtt(64)) << " | " << RttCell(r.Rtt(4096)) << " | " << RateCell(s64)
          << " | " << RateCell(r.Stream(4096)) << " | " << sc << " | " << cs << " | " << cpu
          << " | " << idle << " | " << Delivery(r) << " |\n";
    }
    o << "\nOne-way throughput by message size, MB/s of message bytes (10^6 B/s):\n\n| row |";
    for (size_t z : s.streamSizes) o << " " << SizeName(z) << " |";
    o << "\n|---|";
    for (size_t i = 0; i < s.streamSizes.size(); ++i) o << "---:|";
    o << "\n";
    for (const Row& r : rows) {
        o << "| " << RowTitle(r.kind) << " |";
        for (size_t z : s.streamSizes) {
            const Phase* p = r.Stream(z);
            std::string c;
            // Megabytes here are decimal although sizes are named in KiB: 250000 msg/s of 4096 B
            // is 1024 MB/s.
            if (!Failed(p, &c)) c = Short(p->Rate() * z / 1e6);
            o << " " << c << " |";
        }
        o << "\n";
    }
    bool anyError = false;
    for (const Row& r : rows) {
        // Joins the row's own error and those of its failed phases with semicolons. Phases that
        // never ran are not problems and are passed over.
        std::string e = r.error;
        for (const auto* list : {&r.rtt, &r.stream})
            for (const Phase& p : *list)
                if (p.ran && !p.ok)
                    e += (e.empty() ? "" : "; ") + p.kind + " " + SizeName(p.size) + ": " + p.error;
        if (r.idle.ran && !r.idle.ok)
            e += (e.empty() ? "" : "; ") + std::string("idle: ") + r.idle.error;
        if (e.empty()) continue;
        // The heading is written just before the first problem, so a run without any has no empty
        // section.
        if (!anyError) o << "\nProblems:\n\n";
        anyError = true;
        o << "- " << RowTitle(r.kind) << ": " << e << "\n";
    }
    o << "\nSet-up of each row:\n\n";
    for (const Row& r : rows)
        o << "- " << RowTitle(r.kind) << ": " << (r.note.empty() ? "-" : r.note) << "\n";
    return o.str();
}

bool WriteResults(const std::string& dir, const Machine& m, const Settings& s,
                  const std::vector<Row>& rows) {
    // Opening empties any earlier results but does not create the directory, which must already
    // exist.
    std::ofstream json(dir + "/results.json"), csv(dir + "/results.csv"),
        samples(dir + "/rtt_samples.csv"), md(dir + "/tables.md");
    if (!json || !csv || !samples || !md) return false;

    json << "{\n  \"machine\": {\"cpu_model\": " << JsonString(m.cpuModel)
         << ", \"logical_processors\": " << m.cpus << ", \"cores\": " << m.cores
         << ", \"kernel\": " << JsonString(m.kernel)
         << ", \"load_before\": " << JsonString(m.loadBefore)
         << ", \"load_after\": " << JsonString(m.loadAfter)
         << ", \"date_utc\": " << JsonString(m.dateUtc) << ", \"build\": " << JsonString(m.build)
         << ", \"syscall_counting\": " << JsonString(m.syscallCounting) << "},\n";
    json << "  \"settings\": {\"rtt_rounds\": " << s.rttRounds << ", \"rtt_ms\": " << s.rttMs
         << ", \"stream_count\": " << s.streamCount << ", \"stream_ms\": " << s.streamMs
         << ", \"idle_ms\": " << s.idleMs << ", \"runs\": " << s.repeat << "},\n  \"rows\": [\n";
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        json << "    {\"name\": " << JsonString(RowName(r.kind))
             << ", \"title\": " << JsonString(RowTitle(r.kind))
             << ", \"note\": " << JsonString(r.note) << ", \"error\": " << JsonString(r.error)
             << ", \"delivery\": " << JsonString(Delivery(r))
             << ", \"max_message\": " << r.maxMessage << ",\n     \"rtt\": [";
        for (size_t k = 0; k < r.rtt.size(); ++k)
            json << (k ? ",\n       " : "\n       ") << PhaseJson(r.rtt[k]);
        json << "],\n     \"stream\": [";
        for (size_t k = 0; k < r.stream.size(); ++k)
            json << (k ? ",\n       " : "\n       ") << PhaseJson(r.stream[k]);
        json << "],\n     \"idle\": " << PhaseJson(r.idle) << "}"
             << (i + 1 < rows.size() ? ",\n" : "\n");
    }
    json << "  ]\n}\n";

    csv << "row,phase,size_bytes,metric,value,unit\n";
    samples << "row,size_bytes,rtt_us\n";
    for (const Row& r : rows) {
        for (const Phase& p : r.rtt) {
            if (!p.ok) continue;
            CsvLine(csv, r, p, "round_trips", p.packets, "count");
            // The first entry names std::pair to fix the element type; the bare braces after it
            // could not be deduced alone.
            for (auto [q, name] : {std::pair{0.0, "rtt_min"},
                                   {0.5, "rtt_p50"},
                                   {0.9, "rtt_p90"},
                                   {0.99, "rtt_p99"},
                                   {0.999, "rtt_p999"},
                                   {1.0, "rtt_max"}})
                CsvLine(csv, r, p, name, p.RttUs(q), "us");
            CsvLine(csv, r, p, "syscalls_per_round_trip", p.PerPacket(p.syscalls), "count");
            CsvLine(csv, r, p, "cpu_per_round_trip", p.PerPacket(p.cpuUs), "us");
            CsvLine(csv, r, p, "context_switches_per_round_trip", p.PerPacket(p.csw), "count");
            // Every pooled sample gets a line, converted from nanoseconds: 7750 becomes 7.75.
            for (long long ns : p.rttNs)
                samples << RowName(r.kind) << "," << p.size << "," << ns / 1000.0 << "\n";
        }
        for (const Phase& p : r.stream) {
            if (!p.ok) continue;
            CsvLine(csv, r, p, "delivered", p.packets, "count");
            CsvLine(csv, r, p, "rate", p.Rate(), "msg/s");
            CsvLine(csv, r, p, "throughput", p.Rate() * p.size / 1e6, "MB/s");
            CsvLine(csv, r, p, "syscalls_per_packet", p.PerPacket(p.syscalls), "count");
            CsvLine(csv, r, p, "cpu_per_packet", p.PerPacket(p.cpuUs), "us");
            CsvLine(csv, r, p, "context_switches_per_packet", p.PerPacket(p.csw), "count");
            CsvLine(csv, r, p, "window", p.window, "packets");
        }
        const Phase& p = r.idle;
        if (p.ok) {
            CsvLine(csv, r, p, "cpu", p.cpuUs / 1e4 / p.seconds, "% of a core");
            if (p.syscalls >= 0) CsvLine(csv, r, p, "syscalls", p.syscalls / p.seconds, "1/s");
            CsvLine(csv, r, p, "context_switches", p.csw / p.seconds, "1/s");
        }
    }
    md << MarkdownTables(m, s, rows);
    return json.good() && csv.good() && samples.good() && md.good();
}

}  // namespace peerbench
