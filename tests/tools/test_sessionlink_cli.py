"""The sessionlink command against real managers in other processes."""
import datetime
import json
import os
import signal
import subprocess
import time

import pytest

from conftest import WAIT_S, Proc


def run(cli, env, *args, stdin=None):
    return subprocess.run([cli, *args], env=env, input=stdin, capture_output=True,
                          timeout=WAIT_S)


def run_json(cli, env, *args):
    r = run(cli, env, *args, "--json")
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def listen(cli, env, procs, name, session, *extra):
    p = Proc([cli, "listen", name, session, *extra], env)
    procs.append(p)
    p.wait_err("listening as")
    return p


def managers(cli, env):
    return {m["name"]: m for m in run_json(cli, env, "list")["managers"]}


def test_list_sees_a_started_manager_until_it_is_killed(cli, env, procs):
    assert managers(cli, env) == {}
    p = listen(cli, env, procs, "billing", "orders")
    seen = managers(cli, env)
    assert seen["billing"]["state"] == "alive"
    assert seen["billing"]["ring_size"] == 0x7FFF0
    assert seen["billing"]["ring_used"] == 0 and seen["billing"]["records"] == 0
    table = run(cli, env, "list").stdout.decode()
    assert "billing" in table and "alive" in table

    p.p.send_signal(signal.SIGKILL)
    p.finish()
    after = managers(cli, env)
    # Its files stay until someone reclaims them; list only reads, so it
    # shows them as dead, and leaves them there.
    assert after["billing"]["state"] == "dead" and not after["billing"]["alive"]
    dead = [o for o in run_json(cli, env, "list")["objects"] if not o["held"]]
    assert {o["name"] for o in dead} >= {"billing_ACTIVE_MUTEX",
                                         "billing_RECV_DATA_QUEUE_SPQ_SHAREMEMORY"}
    assert "dead" in run(cli, env, "list").stdout.decode()


def test_stat_reports_the_records_waiting_while_the_owner_is_stopped(cli, env, procs):
    n = 4
    p = listen(cli, env, procs, "slow", "inbox", "--count", str(n))
    empty = run_json(cli, env, "stat", "slow")
    assert (empty["count"], empty["read_pos"], empty["write_pos"]) == (0, 0, 0)
    assert empty["alive"] and empty["oldest"] is None

    # Stopped, the owner neither dispatches nor drains its ring.
    p.p.send_signal(signal.SIGSTOP)
    for i in range(n):
        r = run(cli, env, "send", "slow", "inbox", str(100 + i), f"record {i}")
        assert r.returncode == 0, r.stderr
    s = run_json(cli, env, "stat", "slow")
    assert s["count"] == n and s["consistent"]
    assert s["used"] == s["write_pos"] - s["read_pos"] > 0
    assert s["free"] == s["ring_size"] - s["used"]
    assert s["oldest"]["type"] == 100 and s["newest"]["type"] == 100 + n - 1
    assert s["newest"]["session"] == "inbox" and s["newest"]["dest_manager"] == "slow"
    assert s["newest"]["src_manager"].startswith("sessionlink-send-")
    assert s["newest"]["length"] == len("record 3")
    # Read-only: a second look sees the same header.
    assert run_json(cli, env, "stat", "slow") == s
    text = run(cli, env, "stat", "slow").stdout.decode()
    assert f"{n} waiting" in text

    p.p.send_signal(signal.SIGCONT)
    assert p.finish() == 0
    assert [l.split()[2] for l in p.out_lines] == [f"type={100 + i}" for i in range(n)]
    assert run(cli, env, "stat", "nobody-here").returncode == 3


def test_list_and_stat_do_not_wait_for_a_held_queue_lock(cli, env, procs):
    holder_program = os.environ.get("SESSIONLINK_LOCK_HOLDER")
    if not holder_program:
        pytest.skip("SESSIONLINK_LOCK_HOLDER names the program that holds a queue's lock")
    p = listen(cli, env, procs, "locked", "inbox", "--count", "2")
    p.p.send_signal(signal.SIGSTOP)
    for i in range(2):
        assert run(cli, env, "send", "locked", "inbox", "1", f"r{i}").returncode == 0
    # Held as a sender in the middle of a write holds it, until we let go:
    # a look that waited for it would run into run()'s time-out.
    holder = Proc([holder_program, "locked"], env, stdin=subprocess.PIPE)
    procs.append(holder)
    assert holder.wait_out_lines(1) == ["locked"]
    assert run_json(cli, env, "stat", "locked")["count"] == 2
    assert managers(cli, env)["locked"]["records"] == 2
    assert holder.p.poll() is None  # it held the lock throughout
    holder.p.stdin.close()
    assert holder.finish() == 0
    p.p.send_signal(signal.SIGCONT)
    assert p.finish() == 0 and len(p.out_lines) == 2


