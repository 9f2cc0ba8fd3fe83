#include "inspect_commands.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "exit_codes.h"
#include "json_writer.h"
#include "platform/object_directory.h"
#include "queue/queue_names.h"
#include "queue_snapshot.h"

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
    const std::pair<ObjectKind, std::string> suffixes[] = {
        {ObjectKind::kMutex, "_ACTIVE_MUTEX"},
        {ObjectKind::kSection, queue + kQueueSectionSuffix},
        {ObjectKind::kMutex, queue + kQueueMutexSuffix},
        {ObjectKind::kSemaphore, queue + kQueueSemaphoreSuffix},
    };
    for (const auto& [kind, suffix] : suffixes) {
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
    bool snapshotOk = false;
    QueueSnapshot snapshot;
};

// Looks the manager's active mutex and queue section up by name, adding
// to `entries` those the listing missed.
ManagerRow LookUpManager(const std::string& name, std::vector<ObjectDirectory::Entry>* entries) {
    ManagerRow row;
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
    row.unknown = activeStatus != Status::kOk && activeStatus != Status::kNotFound;
    row.queueHeld = find(QueueSectionName(name), ObjectKind::kSection, row.queueSeen).second;
    return row;
}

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

int ReportStatus(const char* what, Status s) {
    std::fprintf(stderr, "sessionlink %s: %s (%s)\n", what, CauseOf(s), platform::ToString(s));
    return kExitFailed;
}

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

int RunList(CommandLine& args) {
    const bool json = args.Flag("json");
    const bool all = args.Flag("all");
    if (!args.Positionals().empty() || args.HasError()) {
        std::fprintf(stderr, "sessionlink list: %s\n",
                     args.HasError() ? args.Error().c_str() : "takes no argument");
        return kExitUsage;
    }
    std::vector<ObjectDirectory::Entry> entries;
    if (Status s = ObjectDirectory::List(entries); s != Status::kOk) return ReportStatus("list", s);

    // The listing only names the managers; each is then looked up by name.
    std::map<std::string, ManagerRow> managers;
    for (const ObjectDirectory::Entry& e : entries) {
        std::string manager;
        if (ManagerOf(e, manager)) managers.emplace(manager, ManagerRow{});
    }
    for (auto it = managers.begin(); it != managers.end();) {
        ManagerRow& row = it->second;
        row = LookUpManager(it->first, &entries);
        if (!row.mutexSeen && !row.queueSeen && !row.unknown) {
            it = managers.erase(it);  // gone since the listing, or only its queue's other objects
            continue;
        }
        if (row.queueHeld)
            row.snapshotOk = QueueSnapshot::Take(it->first, row.snapshot) == Status::kOk &&
                             row.snapshot.consistent;
        ++it;
    }
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });

    if (json) {
        JsonWriter j;
        j.BeginObject();
        j.Key("namespace").String(ObjectDirectory::Location());
        j.Key("managers").BeginArray();
        for (const auto& [name, row] : managers) {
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
            j.EndObject();
        }
        j.EndArray();
        j.Key("objects").BeginArray();
        for (const ObjectDirectory::Entry& e : entries) {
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
        return kExitOk;
    }

    size_t width = 7;
    for (const auto& [name, row] : managers) width = std::max(width, name.size());
    std::printf("%-*s  %-7s  %19s  %7s\n", static_cast<int>(width), "MANAGER", "STATE",
                "RING USED/SIZE", "RECORDS");
    for (const auto& [name, row] : managers) {
        char fill[48] = "-";
        char records[16] = "-";
        if (row.snapshotOk) {
            std::snprintf(fill, sizeof fill, "%u/%u", row.snapshot.used, row.snapshot.ringSize);
            std::snprintf(records, sizeof records, "%u", row.snapshot.count);
        }
        std::printf("%-*s  %-7s  %19s  %7s\n", static_cast<int>(width), name.c_str(), StateOf(row),
                    fill, records);
    }
    size_t dead = 0;
    for (const ObjectDirectory::Entry& e : entries) dead += e.held ? 0 : 1;
    if (all || dead > 0) {
        std::printf("\n");
        for (const ObjectDirectory::Entry& e : entries) {
            if (!all && e.held) continue;
            std::printf("%-9s  %-4s  %s\n", platform::ToString(e.kind), e.held ? "held" : "dead",
                        e.name.c_str());
        }
        if (dead > 0)
            std::printf("%zu object(s) of dead processes; 'sessionlink gc' removes them\n", dead);
    }
    return kExitOk;
}

int RunStat(CommandLine& args) {
    const bool json = args.Flag("json");
    std::vector<std::string> pos = args.Positionals();
    if (args.HasError() || pos.size() != 1) {
        std::fprintf(stderr, "sessionlink stat: %s\n",
                     args.HasError() ? args.Error().c_str() : "wants one manager NAME");
        return kExitUsage;
    }
    const std::string& name = pos[0];
    const ManagerRow row = LookUpManager(name, nullptr);
    const bool active = row.active;

    QueueSnapshot s;
    const Status st = QueueSnapshot::Take(name, s);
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
    const char* state = active ? "alive" : row.unknown ? "unknown" : "stopped";
    if (json) {
        JsonWriter j;
        j.BeginObject();
        j.Key("name").String(name);
        j.Key("state").String(state);
        j.Key("alive").Bool(active);
        j.Key("queue").String(QueueSectionName(name));
        j.Key("capacity").Number(static_cast<int64_t>(s.capacity));
        j.Key("ring_size").Number(static_cast<int64_t>(s.ringSize));
        j.Key("count").Number(static_cast<int64_t>(s.count));
        j.Key("read_pos").Number(static_cast<int64_t>(s.readPos));
        j.Key("write_pos").Number(static_cast<int64_t>(s.writePos));
        j.Key("data_end").Number(static_cast<int64_t>(s.dataEnd));
        j.Key("consistent").Bool(s.consistent);
        j.Key("used").Number(static_cast<int64_t>(s.used));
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
        j.EndObject();
        std::printf("%s\n", j.Text().c_str());
        return kExitOk;
    }
    std::printf("manager        %s (%s)\n", name.c_str(), state);
    std::printf("queue          %s\n", QueueSectionName(name).c_str());
    std::printf("ring           %u bytes, %u used, %u free, largest record now %u\n", s.ringSize,
                s.used, s.consistent ? s.ringSize - s.used : 0, s.largestRecord);
    std::printf("records        %u waiting\n", s.count);
    std::printf("positions      read %u, write %u, data end %u%s\n", s.readPos, s.writePos,
                s.dataEnd, s.consistent ? "" : " (inconsistent)");
    for (auto [label, r] : {std::pair{"oldest", &s.oldest}, std::pair{"newest", &s.newest}}) {
        if (!*r) continue;
        const RecordSummary& x = **r;
        std::printf("%-14s from %s to %s, session %s, type %d, %d bytes%s\n", label,
                    x.srcManager.c_str(), x.destManager.c_str(), x.sessionName.c_str(), x.msgType,
                    x.bodyLength, x.kind == 3 ? " (send-failure notice)" : "");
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
    if (Status s = ObjectDirectory::ReclaimDead(removed); s != Status::kOk)
        return ReportStatus("gc", s);
    std::sort(removed.begin(), removed.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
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
