// Pieces the reliability programs share: their options, a receiving manager
// that checks every body it is handed, the sending loop, and the figures
// line that scripts/reliability.sh gathers into its table.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "reliability/tagged_body.h"

namespace sessionlink::reliability {

// The start of every program's main: when the program was started as a
// child role ("--role NAME ARGS..."), runs it and gives its exit code.
std::optional<int> RunAsRole(int argc, char** argv);
// Then, in the harness: output line by line (a killed run keeps what it
// printed), and every child tied to this process (see EndChildrenWithMe).
void StartHarness();

// --name=value options, each with a default; unknown names are an error.
class Options {
  public:
    Options(int argc, char** argv, const std::map<std::string, std::string>& defaults);
    uint32_t Number(const std::string& name) const;
    const std::string& Text(const std::string& name) const;
    bool ok = true;

  private:
    std::map<std::string, std::string> values;
};

// A manager started under a name, with one session ("storm") whose packets go
// through a BodyChecker. Create, dispatch and destroy on one thread (the
// owner thread).
class CheckingReceiver {
  public:
    // Tries to start under name until timeoutMs pass (a fresh manager each
    // time: one whose Start failed cannot start again). Started() says
    // whether it did.
    CheckingReceiver(const std::string& name, const std::string& prefix, uint32_t timeoutMs);
    ~CheckingReceiver();
    CheckingReceiver(const CheckingReceiver&) = delete;
    CheckingReceiver& operator=(const CheckingReceiver&) = delete;

    bool Started() const { return manager != nullptr; }
    // Runs what is pending, waiting up to waitMs when nothing is.
    void Dispatch(int waitMs);
    // Stops and joins the workers, on a watchdog: false when that did not
    // end within timeoutMs (the manager is then left alone, not destroyed
    // under a running thread).
    bool Stop(uint32_t timeoutMs);

    BodyChecker checker;
    uint64_t startMs = 0;  // how long Start took to succeed
    uint32_t startAttempts = 0;

  private:
    static void OnPacket(void* self, const void* packet);
    void* manager = nullptr;
    void* session = nullptr;
    bool stopped = false;
};

// Posts tagged packets of one stream to dest until quit is set or count
// packets are queued (0: no limit). A refused post (the outgoing list at
// its cap) is retried after a millisecond; every `burst` posts the thread
// sleeps a millisecond, so that a flood leaves the machine usable.
void PostStream(void* session, const std::string& dest, uint32_t stream, uint32_t count,
                uint32_t burst, const std::atomic<bool>& quit, std::atomic<uint64_t>& posted);

// A watchdog for the end of a child role: when Arm'ed and not Disarm'ed
// within timeoutMs, it prints what hung and ends the process with
// kRoleTimedOut, so that a hang is a failed run, never a stuck one.
class Watchdog {
  public:
    explicit Watchdog(const char* what, uint32_t timeoutMs);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

  private:
    struct State;
    std::shared_ptr<State> state;
};

// One line of figures: "FIGURES target=... test=... key=value ...", printed
// and flushed; scripts/reliability.sh makes its table from these lines.
void PrintFigures(const std::string& target, const std::string& test,
                  const std::vector<std::pair<std::string, std::string>>& figures);

// The run's seed: --seed, or one taken from the clock when that is 0, the
// same for every call; printed first so that a failure can be rerun.
uint32_t SeedFrom(const Options& o);

// Reports of ASan, UBSan, LSan or TSan in a process's output. (The native
// builds stop at the first report, so a reporting child also ends early.)
uint32_t SanitizerReports(const std::string& out);

}  // namespace sessionlink::reliability