def test_send_and_listen_carry_text_and_a_60_KiB_file(cli, env, procs, tmp_path):
    p = listen(cli, env, procs, "sink", "files", "--count", "3", "--json")
    text = "hello, world\nsecond line \\ with a backslash"
    assert run(cli, env, "send", "sink", "files", "7", text).returncode == 0
    blob = os.urandom(60 * 1024)
    path = tmp_path / "blob.bin"
    path.write_bytes(blob)
    assert run(cli, env, "send", "sink", "files", "0x10", "@" + str(path)).returncode == 0
    assert run(cli, env, "send", "sink", "files", "-1", "-", stdin=b"from stdin").returncode == 0
    assert p.finish() == 0
    got = [json.loads(l) for l in p.out_lines]
    assert [g["type"] for g in got] == [7, 16, -1]
    assert bytes.fromhex(got[0]["hex"]).decode() == text
    assert bytes.fromhex(got[1]["hex"]) == blob and got[1]["length"] == len(blob)
    assert bytes.fromhex(got[2]["hex"]) == b"from stdin"
    assert all(g["session"] == "files" and g["dest_manager"] == "sink" for g in got)


def test_listen_json_gives_the_text_and_when_it_arrived(cli, env, procs):
    p = listen(cli, env, procs, "clock", "s", "--count", "3", "--json")
    before = datetime.datetime.now(datetime.timezone.utc)
    bodies = [b"caf\xc3\xa9 \"quoted\"\n", b"\x00\xff", b"\xc3("]  # text, binary, bad UTF-8
    for body in bodies:
        assert run(cli, env, "send", "clock", "s", "1", "-", stdin=body).returncode == 0
    assert p.finish() == 0
    after = datetime.datetime.now(datetime.timezone.utc)
    got = [json.loads(l) for l in p.out_lines]
    assert [g["text"] for g in got] == ["caf\u00e9 \"quoted\"\n", None, None]
    times = [datetime.datetime.fromisoformat(g["time"].replace("Z", "+00:00")) for g in got]
    assert all(g["time"].endswith("Z") for g in got)
    assert before - datetime.timedelta(seconds=1) <= times[0] <= times[1] <= times[2] <= after


def test_listen_prints_text_escaped_on_one_line(cli, env, procs):
    p = listen(cli, env, procs, "printer", "s", "--count", "2")
    assert run(cli, env, "send", "printer", "s", "3", "a\\b\nc").returncode == 0
    assert run(cli, env, "send", "printer", "s", "4", "-", stdin=b"\x00\xff").returncode == 0
    assert p.finish() == 0
    first, second = p.out_lines
    assert first.endswith("type=3 length=5 text: a\\\\b\\nc")
    assert second.endswith("type=4 length=2 hex: 00ff")


def test_send_says_whether_the_destination_is_alive(cli, env, procs):
    assert run(cli, env, "send", "absent", "s", "1", "x").returncode == 3
    p = listen(cli, env, procs, "present", "s")
    assert run(cli, env, "send", "present", "s", "1", "x").returncode == 0
    p.p.send_signal(signal.SIGKILL)
    p.finish()
    assert run(cli, env, "send", "present", "s", "1", "x").returncode == 3


