/*
 * Parses by removal: each lookup erases what it matched from the shared `args` and moves `end`
 * back by as many places, so `end` stays on the "--" or, without one, on the size. Callers must
 * therefore ask for the options they know first and call Positionals() last, where a leftover dash
 * word counts as unknown. Failures are kept in `error`, so a false return alone does not tell
 * absent from malformed.
 */
#include "command_line.h"

#include <charconv>

namespace sessionlink::cli {

CommandLine::CommandLine(std::vector<std::string> givenArgs) : args(std::move(givenArgs)) {
    end = args.size();
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--") {
            end = i;
            break;
        }
    }
}

bool CommandLine::Flag(const char* name) {
    return Spelled(std::string("--") + name);
}

// Takes the first match only: a flag given twice leaves its second copy for Positionals() to
// report.
bool CommandLine::Spelled(const std::string& option) {
    for (size_t i = 0; i < end; ++i) {
        if (args[i] == option) {
            args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
            --end;
            return true;
        }
    }
    return false;
}

bool CommandLine::Value(const char* name, std::string& value) {
    const std::string option = std::string("--") + name;
    for (size_t i = 0; i < end; ++i) {
        if (args[i] == option) {
            // Bounded by `end`, not the size, so "--name --" does not swallow the separator as its
            // value.
            if (i + 1 >= end) {
                error = option + " needs a value";
                return false;
            }
            value = args[i + 1];
            args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
                       args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
            end -= 2;
            return true;
        }
        if (args[i].rfind(option + "=", 0) == 0) {
            value = args[i].substr(option.size() + 1);
            args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
            --end;
            return true;
        }
    }
    return false;
}

bool CommandLine::Integer(const char* name, int64_t min, int64_t max, int64_t& value) {
    std::string text;
    if (!Value(name, text)) return false;
    int64_t parsed = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    // The `ptr` test refuses trailing text: "12x" parses as 12 but stops before the x.
    if (ec != std::errc() || ptr != text.data() + text.size() || parsed < min || parsed > max) {
        error = std::string("--") + name + " wants a whole number from " + std::to_string(min) +
                " to " + std::to_string(max) + ", not '" + text + "'";
        return false;
    }
    value = parsed;
    return true;
}

std::vector<std::string> CommandLine::Positionals() {
    std::vector<std::string> out;
    for (size_t i = 0; i < args.size(); ++i) {
        if (i == end) continue;  // the "--" itself
        const std::string& a = args[i];
        // "-5" is a number (a packet type), not an option.
        const bool number = a.size() > 1 && a[1] >= '0' && a[1] <= '9';
        if (i < end && a.size() > 1 && a[0] == '-' && !number) {
            if (error.empty()) error = "unknown option " + a;
            continue;
        }
        out.push_back(a);
    }
    return out;
}

}  // namespace sessionlink::cli
