"""sessionlink-gateway across real processes: two or three "hosts" on one
machine, each a namespace directory of its own (SESSIONLINK_NAMESPACE_DIR),
each with its gateway on 127.0.0.1. Every wait has a time-out and every
process a test starts is ended by its fixture, whatever the test does."""
import json
import os
import queue
import re
import signal
import socket
import subprocess
import threading
import time

import pytest

GATEWAY = os.environ["SESSIONLINK_GATEWAY"]
PEER = os.environ["SESSIONLINK_GATEWAY_PEER"]
# Liveness settings of the test gateways and the bound they give: the
# exporting gateway looks at its managers every heartbeat, the importing one
# stops the stand-in when the heartbeat says so (or after DEAD_MS of
# silence), and a sender then learns at its next post or, when idle, at the
# library's idle sweep (a second after its last post).
HEARTBEAT_MS = 100
DEAD_MS = 3000
# Generous: the machine may be loaded. The figures seen are printed.
SLACK_S = 20


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Proc:
    """A process whose output lines are read as they come."""

    def __init__(self, args, env, name):
        self.name = name
        self.lines = queue.Queue()
        self.seen = []
        self.p = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  text=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def expect(self, pattern, timeout):
        """The first new line matching pattern (a match object) within
        timeout seconds; fails the test otherwise."""
        end = time.monotonic() + timeout
        rx = re.compile(pattern)
        while True:
            left = end - time.monotonic()
            if left <= 0:
                break
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                break
            if line is None:
                self.lines.put(None)
                break
            self.seen.append(line)
            m = rx.search(line)
            if m:
                return m
        pytest.fail(f"{self.name}: no line matching {pattern!r} in {timeout} s; "
                    f"output:\n" + "\n".join(self.seen[-40:]))

    def drain(self):
        while True:
            try:
                line = self.lines.get_nowait()
            except queue.Empty:
                return self.seen
            if line is None:
                self.lines.put(None)
                return self.seen
            self.seen.append(line)

    def stop(self, sig=signal.SIGTERM, timeout=20):
        if self.p.poll() is None:
            self.p.send_signal(sig)
        try:
            return self.p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait(timeout=10)
            pytest.fail(f"{self.name} did not end within {timeout} s of {sig}")


class Host:
    """One "host": a namespace directory, a gateway configuration, and the
    processes started in it."""

    def __init__(self, world, name):
        self.world = world
        self.name = name
        self.ns = world.tmp / f"ns-{name}"
        self.ns.mkdir(mode=0o700)
        self.port = free_port()
        self.endpoint = f"tcp://127.0.0.1:{self.port}"
        self.control = f"ipc://{world.tmp}/{name}.ctl"
        self.conf = world.tmp / f"{name}.conf"
        self.gateway = None
        self.extra = ""

    def env(self):
        e = dict(os.environ)
        e["SESSIONLINK_NAMESPACE_DIR"] = str(self.ns)
        # A gateway under ASan must leave no leak and no error behind.
        e.setdefault("ASAN_OPTIONS", "detect_leaks=1")
        return e

    def configure(self, peers=(), exports=(), imports=(), extra=""):
        lines = [f"name = {self.name}", f"listen = {self.endpoint}",
                 f"control = {self.control}", f"heartbeat_ms = {HEARTBEAT_MS}",
                 f"dead_after_ms = {DEAD_MS}"]
        for peer in peers:
            key = f" key={peer.public}" if getattr(peer, "public", None) else ""
            lines.append(f"peer {peer.name} = {peer.endpoint}{key}")
        lines += [f"export {e}" for e in exports]
        lines += [f"import {i}" for i in imports]
        if extra:
            lines.append(extra)
        self.conf.write_text("\n".join(lines) + "\n")

    def start_gateway(self):
        self.gateway = self.world.spawn([GATEWAY, str(self.conf)], self, f"gateway {self.name}")
        self.gateway.expect(r"listening on", 30)
        return self.gateway

    def run(self, *args, name=None):
        return self.world.spawn([PEER, *args], self, name or f"{args[0]} {args[1]}@{self.name}")

    def status(self):
        out = subprocess.run([GATEWAY, "--status", str(self.conf), "--json"], env=self.env(),
                             capture_output=True, text=True, timeout=30)
        assert out.returncode == 0, out.stderr
        return json.loads(out.stdout)

    def wait_status(self, predicate, timeout, what):
        end = time.monotonic() + timeout
        last = None
        while time.monotonic() < end:
            last = self.status()
            if predicate(last):
                return last
            time.sleep(0.1)
        pytest.fail(f"{self.name}: {what} not seen in {timeout} s; last status {last}")


