// sessionlink: see and poke the managers running on this machine.
// One program for every subcommand; each subcommand's --help says what it
// does, and sessionlink.1 is the manual.
#include <sessionlink/sessionlink.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "command_line.h"
#include "exit_codes.h"
#include "inspect_commands.h"
#include "messaging_commands.h"

namespace sessionlink::cli {
namespace {

// One row of the dispatch table: the word typed, the function that runs it, the line Overview
// shows for it and the text its --help prints. The function's result becomes the exit status of
// the process.
struct Command {
    const char* name;
    int (*run)(CommandLine&);
    const char* summary;
    const char* help;
};

// Help, dispatch and Overview all walk this table, so a new subcommand needs a row here and no
// other change in Main. The texts repeat defaults that are set in code, such as send's 5000 ms in
// RunSend and ping's 10 packets of 64 bytes in RunPing; change both together.
const Command kCommands[] = {
    {"list", RunList, "managers on this machine, their processes and receive rings",
     "usage: sessionlink list [--json] [--all]\n"
     "\n"
     "Lists the managers of this user on this machine: state (alive; stopped,\n"
     "when senders still hold its queue; dead, when only a dead process held\n"
     "it), process id, receive ring bytes used/size, records waiting and the\n"
     "sessions registered (the first 32; a manager of a build that does not\n"
     "publish them shows '(not published)'). Objects left by\n"
     "dead processes are listed after the table (natively; Windows removes\n"
     "them with their last handle). --all lists every named object.\n"
     "Reads only: takes no lock and holds nothing.\n"},
    {"stat", RunStat, "one manager's counters, destinations and receive queue",
     "usage: sessionlink stat NAME [--json]\n"
     "\n"
     "Shows manager NAME: its process id, start and sessions; its counters (those\n"
     "of SessionManagerGetStats); what became of its posts to each destination\n"
     "(the 32 heard of last) with that destination's ring fill; and its receive\n"
     "queue: read and write positions, data end, records waiting, bytes used\n"
     "and free, the longest record a sender could write now, and the names of\n"
     "the oldest and newest waiting record. A running manager publishes its\n"
     "counters every 100 ms while it sends, about once a second while idle;\n"
     "one of a build that does not publish them shows 'published nothing', and\n"
     "a publication that does not hold together 'published unreadable'.\n"
     "Reads copies from read-only mappings, never a lock.\n"
     "Exit 3 when NAME has no receive queue.\n"},
    {"watch", RunWatch, "list or stat again and again, with rates",
     "usage: sessionlink watch [NAME] [--interval MS] [--count N] [--json] [--all]\n"
     "\n"
     "Shows 'list' (or 'stat NAME') every MS milliseconds (1000, at least 50),\n"
     "N times (until interrupted when not given), each after a line with the\n"
     "time. Beside the counters it shows their rates per second between the\n"
     "last two publications of each manager (list: records written to\n"
     "destinations and read from its ring). --json prints one object per\n"
     "refresh, each on a line of its own, with \"rates\" (null until known).\n"
     "Exit 3 when NAME has no receive queue at the first look; one that goes\n"
     "away later is shown as not running.\n"},
    {"send", RunSend, "post one packet",
     "usage: sessionlink send MANAGER SESSION TYPE (TEXT | @FILE | -) [--timeout MS]\n"
     "                        [--wait MS]\n"
     "\n"
     "Posts one packet of type TYPE (a 32-bit integer, 0x.. for hex) to session\n"
     "SESSION of manager MANAGER, with TEXT, the bytes of FILE, or standard\n"
     "input as its body, from a manager of its own, and waits (up to --timeout,\n"
     "5000 ms) for its outcome. A packet that finds the destination's ring full\n"
     "is dropped, as for any sender, unless --wait MS: then the post waits up to\n"
     "MS for room in the ring.\n"
     "Exit 0 when written into the destination's ring, 3 when MANAGER is not\n"
     "running (or went away), 4 when the wait ran out (no outcome in time, or\n"
     "no room within --wait), 5 when MANAGER dropped it (ring full, too large,\n"
     "queue kept locked), with the reason on standard error.\n"},
    {"listen", RunListen, "run a manager and print what arrives",
     "usage: sessionlink listen NAME SESSION [--count N] [--hex] [--json] [--echo]\n"
     "                          [--timeout MS]\n"
     "\n"
     "Starts manager NAME with session SESSION and prints one line per packet:\n"
     "  SOURCE SESSION type=T length=N text: BODY\n"
     "with BODY as text (backslash, newline and control bytes escaped as \\\\, \\n,\n"
     "\\xNN) or, for --hex or a body that is not text, as hex. --json prints one\n"
     "JSON object per line instead (src_manager, dest_manager, session, type,\n"
     "length, hex). --echo sends every packet back to its sender (same session\n"
     "and type): a peer for 'sessionlink ping'. Ends after N packets, after MS\n"
     "milliseconds (exit 4), or on SIGINT/SIGTERM. 'listening as ...' on\n"
     "standard error says it is ready.\n"},
    {"ping", RunPing, "round trips to a listen --echo peer",
     "usage: sessionlink ping NAME [--count N] [--size BYTES] [--session S]\n"
     "                        [--timeout MS] [--json]\n"
     "\n"
     "Sends N (10) packets of BYTES (64) one at a time to session S (ping) of\n"
     "manager NAME and waits up to MS (1000) for each to come back, then prints\n"
     "min, median, p99 and max round-trip times. The peer is 'sessionlink\n"
     "listen NAME ping --echo' or any program that sends packets back.\n"
     "Exit 3 when NAME is not running, 4 when any round trip was lost.\n"},
    {"gc", RunGc, "remove objects of dead processes",
     "usage: sessionlink gc [--json] [--quiet]\n"
     "\n"
     "Removes now the named objects whose holders have all died (what the next\n"
     "process of this user would do on its first use of the library), and\n"
     "lists what it removed. Objects held by a live process are never touched.\n"
     "On Windows there is never anything to remove.\n"},
};

// Printed after the overview and after a command's help. Status 5, for a dropped packet, is
// explained in send's own help.
const char kExitCodes[] =
    "exit status: 0 done, 1 the library or system refused, 2 usage, 3 manager\n"
    "not running, 4 timed out\n";

// The caller picks the stream: stdout when help was asked for, stderr when it accompanies a usage
// error, so that a script reading stdout does not take it for a result.
void Overview(FILE* out) {
    std::fprintf(
        out,
        "usage: sessionlink COMMAND [ARGS]\n"
        "       sessionlink COMMAND -h | --help   what COMMAND does, its options\n"
        "       sessionlink --version            this command's and the library's version\n"
        "\n");
    // Names are padded to 7 columns to line up the summaries; the longest, listen, has 6 letters.
    for (const Command& c : kCommands) std::fprintf(out, "  %-7s %s\n", c.name, c.summary);
    std::fprintf(out, "\n%s", kExitCodes);
}

// Settles help and version itself, and hands anything else to the matching row of kCommands. The
// order matters: the words tested first could not serve as subcommand names.
int Main(int argc, char** argv) {
    // Leaves out the program name, so that args[0] is the subcommand.
    std::vector<std::string> args(argv + 1, argv + argc);
    // A bare call counts as a usage error: the text is the same as for --help, but the stream and
    // the status differ.
    if (args.empty()) {
        Overview(stderr);
        return kExitUsage;
    }
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        // 'sessionlink help ping' prints the same text as 'sessionlink ping --help'. A name that
        // is not in the table falls through to the overview, still with status 0.
        if (args.size() > 1) {
            for (const Command& c : kCommands) {
                if (args[1] == c.name) {
                    std::printf("%s\n%s", c.help, kExitCodes);
                    return kExitOk;
                }
            }
        }
        Overview(stdout);
        return kExitOk;
    }
    // Tested before the table, so it needs no row and starts no manager.
    if (args[0] == "--version") {
        // The library's may differ from the command's: it is loaded at run time.
        std::printf("sessionlink %s (library %s)\n", SESSIONLINK_TOOL_VERSION,
                    SessionLinkGetVersion());
        return kExitOk;
    }
    for (const Command& c : kCommands) {
        // args[0] is a std::string, so this compares characters, not pointers.
        if (args[0] != c.name) continue;
        // The subcommand sees just what follows its name: from 'ping NAME --count 3' it gets NAME,
        // --count and 3.
        std::vector<std::string> rest(args.begin() + 1, args.end());
        CommandLine line(rest);
        // Asked before run, which would otherwise complain about missing arguments: 'send --help'
        // has none of the four that send wants.
        if (line.Flag("help") || line.Spelled("-h")) {
            std::printf("%s\n%s", c.help, kExitCodes);
            return kExitOk;
        }
        // From here on the subcommand parses and checks its own arguments, and its status is
        // passed on unchanged.
        return c.run(line);
    }
    // Reached when no row matched. The word is quoted back first, so that a typing mistake can be
    // seen above the long overview.
    std::fprintf(stderr, "sessionlink: unknown command '%s'\n\n", args[0].c_str());
    Overview(stderr);
    return kExitUsage;
}

}  // namespace
}  // namespace sessionlink::cli

// Main sits in an unnamed namespace beside the table; that namespace's members can be named
// through the enclosing one, as here.
int main(int argc, char** argv) {
    return sessionlink::cli::Main(argc, argv);
}
