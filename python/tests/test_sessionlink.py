"""The Python module across real processes: Python with Python, Python with
the sessionlink command (C++ over the same library), asyncio, notices,
errors, and what 10 000 posts leave behind."""
import asyncio
import contextlib
import ctypes
import gc
import os
import threading
import time

import pytest

import sessionlink
from sessionlink import _library
from conftest import WAIT_S, command_env


def pump(manager, until, timeout=WAIT_S):
    deadline = time.monotonic() + timeout
    while not until():
        assert time.monotonic() < deadline, "timed out"
        manager.dispatch(0.05)


def test_round_trip_between_two_python_processes(peers, unique):
    peer = unique("echo")
    peers.python("echo", peer, "data").wait_ready()
    bodies = [b"", b"x", bytes(range(256)) * 4, os.urandom(60 * 1024)]
    got = []
    with sessionlink.Manager(unique("main")) as m:
        s = m.add_session("data", on_packet=got.append)
        assert m.is_alive(peer)
        for i, body in enumerate(bodies):
            s.post(peer, "data", i, body)
        pump(m, lambda: len(got) == len(bodies))
        assert [p.msg_type for p in got] == list(range(len(bodies)))
        assert [p.data for p in got] == bodies
        assert all(p.src_manager == peer and p.dest_manager == m.name and p.session == "data"
                   for p in got)
        s.post(peer, "data", -1)


def test_round_trip_with_the_sessionlink_command(peers, unique):
    cli = os.environ.get("SESSIONLINK_CLI")
    if not cli:
        pytest.skip("SESSIONLINK_CLI names the sessionlink command")
    import subprocess
    echo = unique("cli-echo")
    p = peers.run([cli, "listen", echo, "ping", "--echo"])
    got = []
    with sessionlink.Manager(unique("main")) as m:
        s = m.add_session("ping", on_packet=got.append)
        pump(m, lambda: m.is_alive(echo))
        s.post(echo, "ping", 42, b"through the command")
        pump(m, lambda: len(got) == 1)
        assert (got[0].src_manager, got[0].msg_type, got[0].data) == (echo, 42,
                                                                       b"through the command")
        # And the other way: the command sends, Python receives.
        r = subprocess.run([cli, "send", m.name, "ping", "7", "from the command"],
                           capture_output=True, timeout=WAIT_S, env=command_env())
        assert r.returncode == 0, r.stderr
        pump(m, lambda: len(got) == 2)
        assert got[1].src_manager.startswith("sessionlink-send-")
        assert (got[1].msg_type, got[1].data) == (7, b"from the command")
    p.kill()


def test_asyncio_dispatches_through_fileno(peers, unique):
    peer = unique("echo")
    peers.python("echo", peer, "aio").wait_ready()

    async def main():
        loop = asyncio.get_running_loop()
        with sessionlink.Manager(unique("aio")) as m:
            answers: asyncio.Queue = asyncio.Queue()
            s = m.add_session("aio", on_packet=answers.put_nowait)
            loop.add_reader(m.fileno(), m.dispatch)
            try:
                for i in range(5):
                    s.post(peer, "aio", i, b"round %d" % i)
                    p = await asyncio.wait_for(answers.get(), WAIT_S)
                    assert (p.msg_type, p.data) == (i, b"round %d" % i)
            finally:
                loop.remove_reader(m.fileno())
            s.post(peer, "aio", -1)

    asyncio.run(main())


def test_send_failure_notices(peers, unique):
    failed = []
    with sessionlink.Manager(unique("main")) as m:
        s = m.add_session("x", on_send_failure=failed.append)
        s.post("nobody-runs-this", "x", 1, b"lost")
        pump(m, lambda: failed == ["nobody-runs-this"])

        # A peer that dies: the next post to it is answered with a notice.
        peer = unique("victim")
        victim = peers.python("echo", peer, "x").wait_ready()
        assert m.is_alive(peer)
        victim.kill()
        pump(m, lambda: not m.is_alive(peer))
        s.post(peer, "x", 1, b"to the dead")
        pump(m, lambda: failed[-1:] == [peer])