class World:
    def __init__(self, tmp):
        self.tmp = tmp
        self.procs = []

    def host(self, name):
        return Host(self, name)

    def spawn(self, args, host, name):
        p = Proc(args, host.env(), name)
        self.procs.append(p)
        return p

    def end_all(self):
        for p in reversed(self.procs):
            if p.p.poll() is None:
                p.p.kill()
            try:
                p.p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                pass


@pytest.fixture
def world(tmp_path):
    w = World(tmp_path)
    yield w
    w.end_all()


def pair(world, a_imports=("ledger = hostB:ledger sessions=rpc",), b_exports=("ledger",)):
    a, b = world.host("hostA"), world.host("hostB")
    a.configure(peers=[b], imports=a_imports)
    b.configure(peers=[a], exports=b_exports)
    return a, b


def wait_stand_in(host, name, running, timeout=SLACK_S):
    return host.wait_status(
        lambda s: any(i["name"] == name and i["running"] == running for i in s["imports"]),
        timeout, f"stand-in {name} running={running}")


def assert_clean_exit(gateway):
    code = gateway.stop()
    out = "\n".join(gateway.drain())
    assert "AddressSanitizer" not in out and "runtime error" not in out, out
    assert code == 0, out


# --- request and reply -----------------------------------------------------

def test_request_and_reply_cross_in_order_and_the_reply_names_the_stand_in(world):
    a, b = pair(world)
    ga, gb = a.start_gateway(), b.start_gateway()
    b.run("serve", "ledger", "rpc", "120").expect("ready", 30)
    wait_stand_in(a, "ledger", True)
    client = a.run("burst", "app", "rpc", "ledger", "2000", "120")
    m = client.expect(r"summary replies=(\d+) in_order=(\w+) src=(\S*)", 150)
    # Every answer came back, in the order posted, from a manager called
    # "ledger" here: the stand-in a handler can answer.
    assert m.groups() == ("2000", "yes", "ledger"), (a.status(), b.status(),
                                                     ga.drain()[-20:], gb.drain()[-20:])
    assert client.p.wait(timeout=30) == 0
    sa, sb = a.status(), b.status()
    peer_a = sa["peers"][0]
    assert peer_a["link"] == "up" and peer_a["forwarded_out"] == 2000
    assert peer_a["forwarded_in"] == 2000
    assert sa["imports"][0]["forwarded"] == 2000 and sa["imports"][0]["replies"] == 2000
    assert sb["peers"][0]["forwarded_in"] == 2000 and sb["reply_stand_ins"] == 1
    assert_clean_exit(ga)
    assert_clean_exit(gb)


def test_the_first_request_after_the_link_comes_up_is_answered(world):
    # With slow heartbeats the two gateways learn that the link is up one
    # heartbeat apart; a request sent the moment the stand-in starts must
    # not find the far side still thinking the way back is down.
    a, b = pair(world)
    slow = "heartbeat_ms = 2000\ndead_after_ms = 6000"
    for h in (a, b):
        h.conf.write_text(h.conf.read_text().replace(
            f"heartbeat_ms = {HEARTBEAT_MS}\ndead_after_ms = {DEAD_MS}", slow))
    b.run("serve", "ledger", "rpc", "120").expect("ready", 30)
    a.start_gateway(), b.start_gateway()
    wait_stand_in(a, "ledger", True)
    client = a.run("burst", "app", "rpc", "ledger", "1", "8")
    m = client.expect(r"summary replies=(\d+)", 30)
    assert m.group(1) == "1", (a.status(), b.status())


def test_nothing_crosses_that_is_not_named(world):
    # hostA imports "vault" from hostB, but hostB does not export it: the
    # stand-in never runs (deny by default), and a forged post to an
    # unexported name from hostA's side is dropped and counted on hostB.
    a, b = pair(world, a_imports=("vault = hostB:vault sessions=rpc",
                                  "ledger = hostB:ledger sessions=rpc"),
                b_exports=("ledger",))
    a.start_gateway(), b.start_gateway()
    b.run("serve", "vault", "rpc", "120").expect("ready", 30)
    b.run("serve", "ledger", "rpc", "120").expect("ready", 30)
    wait_stand_in(a, "ledger", True)
    s = a.status()
    vault = next(i for i in s["imports"] if i["name"] == "vault")
    assert not vault["running"] and vault["state"] == "remote manager not running"
    # A local manager on hostA posting to "vault" gets the library's notice.
    client = a.run("ticker", "app", "rpc", "vault", "100", "60")
    client.expect(r"notice \d+ vault", SLACK_S)
    assert b.status()["peers"][0]["forwarded_in"] == 0


