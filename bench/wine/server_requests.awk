# server_requests.awk: reads wineserver's request trace (wineserver -d1, on
# its stderr) of one exchange_bench run and prints how many requests each
# side made in each phase, by request name:
#
#   PHASE <tab> WHO <tab> REQUEST <tab> COUNT
#
# PHASE is "roundtrip" from the hub's creation of its round-trip sender to
# that of its stream sender, then "stream" to the end of the trace; what comes
# before (Wine's start-up, the prefix's services, the hub's own start) is not
# counted. WHO is "hub" (the process that started the senders), "sender", or
# "other" (any other process of the prefix: services, the desktop).
#
# Each trace line starts with the id of the thread that made the request.
# A thread is tied to its process by the server's replies: init_first_thread
# names the pid of a process's first thread, and new_thread on the calling
# process itself (the pseudo-handle ffffffff) gives a new thread of the same
# process. Ids are reused once freed, so a request is charged to the process
# its thread belongs to when the request is made.

# The value after " KEY=" in s, up to the next comma, space or brace.
function field(s, key,    i, v) {
    i = index(s, " " key "=")
    if (i == 0) return ""
    v = substr(s, i + length(key) + 2)
    sub(/[, }].*/, "", v)
    return v
}

{
    colon = index($0, ": ")
    if (colon < 2) next
    tid = substr($0, 1, colon - 1)
    if (tid !~ /^[0-9a-f]+$/) next
    rest = substr($0, colon + 2)
    paren = index(rest, "(")
    if (paren < 2) next
    name = substr(rest, 1, paren - 1)
    # "*fd*", "*wakeup*", "*signal*", "*killed*": the server's own notes.
    if (name !~ /^[a-z_0-9]+$/) next

    if (substr(rest, paren, 5) == "() = ") {
        if (name == "init_first_thread") {
            pid_of[tid] = field(rest, "pid")
        } else if (name == "new_thread") {
            if (own_thread[tid]) pid_of[field(rest, "tid")] = pid_of[tid]
            own_thread[tid] = 0
        } else if (name == "new_process") {
            if (starting_sender[tid]) {
                role[field(rest, "pid")] = "sender"
                role[pid_of[tid]] = "hub"
            }
            starting_sender[tid] = 0
        }
        next
    }

    if (name == "new_thread") {
        own_thread[tid] = field(rest, "process") == "ffffffff"
    } else if (name == "new_process") {
        starting_sender[tid] = 0
        if (index(rest, " --sender sessionlink roundtrip ")) {
            phase = "roundtrip"
            starting_sender[tid] = 1
        } else if (index(rest, " --sender sessionlink stream ")) {
            phase = "stream"
            starting_sender[tid] = 1
        }
    }
    if (phase == "") next
    who = role[pid_of[tid]]
    if (who == "") who = "other"
    count[phase "\t" who "\t" name]++
}

END {
    for (k in count) print k "\t" count[k]
}