def test_undelivered_packets_are_told_with_their_reason(peers, unique):
    """Each accepted packet that was not written is told to the handler of
    the session named in it, on the owner thread, with the reason; a session
    without that handler is told nothing (its send-failure notice still
    comes)."""
    R = sessionlink.DestOutcome
    told, failed = [], []
    live, gone = unique("live"), unique("gone")
    peers.python("echo", live, "x").wait_ready()
    with sessionlink.Manager(unique("main")) as m:
        s = m.add_session("x", on_undelivered=lambda *a: told.append(
            (*a, threading.get_ident())))
        quiet = m.add_session("quiet", on_send_failure=failed.append)
        quiet.post(gone, "quiet", 99, b"told to nobody")
        pump(m, lambda: failed == [gone])
        cases = [  # destination, body size, reason
            (live, 600_000, R.TOO_LARGE),  # larger than the peer's ring
            (gone, 1, R.GONE),
        ]
        for msg_type, (dest, size, reason) in enumerate(cases):
            s.post(dest, "x", msg_type, bytes(size))
            pump(m, lambda: len(told) == msg_type + 1)
            assert told[-1] == (dest, "x", msg_type, reason, threading.get_ident()), reason
            assert isinstance(told[-1][3], R)
        # Taken away, it is told no more.
        s.on_undelivered = None
        s.post(gone, "x", 7, b"")
        quiet.post(gone, "quiet", 8, b"")
        pump(m, lambda: failed == [gone, gone])
        m.dispatch(0.1)
        assert len(told) == len(cases)


def test_failures_carry_the_librarys_code(peers, unique):
    """Each refused call raises with the code the library gave for it and
    that code's text, read before any other call could overwrite it."""
    E = sessionlink.ErrorCode
    taken = unique("taken")
    peers.python("echo", taken, "s").wait_ready()  # held by another process
    with contextlib.ExitStack() as stack:
        region = stack.enter_context(sessionlink.ShareMemory.create(unique("small"), 4))
        region.append(b"1234")
        m = stack.enter_context(sessionlink.Manager(unique("main")))
        m.add_session("s")
        never_started = stack.enter_context(sessionlink.Manager())
        loose = sessionlink.Session()
        stack.callback(loose.close)
        cases = [
            ("a manager of another process has the name", "SessionManagerStart",
             E.NAME_IN_USE, lambda: sessionlink.Manager(taken)),
            ("a name too long for an object", "SessionManagerStart", E.NAME_INVALID,
             lambda: sessionlink.Manager("x" * 300)),
            ("started twice", "SessionManagerStart", E.ALREADY_STARTED,
             lambda: m.start(unique("again"))),
            ("a session name the manager has", "SessionManagerInitSession", E.NAME_IN_USE,
             lambda: m.add_session("s")),
            ("a post through a session no manager holds", "SessionPostPacket",
             E.NOT_STARTED, lambda: loose.post(m.name, "s", 1)),
            ("dispatch of a manager never started", "SessionManagerDispatch", E.NOT_STARTED,
             lambda: never_started.dispatch(0)),
            ("no region of that name", "ShareMemoryConnect", E.NO_SUCH_OBJECT,
             lambda: sessionlink.ShareMemory.open(unique("no-region"))),
            ("a region of that name exists", "ShareMemoryInit", E.NAME_IN_USE,
             lambda: sessionlink.ShareMemory.create(region.name, 4)),
            # Its message asks the region for its room after the failure.
            ("a full region", "ShareMemoryAppendData", E.RESOURCES,
             lambda: region.append(b"5")),
        ]
        for what, function, code, fail in cases:
            with pytest.raises(sessionlink.SessionLinkError) as e:
                fail()
            assert (e.value.function, e.value.code) == (function, code), what
            assert e.value.reason and e.value.reason in str(e.value), what
        assert "0 bytes left" in str(e.value)