# --- liveness --------------------------------------------------------------

def test_remote_manager_stop_and_return_reach_local_senders(world):
    a, b = pair(world)
    a.start_gateway(), b.start_gateway()
    server = b.run("serve", "ledger", "rpc", "300")
    server.expect("ready", 30)
    client = a.run("ticker", "app", "rpc", "ledger", "50", "240")
    client.expect("ready", 30)
    client.expect(r"reply \d+ \d+ ledger", SLACK_S)
    t0 = time.monotonic()
    server.stop(signal.SIGKILL)
    client.expect(r"notice \d+ ledger", SLACK_S)
    print(f"remote stop -> local notice: {time.monotonic() - t0:.2f} s "
          f"(bound {HEARTBEAT_MS} ms + a post interval; idle senders + 1 s sweep)")
    wait_stand_in(a, "ledger", False)
    b.run("serve", "ledger", "rpc", "300").expect("ready", 30)
    client.expect(r"reply \d+ \d+ ledger", SLACK_S)
    st = a.status()["imports"][0]
    assert st["starts"] == 2 and st["running"]


def test_gateway_killed_and_restarted_recovers_without_restarting_anything_else(world):
    a, b = pair(world)
    a.start_gateway()
    gb = b.start_gateway()
    b.run("serve", "ledger", "rpc", "300").expect("ready", 30)
    client = a.run("ticker", "app", "rpc", "ledger", "50", "240")
    client.expect(r"reply \d+ \d+ ledger", SLACK_S)
    t0 = time.monotonic()
    gb.stop(signal.SIGKILL)
    client.expect(r"notice \d+ ledger", SLACK_S)
    print(f"peer gateway killed -> local notice: {time.monotonic() - t0:.2f} s "
          f"(bound {DEAD_MS} + {HEARTBEAT_MS} ms + a post interval)")
    s = a.wait_status(lambda s: s["peers"][0]["link"] == "down", SLACK_S, "link down")
    assert s["peers"][0]["link_downs"] == 1
    b.start_gateway()
    client.expect(r"reply \d+ \d+ ledger", SLACK_S)
    a.wait_status(lambda s: s["peers"][0]["link"] == "up", SLACK_S, "link up again")


# --- the link --------------------------------------------------------------

def test_a_hung_peer_gateway_costs_counted_drops_then_the_stand_in_then_recovers(world):
    # hostB's gateway is stopped (SIGSTOP) while hostA floods it: hostA's
    # queue to it fills (send_hwm), the overflow is dropped and counted, the
    # silent link is declared lost and the stand-in stopped (the sender gets
    # notices); once hostB's gateway runs again, so does everything else.
    a, b = pair(world)
    a.conf.write_text(a.conf.read_text() + "send_hwm = 10\n")
    a.start_gateway()
    gb = b.start_gateway()
    b.run("serve", "ledger", "rpc", "300").expect("ready", 30)
    wait_stand_in(a, "ledger", True)
    gb.p.send_signal(signal.SIGSTOP)
    stopped_at = time.monotonic()
    try:
        flood = a.run("flood", "app", "rpc", "ledger", "20000", "32768", "60")
        flood.expect(r"flooded \d+", 90)
        s = a.wait_status(lambda s: s["peers"][0]["link"] == "down", SLACK_S, "link down")
        imp = s["imports"][0]
        assert imp["dropped"]["high_water"] > 0, s
        assert not imp["running"]
        # hostA's verdict is its own: hostB, starved before the stop, may
        # have heard hostA later than hostA heard it. Held until it has been
        # silent past dead_after_ms by its own clock too, hostB must find the
        # link lost as it wakes, whatever the load.
        time.sleep(max(0.0, stopped_at + DEAD_MS / 1000 + 1 - time.monotonic()))
    finally:
        gb.p.send_signal(signal.SIGCONT)
    wait_stand_in(a, "ledger", True)
    # What hostA had sent before it gave the link up waited in the
    # connection (ZeroMQ keeps a silent connection for twice dead_after_ms);
    # hostB, finding itself silent for too long, dropped it rather than
    # deliver it late to a manager whose senders were told it was gone.
    s = b.status()["peers"][0]
    print(f"frames from before the loss dropped on hostB as link-down: "
          f"{s['dropped']['link_down']}")
    assert s["forwarded_in"] == 0 and s["dropped"]["link_down"] > 0, s
    # New traffic crosses again (paced: send_hwm is 10 here).
    client = a.run("ticker", "app2", "rpc", "ledger", "50", "60")
    client.expect(r"reply \d+ \d+ ledger", SLACK_S)
    assert_clean_exit(gb)


