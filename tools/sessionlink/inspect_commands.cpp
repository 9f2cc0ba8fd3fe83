/*
 * Shows the managers of a namespace from outside, once or repeatedly, and removes the objects that
 * dead processes left. A look has two steps: GatherList or GatherStat fills a plain view (lookups
 * by name, queue snapshot, then the publication of a manager that is alive), and a Print function
 * turns that view into JSON or text. Watch repeats both steps and hands the printers rates from
 * one RateKeeper that lives across the turns; list and stat pass null, which leaves the rates out.
 * Failure messages go to stderr, so stdout carries the report alone.
 */
#include "inspect_commands.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "exit_codes.h"
#include "json_writer.h"
#include "manager/stats_publisher.h"
#include "platform/object_directory.h"
#include "queue/queue_names.h"
#include "queue_snapshot.h"
#include "stats_publication.h"

namespace sessionlink::cli {

using platform::ObjectDirectory;
using platform::ObjectKind;
using platform::Status;

namespace {

std::string ActiveMutexName(const std::string& manager) {
    return manager + "_ACTIVE_MUTEX";
}

std::string QueueSectionName(const std::string& manager) {
    return RecvQueueBaseName(manager) + kQueueSectionSuffix;
}

// The manager an object of a manager belongs to (its active mutex or one
// of its receive queue's three objects); false for other objects.
bool ManagerOf(const ObjectDirectory::Entry& e, std::string& manager) {
    const std::string queue = kRecvQueueSuffix;
    // Kind and suffix must both match, so a section whose name ends in "_ACTIVE_MUTEX" is not
    // taken for a manager's mutex. The statistics section counts as well as the queue's objects.
    const std::pair<ObjectKind, std::string> suffixes[] = {
        {ObjectKind::kMutex, "_ACTIVE_MUTEX"},
        {ObjectKind::kSection, queue + kQueueSectionSuffix},
        {ObjectKind::kMutex, queue + kQueueMutexSuffix},
        {ObjectKind::kSemaphore, queue + kQueueSemaphoreSuffix},
        {ObjectKind::kSection, kStatsSectionSuffix},
    };
    for (const auto& [kind, suffix] : suffixes) {
        // The name must be longer than the suffix, so a bare "_ACTIVE_MUTEX" yields no manager
        // with an empty name. A mutex "demo_ACTIVE_MUTEX" yields "demo".
        if (e.kind == kind && e.name.size() > suffix.size() &&
            e.name.compare(e.name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            manager = e.name.substr(0, e.name.size() - suffix.size());
            return true;
        }
    }
    return false;
}

// What list and stat know of one manager name, each object looked up by
// its name: a listing may miss an object that stays throughout (see
// ObjectDirectory::List), a lookup by name does not.
struct ManagerRow {
    bool active = false;     // its active mutex is held: it runs
    bool unknown = false;    // its active mutex could not be looked up
    bool queueHeld = false;  // its receive queue section is held by someone
    bool queueSeen = false;  // a file of its queue section exists, live or dead
    bool mutexSeen = false;  // an active mutex exists, live or dead
    // Set only when the snapshot was taken and is consistent; otherwise the printers show null or
    // "-" instead of its figures.
    bool snapshotOk = false;
    QueueSnapshot snapshot;
    // What the manager publishes of itself (alive managers only).
    StatsPublication::Result published = StatsPublication::Result::kNone;
    StatsPublication publication;
    std::string unreadable;  // why, when it is
};

// Looks the manager's active mutex and queue section up by name, adding
// to `entries` those the listing missed.
ManagerRow LookUpManager(const std::string& name, std::vector<ObjectDirectory::Entry>* entries) {
    ManagerRow row;
    // Reports existence through `seen` and returns the status with the held flag, which is false
    // for an object that was not found. The scan of `entries` by name and kind keeps an object the
    // listing already had from appearing twice. `entries` may be null, as it is for stat, which
    // prints no object table.
    auto find = [&](const std::string& object, ObjectKind kind, bool& seen) {
        ObjectDirectory::Entry e;
        const Status s = ObjectDirectory::Find(object.c_str(), kind, e);
        seen = s == Status::kOk;
        if (seen && entries != nullptr &&
            std::none_of(entries->begin(), entries->end(),
                         [&](const auto& x) { return x.name == e.name && x.kind == e.kind; })) {
            entries->push_back(e);
        }
        return std::pair{s, seen && e.held};
    };
    const auto [activeStatus, active] =
        find(ActiveMutexName(name), ObjectKind::kMutex, row.mutexSeen);
    row.active = active;
    // Not found is a definite answer (no such mutex), while any other failure leaves open whether
    // the manager runs. Keeping the two apart stops a refused lookup from being shown as "dead".
    row.unknown = activeStatus != Status::kOk && activeStatus != Status::kNotFound;
    row.queueHeld = find(QueueSectionName(name), ObjectKind::kSection, row.queueSeen).second;
    return row;
}

// The order of the tests decides. A running manager is "alive" whatever its queue looks like, and
// a failed mutex lookup is admitted before the queue is used as evidence. With the mutex free and
// the queue section still held, the answer is "stopped"; with neither held it is "dead".
const char* StateOf(const ManagerRow& row) {
    if (row.active) return "alive";
    if (row.unknown) return "unknown";    // its mutex could not be looked up
    if (row.queueHeld) return "stopped";  // senders still hold its queue
    return "dead";
}

const char* CauseOf(Status s) {
    switch (s) {
        case Status::kAccessDenied:
            return "the namespace is not private to this user";
        case Status::kNamespaceInvalid:
            return "the namespace directory's path names no usable directory (not absolute, or "
                   "its parent is missing)";
        default:
            return "cannot read the named objects";
    }
}

// Returns the exit status so that a caller can report and leave in one statement.
int ReportStatus(const char* what, Status s) {
    std::fprintf(stderr, "sessionlink %s: %s (%s)\n", what, CauseOf(s), platform::ToString(s));
    return kExitFailed;
}

// Writes a whole object as a value: the caller must have written its key just before.
void SummaryJson(JsonWriter& j, const RecordSummary& r) {
    j.BeginObject();
    j.Key("dest_manager").String(r.destManager);
    j.Key("src_manager").String(r.srcManager);
    j.Key("session").String(r.sessionName);
    j.Key("kind").Number(static_cast<int64_t>(r.kind));
    j.Key("type").Number(static_cast<int64_t>(r.msgType));
    j.Key("length").Number(static_cast<int64_t>(r.bodyLength));
    j.EndObject();
}

}  // namespace

namespace {

// Rates per second of each growing counter of each manager, from the last
// two publications that differ (the manager publishes at most every 100 ms,
// and only about once a second while idle: rates between two looks at the
// same publication would be zero).
class RateKeeper {
  public:
    struct Rates {
        bool known = false;
        double perSecond[StatsPublication::kGrowing] = {};
    };
    // Compares the publication with the one stored for this manager and returns the rates now in
    // force. Time is the publisher's own clockMs, not the moment of the look: a counter at 100
    // with clockMs 5000, then at 150 with clockMs 7000, gives 50 / 2.0 = 25 per second. The
    // reference points into the map, whose nodes stay in place when other managers are added, but
    // the next Update for the same name changes what it refers to.
    const Rates& Update(const std::string& manager, const StatsPublication& p) {
        State& st = states[manager];
        // The loop and the copy below read kGrowing counters, so a shorter publication must not
        // reach them; the stored state stays as it was.
        if (p.counters.size() < StatsPublication::kGrowing) return st.rates;
        // A strictly later clock also keeps `seconds` above zero for the division below.
        if (st.seen && p.pid == st.pid && p.clockMs > st.clockMs) {
            const double seconds = static_cast<double>(p.clockMs - st.clockMs) / 1000.0;
            st.rates.known = true;
            for (size_t i = 0; i < StatsPublication::kGrowing; ++i) {
                const uint64_t now = p.counters[i], then = st.last[i];
                // The counters are unsigned: one that fell from 10 to 4 would give a huge
                // difference, so it is shown as 0.
                st.rates.perSecond[i] = now >= then ? static_cast<double>(now - then) / seconds : 0;
            }
        } else if (st.seen && p.clockMs == st.clockMs && p.pid == st.pid) {
            return st.rates;  // the same publication: the rates it gave stand
        } else {
            // Also reached when the clock goes backwards under the same pid. The old rates are
            // dropped, and the values stored below become the base for the next look.
            st.rates = Rates{};  // a first look, or another process under the name
        }
        st.seen = true;
        st.pid = p.pid;
        st.clockMs = p.clockMs;
        std::copy(p.counters.begin(), p.counters.begin() + StatsPublication::kGrowing, st.last);
        return st.rates;
    }