def test_gc_removes_a_killed_managers_files_and_nothing_else(cli, env, procs, namespace):
    victim = listen(cli, env, procs, "victim", "s")
    keeper = listen(cli, env, procs, "keeper", "s", "--count", "1")
    # Each has made all its objects once it has published its counters.
    for name in ("victim", "keeper"):
        stat_until(cli, env, name, published)
    files_before = set(os.listdir(namespace))
    victim.p.send_signal(signal.SIGKILL)
    victim.finish()
    # list reads only: the dead objects are still there.
    assert set(os.listdir(namespace)) == files_before
    victims = {"victim_ACTIVE_MUTEX", "victim_RECV_DATA_QUEUE_SPQ_MUTEX",
               "victim_RECV_DATA_QUEUE_SPQ_SEMAPHORE", "victim_RECV_DATA_QUEUE_SPQ_SHAREMEMORY",
               "victim_MANAGER_STATS"}
    assert {o["name"] for o in run_json(cli, env, "list")["objects"] if not o["held"]} == victims

    report = run_json(cli, env, "gc")
    assert {o["name"] for o in report["removed"]} == victims
    left = set(os.listdir(namespace))
    assert left and all(f.startswith("keeper_") for f in left)
    assert left == {f for f in files_before if f.startswith("keeper_")}
    # The live manager is untouched and still receives.
    assert managers(cli, env) == {"keeper": managers(cli, env)["keeper"]}
    assert run(cli, env, "send", "keeper", "s", "1", "still here").returncode == 0
    assert keeper.finish() == 0
    assert "still here" in keeper.out_lines[0]
    # Nothing left to remove.
    assert run_json(cli, env, "gc")["removed"] == []


def test_ping_measures_round_trips_to_an_echo_peer(cli, env, procs):
    listen(cli, env, procs, "echo", "ping", "--echo")
    r = run_json(cli, env, "ping", "echo", "--count", "20", "--size", "256")
    assert (r["sent"], r["received"], r["lost"]) == (20, 20, 0)
    assert 0 < r["min_us"] <= r["median_us"] <= r["p99_us"] <= r["max_us"]
    text = run(cli, env, "ping", "echo", "--count", "3").stdout.decode()
    assert text.startswith("3/3 round trips to echo") and "median" in text
    assert run(cli, env, "ping", "nobody").returncode == 3


def test_ping_prints_the_round_trips_done_before_the_peer_went(cli, env, procs):
    # The peer echoes three packets and ends; the rounds before are figures.
    peer = listen(cli, env, procs, "brief", "ping", "--echo", "--count", "3")
    r = run(cli, env, "ping", "brief", "--count", "50", "--json")
    assert peer.finish() == 0
    assert r.returncode == 3 and b"brief is gone" in r.stderr
    figures = json.loads(r.stdout)
    assert figures["received"] >= 2 and figures["sent"] > figures["received"]
    assert 0 < figures["min_us"] <= figures["median_us"] <= figures["max_us"]
    peer = listen(cli, env, procs, "brief", "ping", "--echo", "--count", "3")
    r = run(cli, env, "ping", "brief", "--count", "50")
    assert peer.finish() == 0
    assert r.returncode == 3 and b"round trips to brief" in r.stdout and b"median" in r.stdout


def test_listen_refuses_a_name_in_use_and_says_why(cli, env, procs):
    listen(cli, env, procs, "taken", "s")
    r = run(cli, env, "listen", "taken", "s", "--timeout", "100")
    assert r.returncode == 1 and b"cannot start" in r.stderr
    assert b"name in use" in r.stderr and b"?" not in r.stderr


@pytest.mark.parametrize("command", ["list", "stat", "watch", "send", "listen", "ping", "gc"])
def test_every_command_has_help_and_checks_its_arguments(cli, env, command):
    for spelled in ("--help", "-h"):
        r = run(cli, env, command, spelled)
        assert r.returncode == 0 and r.stdout.startswith(b"usage: sessionlink " + command.encode())
        assert b"exit status" in r.stdout
    assert run(cli, env, command, "--no-such-option").returncode == 2


def test_overview_names_every_command_and_option(cli, env):
    r = run(cli, env, "--help")
    assert r.returncode == 0
    for word in (b"list", b"stat", b"watch", b"send", b"listen", b"ping", b"gc", b"--version",
                 b"-h"):
        assert word in r.stdout, word
    version = run(cli, env, "--version")
    assert version.returncode == 0 and version.stdout.startswith(b"sessionlink ")
    assert b"library" in version.stdout


def test_usage_errors(cli, env):
    assert run(cli, env).returncode == 2
    assert run(cli, env, "frobnicate").returncode == 2
    assert run(cli, env, "--help").returncode == 0
    assert run(cli, env, "send", "m", "s", "notanumber", "x").returncode == 2
    assert run(cli, env, "listen", "m", "s", "--count", "0").returncode == 2
    assert run(cli, env, "stat").returncode == 2
    assert run(cli, env, "send", "m", "s", "1", "@/no/such/file").returncode == 1