@pytest.mark.parametrize("post_wait_ms, lossless", [(60000, True), (300, False)],
                         ids=["waits-for-room", "bounded-wait-drops-counted"])
def test_a_flood_to_a_slow_destination_waits_for_it_and_stalls_no_other(world, post_wait_ms,
                                                                        lossless):
    # hostB's "slow" takes nothing for a while; hostA floods it with posts
    # that wait for room. The far gateway holds what does not fit in slow's
    # ring (beyond what its library holds for its owner thread, 16 MiB) and asks hostA to hold back that one destination: nothing is lost
    # while a packet waits less than post_wait_ms, what waits longer is
    # dropped and counted, and "ledger" on the same link answers meanwhile.
    count = 1000
    a, b = pair(world, a_imports=("ledger = hostB:ledger sessions=rpc",
                                  "slow = hostB:slow sessions=rpc"),
                b_exports=("ledger", "slow"))
    b.conf.write_text(b.conf.read_text() + f"post_wait_ms = {post_wait_ms}\n")
    ga, gb = a.start_gateway(), b.start_gateway()
    gate = world.tmp / "open-the-gate"
    sink = b.run("slowsink", "slow", "rpc", str(count), str(gate), "150")
    sink.expect("ready", 30)
    b.run("serve", "ledger", "rpc", "150").expect("ready", 30)
    wait_stand_in(a, "slow", True)
    wait_stand_in(a, "ledger", True)
    flood = a.run("waitflood", "app", "rpc", "slow", str(count), "32768", "120")
    if lossless:
        b.wait_status(lambda s: "slow" in s["held"], SLACK_S, "slow held back")
    else:
        b.wait_status(lambda s: s["peers"][0]["dropped"]["dest_slow"] > 0, SLACK_S,
                      "packets that waited too long dropped")
    client = a.run("burst", "app2", "rpc", "ledger", "200", "60")
    assert client.expect(r"summary replies=(\d+) in_order=(\w+)", 90).groups() == ("200", "yes")
    gate.touch()
    m = flood.expect(r"waitflood posted=(\d+) failed=(\d+)", 150)
    assert m.groups() == (str(count), "0")
    got = int(sink.expect(r"slowsink got=(\d+) in_order=yes", 150).group(1))
    sa = a.status()
    sb = b.wait_status(lambda s: s["peers"][0]["forwarded_in"] +
                       s["peers"][0]["dropped"]["dest_slow"] >= count + 200, SLACK_S,
                       "every packet delivered or counted")
    dropped = sb["peers"][0]["dropped"]
    assert sa["imports"][1]["dropped"]["high_water"] == 0, sa
    if lossless:
        assert got == count and dropped["dest_slow"] == 0, (got, sb)
    else:
        assert 0 < got < count and got + dropped["dest_slow"] == count, (got, sb)
    assert_clean_exit(ga)
    assert_clean_exit(gb)


def test_garbage_frames_are_counted_and_nothing_crashes(world):
    a, b = pair(world)
    ga, gb = a.start_gateway(), b.start_gateway()
    b.run("serve", "ledger", "rpc", "120").expect("ready", 30)
    wait_stand_in(a, "ledger", True)
    g = b.run("garbage", a.endpoint, "30", name="garbage")
    g.expect(r"sent \d+", 30)
    s = a.wait_status(lambda s: sum(s["rejected"].values()) >= 200, SLACK_S,
                      "the garbage counted")
    for reason in ("bad-version", "bad-kind", "truncated", "field-too-long", "empty-name",
                   "unknown-peer", "extra-parts"):
        assert s["rejected"].get(reason, 0) >= 1, (reason, s["rejected"])
    # The real link is untouched.
    client = a.run("burst", "app", "rpc", "ledger", "50", "60")
    assert client.expect(r"summary replies=(\d+)", 90).group(1) == "50"
    assert_clean_exit(ga)
    assert_clean_exit(gb)


def keypair():
    out = subprocess.run([GATEWAY, "--keygen"], capture_output=True, text=True, timeout=30)
    assert out.returncode == 0
    keys = dict(line.split(" = ") for line in out.stdout.splitlines())
    return keys["curve_public"], keys["curve_secret"]


