#pragma once

// Helpers for the cross-process messaging tests. They use the library's
// exported functions only, plus the kernel-object names and the shared layout
// of a receive queue that any other process on the machine can reach
// (support/raw_queue.h).
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sessionlink/sessionlink.h"
#include "support/event.h"
#include "support/message_pump.h"
#include "support/raw_queue.h"
#include "support/record_bytes.h"

namespace sessionlink::testing {

// Upper bound for anything that should happen soon. Generous: tests run in
// parallel under Wine or the sanitizers. Reaching it is a failure, never a
// measurement.
constexpr uint32_t kSoonMs = 15000;

// What a packet handler was given, copied before the library releases it.
struct Received {
    std::thread::id thread;
    int version = 0;
    std::string dest;
    std::string src;
    std::string session;
    int msgType = 0;
    std::vector<uint8_t> body;
    // The record's data pointer was null exactly when dataLen was 0.
    bool dataNullIffEmpty = true;
};

// What a send-failure handler was given.
struct Failure {
    std::thread::id thread;
    std::string name;
};

// What an undelivered-packet handler was given.
struct Undelivered {
    std::thread::id thread;
    std::string dest;
    std::string session;
    int msgType = 0;
    int reason = -1;
};

// A session registered in a Manager whose handlers record what they get.
// Handlers run on the manager's owner thread only, so no lock is needed as
// long as the owner thread is the one that reads.
class Endpoint {
  public:
    void* session = nullptr;
    std::string name;
    std::vector<Received> packets;
    std::vector<Failure> failures;
    std::vector<Undelivered> undelivered;  // once TellUndelivered was called
    // Sets the session's undelivered-packet handler, which records in
    // `undelivered`. Process-wide from then on, every dropped packet raises a
    // notice (see SessionSetUndeliveredHandler): opt-in for that reason.
    void TellUndelivered();
    // Called for every packet after it is recorded (or instead of recording
    // when keepPackets is false).
    std::function<void(const Received&)> onPacket;
    bool keepPackets = true;

    // Posts a packet to manager dest for session sessionName.
    bool Post(const std::string& dest, const std::string& sessionName, int msgType,
              const std::vector<uint8_t>& body = {});
};

// Counts calls of the handlers of sessions registered with a null userData;
// they must stay at 0.
extern std::atomic<int> silentRecvCalls;
extern std::atomic<int> silentFailCalls;

// A manager created on the calling thread (its owner thread), whose handlers
// the thread's PumpUntil runs. The destructor stops, joins and destroys it,
// then releases its sessions; it must run on the owner thread.
class Manager {
  public:
    Manager();
    ~Manager();
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    bool Start(const std::string& managerName);
    // Creates and registers a session under sessionName. Without userData its
    // handlers are set but must never be called.
    Endpoint& Open(const std::string& sessionName, bool withUserData = true);
    bool Stop();
    // Joins the workers; false when that took longer than timeoutMs, in which
    // case the manager is left alone (leaked) rather than destroyed under a
    // thread that still runs in it.
    bool WaitForEnd(uint32_t timeoutMs = kSoonMs);
    // The test destroyed the manager itself (from any thread); on the owner
    // thread, afterwards: the destructor then releases the sessions only.
    void Forget();

    void* handle = nullptr;
    std::string name;
    std::thread::id owner;

  private:
    std::deque<std::unique_ptr<Endpoint>> endpoints;
    bool started = false;
    bool ended = false;
    bool leaked = false;
};

// Starts a manager under name, retrying with a fresh manager each time (a
// manager whose Start failed cannot start again) until timeoutMs pass; pumps
// the calling thread's messages between attempts. Null on time-out.
std::unique_ptr<Manager> StartWithRetry(const std::string& name, uint32_t timeoutMs);

// Runs fn on a new thread and waits up to timeoutMs for it to return. On
// time-out the thread is left running and false is returned.
bool RunWithTimeout(std::function<void()> fn, uint32_t timeoutMs);

// Posts through an endpoint every few milliseconds from a thread of its own,
// so that the manager's send thread never idles for a second and runs no peer
// sweep while the ticker lives.
class Ticker {
  public:
    Ticker(Endpoint& from, const std::string& dest, const std::string& sessionName);
    ~Ticker();
    void Stop();

  private:
    std::atomic<bool> stop{false};
    std::thread thread;
};

// Another holder of a running manager's queue mutex, as a stalled or hostile
// process would be: a thread of this process that takes it and keeps it
// until the holder is released or destroyed (a poster's tries see it held
// as they would another process's hold). Held() is false when it could not
// be taken within kSoonMs.
class QueueMutexHolder {
  public:
    explicit QueueMutexHolder(const std::string& managerName);
    ~QueueMutexHolder();
    QueueMutexHolder(const QueueMutexHolder&) = delete;
    QueueMutexHolder& operator=(const QueueMutexHolder&) = delete;
    bool Held() const { return held; }
    void Release();

  private:
    Event taken, release;
    std::thread thread;
    bool held = false;
};

class ChildProcess;

// A destination in a process of its own (the counting_sink role): a manager
// under the given name with a session "in" that takes whatever comes, until
// the object goes, which ends the process (and lets it go on first, if it
// was frozen).
class Destination {
  public:
    explicit Destination(const std::string& name);
    ~Destination();
    Destination(const Destination&) = delete;
    Destination& operator=(const Destination&) = delete;
#ifndef _WIN32
    // Stopped: its receive worker reads nothing more (and may keep its
    // queue mutex, if it was draining when stopped). The signal is taken
    // some time after it is sent: waited for until the process is seen
    // stopped, so that nothing it reads afterwards is counted in its ring.
    void Freeze();
    // Every thread of it stopped ("pid (comm) T ..." in each task's stat).
    bool Stopped() const;
#endif

  private:
    Event stop;
    std::unique_ptr<ChildProcess> process;
};

// Packets whose size and every byte follow from their msgType, which carries
// a stream number and a sequence number: a receiver can tell a whole packet
// from a damaged one and see order and gaps per stream.
int Tag(uint32_t stream, uint32_t seq);
uint32_t StreamOf(int tag);
uint32_t SeqOf(int tag);
// How a stream's body sizes run: kMixed cycles through sizes from empty to
// tens of kilobytes; kSmall stays within 16-32 bytes; kLarge within 12-28
// KB. Never above kMaxBody.
enum class BodySizes { kMixed, kSmall, kLarge };
size_t SizeFor(uint32_t seq, BodySizes sizes = BodySizes::kMixed);
constexpr size_t kMaxBody = 40000;
std::vector<uint8_t> BodyFor(int tag, BodySizes sizes = BodySizes::kMixed);
bool BodyMatches(int tag, const uint8_t* data, size_t len, BodySizes sizes = BodySizes::kMixed);

// Checks tagged packets: each must be whole and, per stream, later than the
// one before (strictly the next one when gaps are not allowed).
class StreamChecker {
  public:
    explicit StreamChecker(bool gapsAllowed, BodySizes sizes = BodySizes::kMixed)
        : gapsAllowed(gapsAllowed), sizes(sizes) {}
    void Accept(const Received& r);
    size_t Accepted() const { return accepted; }
    uint32_t Next(uint32_t stream) const;  // 0 for a stream never seen
    const std::vector<std::string>& Errors() const { return errors; }

  private:
    void Error(const std::string& what);
    bool gapsAllowed;
    BodySizes sizes;
    size_t accepted = 0;
    std::map<uint32_t, uint32_t> next;
    std::vector<std::string> errors;
    size_t suppressed = 0;
};

}  // namespace sessionlink::testing