def test_send_exits_with_what_became_of_the_packet(cli, env, procs):
    p = listen(cli, env, procs, "frozen", "s")
    # Stopped, its receive worker reads nothing: a second record of 300 kB
    # finds no room behind the first.
    p.p.send_signal(signal.SIGSTOP)
    half = b"h" * 300000
    cases = [
        ("fits the ring", [], half, 0, ""),
        ("finds the ring full", [], half, 5, "its ring was full"),
        ("larger than any ring", [], b"x" * 600000, 5, "larger than"),
        ("waits for room in vain", ["--wait", "300"], half, 4, "no room"),
        ("waits, and it fits", ["--wait", "300"], b"small", 0, ""),
    ]
    for what, extra, body, status, reason in cases:
        r = run(cli, env, "send", "frozen", "s", "1", "-", *extra, stdin=body)
        assert r.returncode == status, (what, r.stderr)
        assert reason in r.stderr.decode(), (what, r.stderr)
    p.p.send_signal(signal.SIGCONT)
    p.p.send_signal(signal.SIGKILL)
    p.finish()
    r = run(cli, env, "send", "frozen", "s", "1", "x", "--wait", "300")
    assert r.returncode == 3, r.stderr


@pytest.mark.parametrize("where", ["relative", "parent missing"])
def test_a_namespace_path_that_names_no_directory_is_told_for_what_it_is(cli, env, tmp_path,
                                                                         where):
    path = "sessionlink-relative-ns" if where == "relative" else str(tmp_path / "no" / "ns")
    bad = dict(env, SESSIONLINK_NAMESPACE_DIR=path)
    started = run(cli, bad, "listen", "nowhere", "inbox")
    err = started.stderr.decode()
    assert started.returncode != 0, err
    assert "namespace directory" in err and "not absolute" in err, err
    assert "not private" not in err and "system error" not in err, err
    assert not os.path.exists(path)
    listed = run(cli, bad, "list")
    if where == "relative":
        # It only reads; but a relative path names no namespace to read.
        assert listed.returncode != 0
        assert "not absolute" in listed.stderr.decode(), listed.stderr
    else:
        # A directory that does not exist holds no object.
        assert listed.returncode == 0, listed.stderr
        assert "nowhere" not in listed.stdout.decode()


def stat_until(cli, env, name, done, timeout=WAIT_S):
    """stat NAME --json again and again until done(it) holds: a manager
    publishes its counters every 100 ms while it sends, about once a second
    while idle."""
    deadline = time.monotonic() + timeout
    while True:
        s = run_json(cli, env, "stat", name)
        if done(s):
            return s
        if time.monotonic() > deadline:
            raise AssertionError(f"stat {name} never came to hold: {s}")
        time.sleep(0.05)


def published(s):
    return s["publication"] == "ok"


def dest(s, prefix):
    found = [d for d in s.get("destinations", []) if d["name"].startswith(prefix)]
    return found[0] if len(found) == 1 else None


