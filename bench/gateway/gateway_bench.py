#!/usr/bin/env python3
"""One-way throughput and round trips through two sessionlink gateways on
loopback, beside raw ZeroMQ (DEALER/ROUTER over TCP loopback) in the same
run, for 64-byte and 4 KiB bodies.

    gateway_bench.py BIN_DIR OUT_DIR [--demo]

BIN_DIR holds sessionlink-gateway and gateway_bench_peer; OUT_DIR gets
gateway.json and gateway.md (the table, also printed). With --demo: one
request/reply pair with its figures and the gateways' --status, nothing
else. Every process is ended before it returns."""
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

BIN, OUT = sys.argv[1], sys.argv[2]
DEMO = "--demo" in sys.argv
GATEWAY = os.path.join(BIN, "sessionlink-gateway")
PEER = os.path.join(BIN, "gateway_bench_peer")
procs = []


def port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def spawn(args, env=None):
    p = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True)
    procs.append(p)
    return p


def expect(p, pattern, timeout=60):
    end = time.monotonic() + timeout
    rx = re.compile(pattern)
    os.set_blocking(p.stdout.fileno(), True)
    while time.monotonic() < end:
        line = p.stdout.readline()
        if not line:
            break
        m = rx.search(line)
        if m:
            return m
    raise SystemExit(f"gateway bench: no {pattern!r} from {p.args}")


def finish(p, timeout=60):
    try:
        out, _ = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        out, _ = p.communicate(timeout=10)
    return out


def hosts(tmp):
    a_port, b_port = port(), port()
    envs = {}
    for name, me, other, other_port, extra in (
            ("hostA", a_port, "hostB", b_port, "import sink = hostB:sink sessions=s\n"
                                               "import echo = hostB:echo sessions=s\n"),
            ("hostB", b_port, "hostA", a_port, "export sink\nexport echo\n")):
        ns = os.path.join(tmp, "ns-" + name)
        os.mkdir(ns, 0o700)
        conf = os.path.join(tmp, name + ".conf")
        with open(conf, "w") as f:
            f.write(f"name = {name}\nlisten = tcp://127.0.0.1:{me}\n"
                    f"control = ipc://{tmp}/{name}.ctl\n"
                    f"peer {other} = tcp://127.0.0.1:{other_port}\n"
                    f"send_hwm = 100000\n{extra}")
        env = dict(os.environ, SESSIONLINK_NAMESPACE_DIR=ns)
        envs[name] = (env, conf)
        expect(spawn([GATEWAY, conf], env), "listening on", 30)
    return envs


def wait_running(env, conf, names, timeout=30):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        out = subprocess.run([GATEWAY, "--status", conf, "--json"], env=env,
                             capture_output=True, text=True, timeout=10)
        if out.returncode == 0:
            s = json.loads(out.stdout)
            if all(any(i["name"] == n and i["running"] for i in s["imports"]) for n in names):
                return
        time.sleep(0.1)
    raise SystemExit(f"gateway bench: stand-ins {names} not running in {timeout} s")


def one_way(size, count, a, b, raw):
    if raw:
        ep = f"tcp://127.0.0.1:{port()}"
        sink = spawn([PEER, "zmq-sink", ep, str(count), "120"])
        expect(sink, "ready")
        source = spawn([PEER, "zmq-source", ep, str(count), str(size)])
    else:
        sink = spawn([PEER, "sink", "sink", "s", str(count), "120"], b[0])
        expect(sink, "ready")
        wait_running(*a, ["sink"])
        source = spawn([PEER, "source", "src", "s", "sink", str(count), str(size), "120"], a[0])
    src_out = finish(source, 150)
    m = re.search(r"received (\d+) us (\d+)", finish(sink, 150))
    received, us = int(m.group(1)), max(int(m.group(2)), 1)
    m_src = re.search(r"posted (\d+) ring_full (\d+)", src_out)
    posted, ring_full = int(m_src.group(1)), int(m_src.group(2))
    return {"received": received, "posted": posted, "ring_full_at_source": ring_full,
            "msgs_per_s": received * 1e6 / us, "mib_per_s": received * size * 1e6 / us / 2**20}


def rtt(size, count, a, b, raw):
    if raw:
        ep = f"tcp://127.0.0.1:{port()}"
        echo = spawn([PEER, "zmq-echo", ep, "120"])
        expect(echo, "ready")
        client = spawn([PEER, "zmq-rtt", ep, str(count), str(size)])
    else:
        echo = spawn([PEER, "echo", "echo", "s", "120"], b[0])
        expect(echo, "ready")
        wait_running(*a, ["echo"])
        client = spawn([PEER, "rtt", "client", "s", "echo", str(count), str(size), "120"], a[0])
    m = re.search(r"rtt n (\d+) p50 (\d+) p99 (\d+)", finish(client, 150))
    echo.send_signal(signal.SIGKILL)
    finish(echo)
    return {"n": int(m.group(1)), "p50_us": int(m.group(2)), "p99_us": int(m.group(3))}


def main():
    os.makedirs(OUT, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="slgw-bench-") as tmp:
        envs = hosts(tmp)
        a, b = envs["hostA"], envs["hostB"]
        if DEMO:
            r = rtt(64, 1000, a, b, False)
            print(f"1000 requests of 64 B from hostA to hostB's 'echo' through two gateways: "
                  f"{r['n']} answered, round trip p50 {r['p50_us']} us, p99 {r['p99_us']} us")
            for name in ("hostA", "hostB"):
                env, conf = envs[name]
                print(subprocess.run([GATEWAY, "--status", conf], env=env, capture_output=True,
                                     text=True, timeout=10).stdout)
            return
        rows = []
        for size, count in ((64, 200000), (4096, 50000)):
            for raw in (True, False):
                ow = one_way(size, count, a, b, raw)
                rt = rtt(size, 2000, a, b, raw)
                rows.append({"path": "raw ZeroMQ" if raw else "two gateways", "size": size,
                             **ow, **{"rtt_" + k: v for k, v in rt.items()}})
    lines = ["| path | body | one-way msg/s | MiB/s | delivered | of which lost at the "
             "sender's ring | RTT p50 us | RTT p99 us |",
             "|---|---|---|---|---|---|---|---|"]
    for r in rows:
        lines.append(f"| {r['path']} | {r['size']} B | {r['msgs_per_s']:.0f} | "
                     f"{r['mib_per_s']:.1f} | {r['received']}/{r['posted']} | "
                     f"{r['ring_full_at_source']} | "
                     f"{r['rtt_p50_us']} | {r['rtt_p99_us']} |")
    for size in (64, 4096):
        raw = next(r for r in rows if r["size"] == size and r["path"] == "raw ZeroMQ")
        gw = next(r for r in rows if r["size"] == size and r["path"] == "two gateways")
        lines.append(f"\n{size} B: gateways / raw ZeroMQ throughput = "
                     f"{gw['msgs_per_s'] / raw['msgs_per_s']:.2f} (target >= 0.5)")
    table = "\n".join(lines)
    print(table)
    with open(os.path.join(OUT, "gateway.md"), "w") as f:
        f.write(table + "\n")
    with open(os.path.join(OUT, "gateway.json"), "w") as f:
        json.dump(rows, f, indent=1)


try:
    main()
finally:
    for p in procs:
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
    for p in procs:
        try:
            p.wait(timeout=20)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait(timeout=10)