  private:
    struct State {
        bool seen = false;
        uint32_t pid = 0;
        uint64_t clockMs = 0;
        uint64_t last[StatsPublication::kGrowing] = {};
        Rates rates;
    };
    // Keyed by manager name and never pruned, so a manager that disappears and returns with the
    // same pid and a later clock is measured from its last stored look.
    std::map<std::string, State> states;
};

// Both constants also index Rates::perSecond, so they must stay below kGrowing and keep to the
// order of StatsPublication::CounterNames().
constexpr size_t kWritten = 2;       // index of written in the counters
constexpr size_t kRecordsRead = 11;  // of recordsRead

// The JSON numbers here are passed as int64_t, while published values may use all 64 bits. Larger
// ones stop at INT64_MAX, since a plain cast would turn UINT64_MAX into -1.
int64_t Signed(uint64_t v) {
    return v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v);
}

// Uses the system clock because the result is set against unixMs, a time since the epoch written
// by another process; a steady clock has no meaning shared in that way.
uint64_t NowUnixMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

std::string UtcTime(uint64_t unixMs) {
    const std::time_t t = static_cast<std::time_t>(unixMs / 1000);
    // gmtime returns a pointer to storage shared by the whole process, and null for a time it
    // cannot represent. The time may come from a publication, so null must be handled, and it
    // becomes "?".
    const std::tm* tm = std::gmtime(&t);  // the command has one thread
    if (tm == nullptr) return "?";
    // Room enough for any input: the largest uint64_t of milliseconds falls in a year of nine
    // digits, which makes 28 characters and the terminator.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", tm);
    return text;
}

// To be called for active managers only. The other rows keep the initial kNone, which the printers
// read together with `active` to tell "not running" from "does not publish".
void ReadPublication(const std::string& name, ManagerRow& row) {
    row.published = StatsPublication::Read(name, row.publication, row.unreadable);
}

const char* PublishedWord(StatsPublication::Result r) {
    switch (r) {
        case StatsPublication::Result::kOk:
            return "ok";
        case StatsPublication::Result::kNone:
            return "none";
        case StatsPublication::Result::kNotYet:
            return "not_yet";
        case StatsPublication::Result::kUnreadable:
            return "unreadable";
    }
    // Reached only by a value outside the enumeration. As the switch has no default, a compiler
    // can warn when a new result has no word here.
    return "?";
}

// A published name for the terminal: whoever wrote the publication may have
// put control bytes in it.
std::string Printable(const std::string& name) {
    std::string text = name;
    for (char& c : text) {
        // The cast matters where char is signed: bytes from 0x80 up would be negative, pass the
        // test below 0x20 and ruin UTF-8 names. Each control byte becomes one '?', so the length
        // is unchanged and an escape sequence such as ESC [2J prints as "?[2J".
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    return text;
}

// The sessions as one line: "a,b,+3".
std::string SessionsText(const StatsPublication& p) {
    // `sessions` holds the names that were listed, and sessionCount may be larger. Two names, a
    // and b, with a count of 5 give "a,b,+3"; a count of 3 with no names gives "+3".
    std::string text;
    for (size_t i = 0; i < p.sessions.size(); ++i) {
        if (i > 0) text += ",";
        text += Printable(p.sessions[i]);
        // sessionCut runs parallel to `sessions`; the dots mark a name that was published
        // shortened.
        if (p.sessionCut[i]) text += "...";
    }
    // The comparison also guards the unsigned subtraction, which would wrap if the count were
    // below the number of names.
    if (p.sessionCount > p.sessions.size())
        text += (text.empty() ? "+" : ",+") + std::to_string(p.sessionCount - p.sessions.size());
    return text.empty() ? "(none)" : text;
}

// Adds keys to an object the caller has already opened and will close. Without a readable
// publication only pid and sessions are written, both null, and the later keys are absent. For the
// rates, a null pointer means they were not asked for and the key is left out, while `known` being
// false gives an explicit null.
void PublicationJson(JsonWriter& j, const ManagerRow& row, const RateKeeper::Rates* rates) {
    j.Key("publication").String(PublishedWord(row.published));
    if (row.published == StatsPublication::Result::kUnreadable)
        j.Key("publication_error").String(row.unreadable);
    if (row.published != StatsPublication::Result::kOk) {
        j.Key("pid").Null();
        j.Key("sessions").Null();
        return;
    }
    const StatsPublication& p = row.publication;
    j.Key("pid").Number(static_cast<int64_t>(p.pid));
    j.Key("sessions").BeginArray();
    for (const std::string& s : p.sessions) j.String(s);
    j.EndArray();
    j.Key("session_count").Number(static_cast<int64_t>(p.sessionCount));
    j.Key("published_unix_ms").Number(Signed(p.unixMs));
    j.Key("started_unix_ms").Number(Signed(p.startedUnixMs));
    if (rates != nullptr) {
        j.Key("rates");
        if (!rates->known) {
            j.Null();
        } else {
            j.BeginObject();
            for (size_t i = 0; i < StatsPublication::kGrowing; ++i)
                j.Key(StatsPublication::CounterNames()[i]).Number(rates->perSecond[i]);
            j.EndObject();
        }
    }
}

struct ListView {
    std::map<std::string, ManagerRow> managers;
    std::vector<ObjectDirectory::Entry> entries;
};

Status GatherList(ListView& v) {
    if (Status s = ObjectDirectory::List(v.entries); s != Status::kOk) return s;
    // The listing only names the managers; each is then looked up by name.
    for (const ObjectDirectory::Entry& e : v.entries) {
        std::string manager;
        // emplace keeps a row that is already there, so the several objects of one manager make
        // one row.
        if (ManagerOf(e, manager)) v.managers.emplace(manager, ManagerRow{});
    }
    for (auto it = v.managers.begin(); it != v.managers.end();) {
        ManagerRow& row = it->second;
        // May append to v.entries, which is why the loop over the entries has to be finished
        // before this one starts: growth of the vector would invalidate its iterators.
        row = LookUpManager(it->first, &v.entries);
        // A row whose lookup failed is kept, so a manager that cannot be examined is still shown
        // as "unknown".
        if (!row.mutexSeen && !row.queueSeen && !row.unknown) {
            it = v.managers.erase(it);  // gone since the listing, or only its queue's other objects
            continue;
        }
        // The ring is read only while someone holds its section, so a dead queue shows no figures.
        // An inconsistent snapshot is treated like a failed one.
        if (row.queueHeld)
            row.snapshotOk = QueueSnapshot::Take(it->first, row.snapshot) == Status::kOk &&
                             row.snapshot.consistent;
        if (row.active) ReadPublication(it->first, row);
        ++it;
    }
    // Comes after the lookups, because the objects they add land at the end of the vector.
    std::sort(v.entries.begin(), v.entries.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    return Status::kOk;
}

// `rates` is null for a single look. In JSON form `all` has no effect: the objects array lists
// live and dead ones alike, each with its held flag. Update runs once per readable manager in
// either form, so a turn of watch counts as one look.
void PrintList(const ListView& v, bool json, bool all, RateKeeper* rates) {
    if (json) {
        JsonWriter j;
        j.BeginObject();
        j.Key("namespace").String(ObjectDirectory::Location());
        j.Key("managers").BeginArray();
        for (const auto& [name, row] : v.managers) {
            j.BeginObject();
            j.Key("name").String(name);
            j.Key("state").String(StateOf(row));
            j.Key("alive").Bool(row.active);
            if (row.snapshotOk) {
                j.Key("ring_size").Number(static_cast<int64_t>(row.snapshot.ringSize));
                j.Key("ring_used").Number(static_cast<int64_t>(row.snapshot.used));
                j.Key("records").Number(static_cast<int64_t>(row.snapshot.count));
            } else {
                j.Key("ring_size").Null();
                j.Key("ring_used").Null();
                j.Key("records").Null();
            }
            const RateKeeper::Rates* r = nullptr;
            if (rates != nullptr && row.published == StatsPublication::Result::kOk)
                r = &rates->Update(name, row.publication);
            PublicationJson(j, row, r);
            j.EndObject();
        }
        j.EndArray();
        j.Key("objects").BeginArray();
        for (const ObjectDirectory::Entry& e : v.entries) {
            j.BeginObject();
            j.Key("name").String(e.name);
            j.Key("kind").String(platform::ToString(e.kind));
            j.Key("held").Bool(e.held);
            if (e.kind == ObjectKind::kSection) j.Key("size").Number(static_cast<int64_t>(e.size));
            j.EndObject();
        }
        j.EndArray();
        j.EndObject();
        std::printf("%s\n", j.Text().c_str());
        return;
    }

    // 7 is the length of the heading "MANAGER", the least the column can be.
    size_t width = 7;
    for (const auto& [name, row] : v.managers) width = std::max(width, name.size());
    std::printf("%-*s  %-7s  %7s  %19s  %7s", static_cast<int>(width), "MANAGER", "STATE", "PID",
                "RING USED/SIZE", "RECORDS");
    if (rates != nullptr) std::printf("  %9s  %9s", "WRITTEN/S", "READ/S");
    std::printf("  SESSIONS\n");
    for (const auto& [name, row] : v.managers) {
        // The dash stays wherever a figure is missing. Two 32-bit numbers and the slash take at
        // most 21 characters, so the buffer is ample.
        char fill[48] = "-";
        char records[16] = "-";
        char pid[16] = "-";
        if (row.snapshotOk) {
            std::snprintf(fill, sizeof fill, "%u/%u", row.snapshot.used, row.snapshot.ringSize);
            std::snprintf(records, sizeof records, "%u", row.snapshot.count);
        }
        // The dash stays for a manager that is not running and for one that has published nothing
        // yet; only an active manager with no publication at all is called "(not published)".
        std::string sessions = "-";
        const bool ok = row.published == StatsPublication::Result::kOk;
        if (ok) {
            std::snprintf(pid, sizeof pid, "%u", row.publication.pid);
            sessions = SessionsText(row.publication);
        } else if (row.published == StatsPublication::Result::kUnreadable) {
            sessions = "(unreadable)";
        } else if (row.active && row.published == StatsPublication::Result::kNone) {
            sessions = "(not published)";
        }
        std::printf("%-*s  %-7s  %7s  %19s  %7s", static_cast<int>(width), name.c_str(),
                    StateOf(row), pid, fill, records);
        if (rates != nullptr) {
            char w[24] = "-", r[24] = "-";
            if (ok) {
                const RateKeeper::Rates& x = rates->Update(name, row.publication);
                if (x.known) {
                    std::snprintf(w, sizeof w, "%.1f", x.perSecond[kWritten]);
                    std::snprintf(r, sizeof r, "%.1f", x.perSecond[kRecordsRead]);
                }
            }
            std::printf("  %9s  %9s", w, r);
        }
        std::printf("  %s\n", sessions.c_str());
    }
    size_t dead = 0;
    for (const ObjectDirectory::Entry& e : v.entries) dead += e.held ? 0 : 1;
    // Without --all the table appears only when something is dead, and then leaves out the held
    // objects, so a healthy namespace prints just the managers.
    if (all || dead > 0) {
        std::printf("\n");
        for (const ObjectDirectory::Entry& e : v.entries) {
            if (!all && e.held) continue;
            std::printf("%-9s  %-4s  %s\n", platform::ToString(e.kind), e.held ? "held" : "dead",
                        e.name.c_str());
        }
        if (dead > 0)
            std::printf("%zu object(s) of dead processes; 'sessionlink gc' removes them\n", dead);
    }
}

struct StatView {
    std::string name;
    ManagerRow row;
    QueueSnapshot queue;
    // The ring of each destination listed in the publication, when it has one.
    std::map<std::string, QueueSnapshot> destRings;
};

// kExitOk, or the exit status with its message written.
int GatherStat(const std::string& name, StatView& v) {
    v.name = name;
    v.row = LookUpManager(name, nullptr);
    // Taking the snapshot decides whether stat succeeds, not the mutex lookup above: a manager
    // that has stopped can still be shown as long as its queue can be read.
    const Status st = QueueSnapshot::Take(name, v.queue);
    // An invalid name cannot belong to a manager, so it gets the same answer as a missing queue;
    // other failures mean the queue could not be read and give kExitFailed.
    if (st == Status::kNotFound || st == Status::kInvalidName) {
        std::fprintf(stderr, "sessionlink stat: no manager named '%s' has a receive queue\n",
                     name.c_str());
        return kExitNotAlive;
    }
    if (st != Status::kOk) {
        std::fprintf(stderr, "sessionlink stat: cannot read the queue of '%s' (%s)\n", name.c_str(),
                     platform::ToString(st));
        return kExitFailed;
    }
    if (v.row.active) ReadPublication(name, v.row);
    if (v.row.published == StatsPublication::Result::kOk) {
        for (const DestOutcomes& d : v.row.publication.dests) {
            QueueSnapshot ring;
            // A cut name is only the start of the real one and could match a different manager's
            // queue, so no ring is looked up for it. Rings that are missing or inconsistent stay
            // out of the map too, and the printers then show null or "-".
            if (!d.nameCut && QueueSnapshot::Take(d.name, ring) == Status::kOk && ring.consistent)
                v.destRings.emplace(d.name, ring);
        }
    }
    return kExitOk;
}

// Differs from StateOf because GatherStat has read the queue by now: what is neither alive nor
// unknown is "stopped", and "dead" is never given.
const char* StatState(const ManagerRow& row) {
    return row.active ? "alive" : row.unknown ? "unknown" : "stopped";
}

void PrintStatJson(const StatView& v, const RateKeeper::Rates* rates) {
    const QueueSnapshot& s = v.queue;
    JsonWriter j;
    j.BeginObject();
    j.Key("name").String(v.name);
    j.Key("state").String(StatState(v.row));
    j.Key("alive").Bool(v.row.active);
    j.Key("queue").String(QueueSectionName(v.name));
    j.Key("capacity").Number(static_cast<int64_t>(s.capacity));
    j.Key("ring_size").Number(static_cast<int64_t>(s.ringSize));
    j.Key("count").Number(static_cast<int64_t>(s.count));
    j.Key("read_pos").Number(static_cast<int64_t>(s.readPos));
    j.Key("write_pos").Number(static_cast<int64_t>(s.writePos));
    j.Key("data_end").Number(static_cast<int64_t>(s.dataEnd));
    j.Key("consistent").Bool(s.consistent);
    j.Key("used").Number(static_cast<int64_t>(s.used));
    // Without consistency nothing ensures that used is at most ringSize, and the difference is
    // unsigned: 4096 - 5000 would come out as 4294966392. Such a ring therefore reports 0 free,
    // and "consistent" tells the reader why.
    j.Key("free").Number(static_cast<int64_t>(s.consistent ? s.ringSize - s.used : 0));
    j.Key("largest_record").Number(static_cast<int64_t>(s.largestRecord));
    j.Key("oldest");
    if (s.oldest)
        SummaryJson(j, *s.oldest);
    else
        j.Null();
    j.Key("newest");
    if (s.newest)
        SummaryJson(j, *s.newest);
    else
        j.Null();
    PublicationJson(j, v.row, rates);
    if (v.row.published == StatsPublication::Result::kOk) {
        const StatsPublication& p = v.row.publication;
        j.Key("counters").BeginObject();
        // Names and values are paired by index alone, so CounterNames() has to cover each counter
        // the publication holds, in the same order.
        for (size_t i = 0; i < p.counters.size(); ++i)
            j.Key(StatsPublication::CounterNames()[i]).Number(Signed(p.counters[i]));
        j.EndObject();
        j.Key("destination_count").Number(static_cast<int64_t>(p.destCount));
        j.Key("destinations").BeginArray();
        for (const DestOutcomes& d : p.dests) {
            j.BeginObject();
            j.Key("name").String(d.name);
            j.Key("name_cut").Bool(d.nameCut);
            // The 8 is the number of outcomes kept in `of`; the two loops and the widths array in
            // PrintStatText repeat it, so they must change together.
            for (uint32_t o = 0; o < 8; ++o)
                j.Key(StatsPublication::OutcomeName(o)).Number(Signed(d.of[o]));
            j.Key("last_outcome").String(StatsPublication::OutcomeName(d.last));
            j.Key("last_outcome_age_ms").Number(Signed(d.lastAgeMs));
            auto ring = v.destRings.find(d.name);
            if (ring != v.destRings.end()) {
                j.Key("ring_size").Number(static_cast<int64_t>(ring->second.ringSize));
                j.Key("ring_used").Number(static_cast<int64_t>(ring->second.used));
                j.Key("records").Number(static_cast<int64_t>(ring->second.count));
            } else {
                j.Key("ring_size").Null();
                j.Key("ring_used").Null();
                j.Key("records").Null();
            }
            j.EndObject();
        }
        j.EndArray();
    }
    j.EndObject();
    std::printf("%s\n", j.Text().c_str());
}

// Prints what the queue snapshot gives for any state of the manager, then stops unless a
// publication was read, since counters and destinations come from nowhere else.
void PrintStatText(const StatView& v, const RateKeeper::Rates* rates) {
    const QueueSnapshot& s = v.queue;
    std::printf("manager        %s (%s)\n", v.name.c_str(), StatState(v.row));
    const ManagerRow& row = v.row;
    const StatsPublication& p = row.publication;
    switch (row.published) {
        case StatsPublication::Result::kOk: {
            const uint64_t now = NowUnixMs();
            // The two times come from the clocks of two processes' looks, and the system clock can
            // be set back in between; an age below zero is shown as 0 rather than as a wrapped
            // number.
            std::printf("process        pid %u, started %s, published %lld ms ago\n", p.pid,
                        UtcTime(p.startedUnixMs).c_str(),
                        static_cast<long long>(now >= p.unixMs ? now - p.unixMs : 0));
            std::printf("sessions       %u: %s\n", p.sessionCount, SessionsText(p).c_str());
            break;
        }
        case StatsPublication::Result::kNone:
            std::printf("published      nothing: %s\n",
                        row.active ? "a build of the library that does not publish its counters"
                                   : "not running");
            break;
        case StatsPublication::Result::kNotYet:
            std::printf("published      nothing yet\n");
            break;
        case StatsPublication::Result::kUnreadable:
            std::printf("published      unreadable: %s\n", row.unreadable.c_str());
            break;
    }
    std::printf("queue          %s\n", QueueSectionName(v.name).c_str());
    std::printf("ring           %u bytes, %u used, %u free, largest record now %u\n", s.ringSize,
                s.used, s.consistent ? s.ringSize - s.used : 0, s.largestRecord);
    std::printf("records        %u waiting\n", s.count);
    std::printf("positions      read %u, write %u, data end %u%s\n", s.readPos, s.writePos,
                s.dataEnd, s.consistent ? "" : " (inconsistent)");
    // Each pair holds a pointer to an optional: *r is the optional, empty when there is no such
    // record, and **r is the record. Pointing avoids copying the summaries.
    for (auto [label, r] : {std::pair{"oldest", &s.oldest}, std::pair{"newest", &s.newest}}) {
        if (!*r) continue;
        const RecordSummary& x = **r;
        std::printf("%-14s from %s to %s, session %s, type %d, %d bytes%s\n", label,
                    x.srcManager.c_str(), x.destManager.c_str(), x.sessionName.c_str(), x.msgType,
                    x.bodyLength, x.kind == 3 ? " (send-failure notice)" : "");
    }
    if (row.published != StatsPublication::Result::kOk) return;
    std::printf("counters\n");
    for (size_t i = 0; i < p.counters.size(); ++i) {
        std::printf("  %-22s %20llu", StatsPublication::CounterNames()[i],
                    static_cast<unsigned long long>(p.counters[i]));
        // Only the first kGrowing counters have a rate, and perSecond has no element beyond them.
        // Until two differing publications have been seen the column shows "-".
        if (rates != nullptr && i < StatsPublication::kGrowing) {
            if (rates->known)
                std::printf("  %12.1f/s", rates->perSecond[i]);
            else
                std::printf("  %12s/s", "-");
        }
        std::printf("\n");
    }
    std::printf("destinations   %u remembered%s\n", p.destCount,
                p.destCount > p.dests.size() ? ", the latest shown" : "");
    if (p.dests.empty()) return;
    size_t width = 11;
    // 11 is the length of the heading "DESTINATION". The 3 leaves space for the "..." of a cut
    // name and is added for uncut names as well.
    for (const DestOutcomes& d : p.dests) width = std::max(width, Printable(d.name).size() + 3);
    std::printf("  %-*s", static_cast<int>(width), "DESTINATION");
    int widths[8];
    for (uint32_t o = 0; o < 8; ++o) {
        // Header and rows share these widths, so the columns line up: at least 6, or the length of
        // the outcome's name when that is longer.
        widths[o] = std::max(6, static_cast<int>(std::strlen(StatsPublication::OutcomeName(o))));
        std::printf(" %*s", widths[o], StatsPublication::OutcomeName(o));
    }
    std::printf("  %-12s %8s  %15s  %7s\n", "LAST", "AGE MS", "RING USED/SIZE", "RECORDS");
    for (const DestOutcomes& d : p.dests) {
        std::printf("  %-*s", static_cast<int>(width),
                    (Printable(d.name) + (d.nameCut ? "..." : "")).c_str());
        for (uint32_t o = 0; o < 8; ++o)
            std::printf(" %*llu", widths[o], static_cast<unsigned long long>(d.of[o]));
        char fill[48] = "-", records[16] = "-";
        // Searched by the raw name, the key GatherStat stored; the Printable() form is for display
        // and may differ from it.
        auto ring = v.destRings.find(d.name);
        if (ring != v.destRings.end()) {
            std::snprintf(fill, sizeof fill, "%u/%u", ring->second.used, ring->second.ringSize);
            std::snprintf(records, sizeof records, "%u", ring->second.count);
        }
        std::printf("  %-12s %8llu  %15s  %7s\n", StatsPublication::OutcomeName(d.last),
                    static_cast<unsigned long long>(d.lastAgeMs), fill, records);
    }
}

}  // namespace

int RunList(CommandLine& args) {
    const bool json = args.Flag("json");
    const bool all = args.Flag("all");
    // Positionals() must run before HasError(), since it is what records an unknown option; the
    // flags are taken out above so that it does not meet them.
    if (!args.Positionals().empty() || args.HasError()) {
        std::fprintf(stderr, "sessionlink list: %s\n",
                     args.HasError() ? args.Error().c_str() : "takes no argument");
        return kExitUsage;
    }
    ListView v;
    if (Status s = GatherList(v); s != Status::kOk) return ReportStatus("list", s);
    // One look has nothing to compare with, so no RateKeeper is passed.
    PrintList(v, json, all, nullptr);
    return kExitOk;
}

int RunStat(CommandLine& args) {
    const bool json = args.Flag("json");
    const std::vector<std::string> pos = args.Positionals();
    if (pos.size() != 1 || args.HasError()) {
        std::fprintf(stderr, "sessionlink stat: %s\n",
                     args.HasError() ? args.Error().c_str() : "wants one manager NAME");
        return kExitUsage;
    }
    StatView v;
    // GatherStat has already written its message, so the status is passed on as it is.
    if (const int rc = GatherStat(pos[0], v); rc != kExitOk) return rc;
    if (json)
        PrintStatJson(v, nullptr);
    else
        PrintStatText(v, nullptr);
    return kExitOk;
}

int RunWatch(CommandLine& args) {
    const bool json = args.Flag("json");
    const bool all = args.Flag("all");
    int64_t interval = 1000;
    int64_t count = 0;  // 0: until interrupted
    // The result is not needed: when the option is absent the default of 1000 ms stays, and a bad
    // value shows in HasError(). The range runs from 50 ms to one hour.
    args.Integer("interval", 50, 3'600'000, interval);
    // Skipped after a failure so that the first error is the one reported. The minimum of 1 keeps
    // 0 free to mean that no count was given.
    if (!args.HasError()) args.Integer("count", 1, INT32_MAX, count);
    const std::vector<std::string> pos = args.Positionals();
    if (pos.size() > 1 || args.HasError()) {
        std::fprintf(stderr, "sessionlink watch: %s\n",
                     args.HasError() ? args.Error().c_str() : "wants at most one manager NAME");
        return kExitUsage;
    }
    // Declared outside the loop because a rate needs the publication seen on an earlier turn.
    RateKeeper rates;
    const auto period = std::chrono::milliseconds(interval);
    auto next = std::chrono::steady_clock::now();
    for (int64_t turn = 1; count == 0 || turn <= count; ++turn) {
        if (!json)
            std::printf("-- %s, every %lld ms\n", UtcTime(NowUnixMs()).c_str(),
                        static_cast<long long>(interval));
        if (pos.empty()) {
            ListView v;
            // Failing to list the namespace ends the watch on any turn, unlike a single manager
            // that goes away.
            if (Status s = GatherList(v); s != Status::kOk) return ReportStatus("watch", s);
            PrintList(v, json, all, &rates);
        } else {
            StatView v;
            const int rc = GatherStat(pos[0], v);
            // Gone after the first look: said, and watched on.
            if (rc != kExitOk && turn == 1) return rc;
            // GatherStat has written its message to stderr; this adds an entry on stdout, so a
            // reader of the JSON still gets one object per turn. A later turn shows the manager
            // again if it returns.
            if (rc != kExitOk) {
                if (json) {
                    JsonWriter j;
                    j.BeginObject();
                    j.Key("name").String(pos[0]);
                    j.Key("state").String("gone");
                    j.Key("alive").Bool(false);
                    j.EndObject();
                    std::printf("%s\n", j.Text().c_str());
                } else
                    std::printf("manager        %s (not running)\n", pos[0].c_str());
            } else {
                const RateKeeper::Rates* r = nullptr;
                if (v.row.published == StatsPublication::Result::kOk)
                    r = &rates.Update(v.name, v.row.publication);
                if (json)
                    PrintStatJson(v, r);
                else
                    PrintStatText(v, r);
            }
        }
        if (!json) std::printf("\n");
        // Output to a pipe or file is buffered in blocks, so without this a reader would get the
        // turns late and in bunches.
        std::fflush(stdout);
        // Leaves before the sleep, so the last turn does not delay the exit by a period.
        if (count != 0 && turn == count) break;
        // Each deadline follows from the previous one, not from the end of the work: with a period
        // of 1000 ms, a turn that takes 200 ms sleeps about 800. After a turn longer than the
        // period, sleep_until returns at once until the schedule is caught up. The steady clock
        // keeps this free of changes to the system time.
        next += period;
        std::this_thread::sleep_until(next);
    }
    return kExitOk;
}

int RunGc(CommandLine& args) {
    const bool json = args.Flag("json");
    const bool quiet = args.Flag("quiet");
    if (!args.Positionals().empty() || args.HasError()) {
        std::fprintf(stderr, "sessionlink gc: %s\n",
                     args.HasError() ? args.Error().c_str() : "takes no argument");
        return kExitUsage;
    }
    std::vector<ObjectDirectory::Entry> removed;
    // Having nothing to remove is a success too: `removed` stays empty and the count printed is 0.
    if (Status s = ObjectDirectory::ReclaimDead(removed); s != Status::kOk)
        return ReportStatus("gc", s);
    std::sort(removed.begin(), removed.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    // JSON is written even with --quiet, which silences the text form only.
    if (json) {
        JsonWriter j;
        j.BeginObject();
        j.Key("namespace").String(ObjectDirectory::Location());
        j.Key("removed").BeginArray();
        for (const auto& e : removed) {
            j.BeginObject();
            j.Key("name").String(e.name);
            j.Key("kind").String(platform::ToString(e.kind));
            j.EndObject();
        }
        j.EndArray();
        j.EndObject();
        std::printf("%s\n", j.Text().c_str());
        return kExitOk;
    }
    if (!quiet) {
        for (const auto& e : removed)
            std::printf("removed %-9s %s\n", platform::ToString(e.kind), e.name.c_str());
        std::printf("%zu object(s) of dead processes removed from %s\n", removed.size(),
                    ObjectDirectory::Location().c_str());
    }
    return kExitOk;
}

}  // namespace sessionlink::cli