def test_errors_are_raised_as_exceptions(unique):
    name = unique("owner")
    with sessionlink.Manager(name) as m:
        loose = sessionlink.Session()
        with pytest.raises(ValueError):
            loose.post(name, "s", 2 ** 31, b"")
        loose.close()

        # The owner thread only.
        errors = []

        def elsewhere():
            try:
                m.dispatch(0)
            except sessionlink.SessionLinkError as err:
                errors.append(err)

        t = threading.Thread(target=elsewhere)
        t.start()
        t.join(WAIT_S)
        assert len(errors) == 1 and errors[0].code == sessionlink.ErrorCode.WRONG_THREAD
        assert "wrong thread" in str(errors[0])

        # A handler's exception comes out of dispatch.
        def fails(_packet):
            raise RuntimeError("from the handler")

        m.add_session("boom", on_packet=fails).post(name, "boom", 1, b"")
        with pytest.raises(RuntimeError, match="from the handler"):
            pump(m, lambda: False)

    # The binding's own refusals carry no library code.
    with pytest.raises(sessionlink.ClosedError) as closed:
        m.dispatch(0)
    assert closed.value.code is None
    with pytest.raises(sessionlink.LibraryNotFoundError):
        _library.load("/no/such/libsessionlink.so")


@pytest.mark.parametrize("how", ["last reference dropped", "cycle collected"])
def test_a_manager_let_go_on_another_thread_ends_and_frees_its_name(unique, how):
    name = unique("let-go")
    gc.disable()  # a collection on this thread would hide the other's
    try:
        box = [sessionlink.Manager(name)]
        if how == "cycle collected":
            # A manager with sessions is in a cycle (each session names its
            # manager): only the cyclic collector frees it, on whichever
            # thread it runs.
            box[0].add_session("s")
            box.append(box)
            let_go = gc.collect
        else:
            let_go = box.clear
        del box
        other = threading.Thread(target=let_go)
        other.start()
        other.join(WAIT_S)
        assert not other.is_alive()
        with sessionlink.Manager(unique("probe")) as probe:
            assert not probe.is_alive(name)
        with sessionlink.Manager(name) as again:
            assert again.started
    finally:
        gc.enable()


@pytest.mark.parametrize("body", ["text", 7, None], ids=["str", "int", "None"])
def test_a_body_that_is_not_bytes_is_refused_with_a_reason(unique, body):
    name = unique("bodies")
    with sessionlink.Manager(name) as m:
        session = m.add_session("s")
        with pytest.raises(TypeError, match="bytes-like"):
            session.post(name, "s", 1, body)
        region = sessionlink.ShareMemory.create(unique("region"), 64)
        try:
            with pytest.raises(TypeError, match="bytes-like"):
                region.append(body)
        finally:
            region.close()
    if isinstance(body, str):
        with pytest.raises(TypeError, match=r"encode"):
            sessionlink.Session().post(name, "s", 1, body)


def test_leaving_the_with_block_right_after_posting_loses_nothing(peers, unique):
    got = []
    with sessionlink.Manager(unique("sink")) as m:
        m.add_session("in", on_packet=got.append)
        poster = peers.python("burst", unique("burst"), m.name, "3000")
        poster.wait_ready()
        pump(m, lambda: len(got) == 3000)
        assert [p.msg_type for p in got] == list(range(3000))