def test_stat_shows_a_live_managers_counters_pid_sessions_and_destinations(cli, env, procs):
    hub = listen(cli, env, procs, "hub", "ping", "--echo")
    # Its session, registered after its start, shows from its next
    # publication on (within about a second, while it is idle).
    first = stat_until(cli, env, "hub", lambda s: published(s) and s["sessions"])
    assert first["pid"] == hub.p.pid and first["sessions"] == ["ping"]
    assert first["session_count"] == 1
    assert first["counters"]["posted"] == 0 and first["destinations"] == []
    assert first["counters"]["ringCapacity"] == first["ring_size"]

    assert run_json(cli, env, "ping", "hub", "--count", "20")["received"] == 20
    s = stat_until(cli, env, "hub", lambda s: (dest(s, "sessionlink-ping") or {}).get(
        "written") == 20)
    pinger = dest(s, "sessionlink-ping")
    assert pinger["last_outcome"] == "written" and pinger["gone"] == 0
    assert s["counters"]["recordsRead"] == 20 and s["counters"]["handed"] == 20
    assert s["counters"]["written"] == 20 and s["destination_count"] == 1

    # A round trip whose sender is gone before the echo: the record waits in
    # the stopped hub's ring while its sender is killed; the echo then finds
    # no one, an outcome of its own for that destination.
    hub.p.send_signal(signal.SIGSTOP)
    late = Proc([cli, "ping", "hub", "--count", "1", "--timeout", "10000"], env)
    procs.append(late)
    waiting = stat_until(cli, env, "hub", lambda s: s["count"] == 1, timeout=10)
    gone_name = waiting["newest"]["src_manager"]
    late.kill()
    hub.p.send_signal(signal.SIGCONT)
    s = stat_until(cli, env, "hub", lambda s: any(
        d["name"] == gone_name and d["gone"] == 1 for d in s["destinations"]))
    gone = [d for d in s["destinations"] if d["name"] == gone_name][0]
    assert gone["last_outcome"] == "gone" and gone["written"] == 0
    assert s["counters"]["droppedDestGone"] == 1 and s["counters"]["recordsRead"] == 21
    assert s["destinations"][0]["name"] == gone_name  # the latest first
    # The pinger that went away has no ring left to show; the ring of a live
    # destination is read directly.
    assert gone["ring_size"] is None

    text = run(cli, env, "stat", "hub").stdout.decode()
    assert f"pid {hub.p.pid}" in text and "sessions       1: ping" in text
    assert "droppedDestGone" in text and gone_name in text and "DESTINATION" in text


def test_list_shows_each_managers_process_and_sessions(cli, env, procs):
    a = listen(cli, env, procs, "alpha", "orders")
    b = listen(cli, env, procs, "beta", "refunds")
    deadline = time.monotonic() + WAIT_S
    while not all(m["publication"] == "ok" and m["sessions"] for m in
                  managers(cli, env).values()):
        assert time.monotonic() < deadline, managers(cli, env)
        time.sleep(0.05)
    seen = managers(cli, env)
    assert (seen["alpha"]["pid"], seen["alpha"]["sessions"]) == (a.p.pid, ["orders"])
    assert (seen["beta"]["pid"], seen["beta"]["sessions"]) == (b.p.pid, ["refunds"])
    rows = {l.split()[0]: l.split() for l in run(cli, env, "list").stdout.decode().splitlines()}
    assert rows["MANAGER"][:3] == ["MANAGER", "STATE", "PID"]
    assert rows["alpha"][2] == str(a.p.pid) and rows["alpha"][-1] == "orders"
    b.p.send_signal(signal.SIGKILL)
    b.finish()
    after = managers(cli, env)
    assert after["beta"]["state"] == "dead" and after["beta"]["pid"] is None


SCRIBBLES = ["magic", "size", "version", "counters", "sessions", "session-name", "dests",
             "dest-outcome", "sequence", "garbage"]


@pytest.mark.parametrize("how", SCRIBBLES)
def test_a_scribbled_publication_is_reported_unreadable(cli, env, procs, how):
    scribbler = os.environ.get("SESSIONLINK_STATS_SCRIBBLER")
    if not scribbler:
        pytest.skip("SESSIONLINK_STATS_SCRIBBLER names the program that scribbles")
    p = listen(cli, env, procs, "victim", "inbox")
    stat_until(cli, env, "victim", published)
    # Stopped, the manager does not write its next publication over ours.
    p.p.send_signal(signal.SIGSTOP)
    r = subprocess.run([scribbler, "scribble", "victim", how], env=env, capture_output=True,
                       timeout=WAIT_S)
    assert r.returncode == 0 and r.stdout == b"scribbled\n", r.stderr
    s = run_json(cli, env, "stat", "victim")
    assert s["publication"] == "unreadable" and s["publication_error"], s
    assert s["pid"] is None and "counters" not in s
    assert s["alive"] and s["ring_size"] == 0x7FFF0  # the rest of stat stands
    text = run(cli, env, "stat", "victim")
    assert text.returncode == 0 and b"published      unreadable: " in text.stdout
    listed = run(cli, env, "list")
    assert listed.returncode == 0 and b"(unreadable)" in listed.stdout
    assert managers(cli, env)["victim"]["publication"] == "unreadable"
    watched = run(cli, env, "watch", "victim", "--count", "2", "--interval", "50", "--json")
    assert watched.returncode == 0 and watched.stdout.count(b'"publication":"unreadable"') == 2
    # Its next publication mends it.
    p.p.send_signal(signal.SIGCONT)
    assert stat_until(cli, env, "victim", published)["pid"] == p.p.pid