def test_curve_link_works_and_a_peer_with_a_wrong_key_is_refused(world):
    a, b = world.host("hostA"), world.host("hostB")
    a.public, a_secret = keypair()
    b.public, b_secret = keypair()
    a.configure(peers=[b], imports=["ledger = hostB:ledger sessions=rpc"],
                extra=f"curve_public = {a.public}\ncurve_secret = {a_secret}")
    b.configure(peers=[a], exports=["ledger"],
                extra=f"curve_public = {b.public}\ncurve_secret = {b_secret}")
    a.start_gateway(), b.start_gateway()
    b.run("serve", "ledger", "rpc", "120").expect("ready", 30)
    wait_stand_in(a, "ledger", True)
    client = a.run("burst", "app", "rpc", "ledger", "100", "60")
    assert client.expect(r"summary replies=(\d+)", 90).group(1) == "100"

    # An impostor: claims to be hostA, with a key hostB does not know.
    c = world.host("hostC")
    c.public, c_secret = keypair()
    c.name = "hostA"
    c.configure(peers=[b], imports=["ledger = hostB:ledger sessions=rpc"],
                extra=f"curve_public = {c.public}\ncurve_secret = {c_secret}")
    c.name = "hostC"
    c.start_gateway()
    b.wait_status(lambda s: s["rejected"].get("unknown-key", 0) >= 1, SLACK_S,
                  "the wrong key refused")
    time.sleep(1)
    assert not c.status()["imports"][0]["running"]


def test_listening_beyond_loopback_without_keys_is_refused(world):
    a = world.host("hostA")
    a.configure()
    a.conf.write_text(a.conf.read_text().replace("127.0.0.1", "0.0.0.0"))
    out = subprocess.run([GATEWAY, str(a.conf)], env=a.env(), capture_output=True, text=True,
                         timeout=30)
    assert out.returncode == 2
    assert "refusing to listen on tcp://0.0.0.0" in out.stderr and "CURVE" in out.stderr


# --- three hosts -----------------------------------------------------------

def test_three_hosts_in_a_line_forward_one_hop_only(world):
    # hostA - hostB - hostC. hostA and hostC both use hostB's ledger, and
    # each gets only its own answers. hostC also imports a name that on
    # hostB is a gateway's own stand-in (hostB exports it by mistake): what
    # hostC posts there is never carried on to hostA.
    a, b, c = world.host("hostA"), world.host("hostB"), world.host("hostC")
    a.configure(peers=[b], imports=["ledger = hostB:ledger sessions=rpc"])
    b.configure(peers=[a, c], exports=["ledger", "hostA:app"])
    c.configure(peers=[b], imports=["ledger = hostB:ledger sessions=rpc",
                                    "sneak = hostB:hostA:app sessions=rpc"])
    a.start_gateway(), b.start_gateway(), c.start_gateway()
    b.run("serve", "ledger", "rpc", "120").expect("ready", 30)
    wait_stand_in(a, "ledger", True)
    wait_stand_in(c, "ledger", True)
    ca = a.run("burst", "app", "rpc", "ledger", "300", "90")
    cc = c.run("burst", "app", "rpc", "ledger", "300", "90")
    assert ca.expect(r"summary replies=(\d+) in_order=(\w+)", 120).groups() == ("300", "yes")
    assert cc.expect(r"summary replies=(\d+) in_order=(\w+)", 120).groups() == ("300", "yes")
    # hostB's stand-in "hostA:app" now runs; hostC's "sneak" stands for it.
    wait_stand_in(c, "sneak", True)
    sneak = c.run("burst", "other", "rpc", "sneak", "20", "10", name="sneak")
    sneak.expect(r"summary replies=(\d+)", 60)
    sb = b.wait_status(lambda s: s["peers"][1]["forwarded_in"] >= 320, SLACK_S,
                       "hostC's 20 posts to the stand-in delivered on hostB")
    # hostB sent hostA its 300 answers and nothing more; the 20 were
    # dropped at the stand-in as a loop.
    assert sb["peers"][0]["name"] == "hostA" and sb["peers"][0]["forwarded_out"] == 300
    assert sb["peers"][0]["dropped"]["loop"] == 20


# --- the command line ------------------------------------------------------

def test_status_prints_text_and_says_when_no_gateway_answers(world):
    a, b = pair(world)
    a.start_gateway(), b.start_gateway()
    a.wait_status(lambda s: s["peers"][0]["link"] == "up", SLACK_S, "link up")
    out = subprocess.run([GATEWAY, "--status", str(a.conf)], capture_output=True, text=True,
                         timeout=30)
    assert out.returncode == 0
    assert re.search(r"peer hostB .* link up {2}last heartbeat \d+ ms ago", out.stdout), out.stdout
    assert "import ledger = hostB:ledger" in out.stdout
    lone = world.host("hostZ")
    lone.configure()
    out = subprocess.run([GATEWAY, "--status", str(lone.conf)], capture_output=True, text=True,
                         timeout=30)
    assert out.returncode == 1 and "no answer from gateway hostZ" in out.stderr