def test_flush_stats_and_the_post_that_waits(unique):
    got = []
    with sessionlink.Manager(unique("self")) as m:
        s = m.add_session("in", on_packet=got.append)
        assert m.dest_stats(m.name) is None
        s.post(m.name, "in", 1, b"queued")
        assert m.flush(WAIT_S)
        s.post(m.name, "in", 2, b"waited", wait=1.0)
        stats = m.stats()
        assert stats["posted"] == 2 and stats["written"] == 2
        assert stats["ringCapacity"] > 0
        # Snapshots: a record the receive worker holds between the ring and
        # the list is in neither for a moment.
        deadline = time.monotonic() + WAIT_S
        while stats["ringRecords"] + stats["waitingForOwner"] != 2:
            assert time.monotonic() < deadline, stats
            time.sleep(0.001)
            stats = m.stats()
        dest = m.dest_stats(m.name)
        assert dest["written"] == 2 and dest["lastOutcome"] == 0
        nobody = unique("nobody")
        with pytest.raises(sessionlink.SessionLinkError) as e:
            s.post(nobody, "in", 3, wait=1.0)
        assert e.value.code == sessionlink.ErrorCode.NO_SUCH_OBJECT
        assert m.stats()["waitsRefused"] == 1 and m.dest_stats(nobody)["gone"] == 1
        pump(m, lambda: len(got) == 2)
        assert [p.data for p in got] == [b"queued", b"waited"]


def test_share_memory_between_processes(peers, unique):
    name = unique("region")
    with sessionlink.ShareMemory.create(name, 1024) as r:
        r.append(b"made here;")
        peers.python("append", name, "added there").wait_ready()
        assert r.read() == b"made here;added there"
        assert r.read(10, 5) == b"added"
        assert (r.name, r.capacity, r.used) == (name, 1024, 21)


class _MallInfo2(ctypes.Structure):
    _fields_ = [(f, ctypes.c_size_t) for f in ("arena", "ordblks", "smblks", "hblks", "hblkhd",
                                                "usmblks", "fsmblks", "uordblks", "fordblks",
                                                "keepcost")]


def _memory_bytes() -> int:
    """Heap bytes in use: counted by the sanitizer runtime when one is loaded
    (its quarantine makes the resident size useless), else by glibc's
    malloc. Python's own small objects come from its arenas, which are
    allocated through malloc too."""
    process = ctypes.CDLL(None)
    if hasattr(process, "__sanitizer_get_current_allocated_bytes"):
        allocated = process.__sanitizer_get_current_allocated_bytes
        allocated.restype = ctypes.c_size_t
        return int(allocated())
    info = process.mallinfo2
    info.restype = _MallInfo2
    m = info()
    return int(m.uordblks + m.hblkhd)


def _fds() -> int:
    return len(os.listdir("/proc/self/fd"))


def test_no_leak_over_10000_posts(unique):
    received = []
    with sessionlink.Manager(unique("leak")) as m:
        s = m.add_session("self", on_packet=lambda p: received.append(len(p.data)))
        body = bytes(200)

        def rounds(n):
            for start in range(0, n, 100):
                for _ in range(100):
                    s.post(m.name, "self", 1, body)
                want = len(received) + 100
                pump(m, lambda: len(received) >= want)

        rounds(1000)  # warm-up: caches, first allocations
        received.clear()
        gc.collect()
        memory, fds, objects = _memory_bytes(), _fds(), len(gc.get_objects())
        rounds(10000)
        assert len(received) == 10000 and set(received) == {200}
        received.clear()
        gc.collect()
        assert _fds() == fds
        assert len(gc.get_objects()) - objects < 100
        # 10 000 packets of 200 bytes are 2 MB: a leak of 52 bytes a post shows.
        assert _memory_bytes() - memory < 512 * 1024


def test_the_example_script_runs():
    import subprocess
    import sys
    example = os.path.join(os.path.dirname(__file__), "..", "examples", "echo.py")
    r = subprocess.run([sys.executable, example], capture_output=True, timeout=WAIT_S)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.decode().splitlines()
    assert [l.split(": ", 1)[1].split(" in ")[0] for l in lines] == [
        "type 0 'hello'", "type 1 'from'", "type 2 'python'"]