def test_published_names_reach_the_terminal_without_control_bytes(cli, env, procs):
    scribbler = os.environ.get("SESSIONLINK_STATS_SCRIBBLER")
    if not scribbler:
        pytest.skip("SESSIONLINK_STATS_SCRIBBLER names the program that scribbles")
    p = listen(cli, env, procs, "shown", "inbox")
    stat_until(cli, env, "shown", published)
    p.p.send_signal(signal.SIGSTOP)
    r = subprocess.run([scribbler, "scribble", "shown", "escape"], env=env, capture_output=True,
                       timeout=WAIT_S)
    assert r.returncode == 0, r.stderr
    assert run_json(cli, env, "stat", "shown")["sessions"] == ["\x1b[2Jx"]  # JSON escapes it
    for command in (["stat", "shown"], ["list"]):
        out = run(cli, env, *command).stdout
        assert b"?[2Jx" in out and b"\x1b" not in out, out
    p.p.send_signal(signal.SIGCONT)


def test_stat_and_list_say_when_a_manager_publishes_nothing(cli, env, procs):
    scribbler = os.environ.get("SESSIONLINK_STATS_SCRIBBLER")
    if not scribbler:
        pytest.skip("SESSIONLINK_STATS_SCRIBBLER names the program that plays an older manager")
    elder = Proc([scribbler, "old-manager", "elder"], env, stdin=subprocess.PIPE)
    procs.append(elder)
    assert elder.wait_out_lines(1) == ["running"]
    s = run_json(cli, env, "stat", "elder")
    assert s["alive"] and s["publication"] == "none" and s["pid"] is None
    text = run(cli, env, "stat", "elder").stdout.decode()
    assert "published      nothing: a build of the library that does not publish" in text
    row = [l for l in run(cli, env, "list").stdout.decode().splitlines() if l.startswith("elder")]
    assert row and "(not published)" in row[0] and row[0].split()[2] == "-"
    elder.p.stdin.close()
    assert elder.finish() == 0


def test_watch_refreshes_stat_and_list_with_rates(cli, env, procs):
    listen(cli, env, procs, "busy", "ping", "--echo")
    stat_until(cli, env, "busy", published)
    pinger = Proc([cli, "ping", "busy", "--count", "1000000", "--timeout", "5000"], env)
    procs.append(pinger)
    stat_until(cli, env, "busy", lambda s: s["counters"]["recordsRead"] > 0)
    r = run(cli, env, "watch", "busy", "--interval", "200", "--count", "6", "--json")
    assert r.returncode == 0, r.stderr
    looks = [json.loads(l) for l in r.stdout.decode().splitlines()]
    assert len(looks) == 6 and all(l["publication"] == "ok" for l in looks)
    assert looks[0]["rates"] is None  # nothing to compare the first look with
    # Each known rate is the counter's change over the publications' times.
    checked = 0
    for before, after in zip(looks, looks[1:]):
        dt = after["published_unix_ms"] - before["published_unix_ms"]
        if dt <= 0 or after["rates"] is None:
            continue
        for name in ("recordsRead", "written", "handed"):
            moved = after["counters"][name] - before["counters"][name]
            assert moved > 0, (name, before["counters"], after["counters"])
            assert abs(after["rates"][name] * dt / 1000 - moved) <= 2 + moved * 0.1, (
                name, after["rates"][name], moved, dt)
        assert after["rates"]["droppedDestGone"] == 0
        checked += 1
    assert checked >= 3, looks

    r = run(cli, env, "watch", "--interval", "200", "--count", "3")
    assert r.returncode == 0, r.stderr
    text = r.stdout.decode()
    assert text.count("\n-- ") + text.startswith("-- ") == 3 and "WRITTEN/S" in text
    last = [l for l in text.split("\n-- ")[-1].splitlines() if l.startswith("busy")][0]
    assert float(last.split()[6]) > 0  # READ/S of the last refresh
    pinger.kill()

    assert run(cli, env, "watch", "nobody", "--count", "1").returncode == 3
    assert run(cli, env, "watch", "--interval", "10").returncode == 2
    assert run(cli, env, "watch", "a", "b").returncode == 2
