"""The calls of the process rather than of a manager (version, spin budget,
log handler, session-creator registry), the remaining lookups, and a check
that the package binds every function the C header exports."""
import ast
import gc
import os
import re
import shutil
import subprocess
import sys
import threading
import time

import pytest

import sessionlink
from sessionlink import _library
from conftest import HERE, WAIT_S

ROOT = os.path.dirname(os.path.dirname(HERE))
HEADER = os.path.join(ROOT, "include", "sessionlink", "sessionlink.h")


def run_python(code, **env):
    """Runs `code` in a fresh interpreter with these environment changes
    (None removes a variable); returns its stdout lines."""
    e = dict(os.environ)
    for k, v in env.items():
        if v is None:
            e.pop(k, None)
        else:
            e[k] = v
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, timeout=WAIT_S,
                       env=e)
    assert r.returncode == 0, r.stderr.decode()
    return r.stdout.decode().split()


def header_exports():
    """The header's exported functions, from the same derivation the build
    uses for the DLL's export table."""
    clang = shutil.which("clang")
    assert clang, "clang is needed to read the header's exports"
    names = []
    for flag in ("--list", "--list-plain-only"):
        r = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "export_names.py"),
                            "--target", "x86_64-pc-windows-msvc", "--header", HEADER,
                            "--clang", clang, flag],
                           capture_output=True, text=True, timeout=WAIT_S * 3)
        assert r.returncode == 0, r.stderr
        names += [line.split()[0] for line in r.stdout.splitlines() if line.strip()]
    return names


def called_in_package():
    """The library functions the installed package's modules call, as
    `something.Name(...)` outside the table that declares them."""
    folder = os.path.dirname(sessionlink.__file__)
    called = set()
    for f in os.listdir(folder):
        if f.endswith(".py"):
            with open(os.path.join(folder, f), encoding="utf-8") as source:
                tree = ast.parse(source.read())
            called |= {n.func.attr for n in ast.walk(tree)
                       if isinstance(n, ast.Call) and isinstance(n.func, ast.Attribute)}
    return called


def test_every_export_of_the_header_is_bound_or_listed_as_unbound():
    exports = header_exports()
    assert len(exports) >= 27
    declared = set(_library.FUNCTIONS)
    called = called_in_package()
    missing = [n for n in exports if n not in _library.UNBOUND and
               (n not in declared or n not in called)]
    assert not missing, f"exported by the header, not bound by the package: {missing}"
    stale = sorted((declared | set(_library.UNBOUND)) - set(exports))
    assert not stale, f"bound or listed, but no export of the header: {stale}"
    assert not declared & set(_library.UNBOUND)
    assert all(reason.strip() for reason in _library.UNBOUND.values())


def test_the_library_version_is_the_headers():
    with open(HEADER, encoding="utf-8") as f:
        want = re.search(r'#define SESSIONLINK_VERSION_STRING "([^"]+)"', f.read()).group(1)
    assert sessionlink.library_version() == want


def test_the_spin_budget_is_the_processs_and_starts_from_the_environment():
    # Each case in a fresh process: the first wait or set reads the variable.
    script = ("import sessionlink as s\n"
              "print(s.set_spin_budget(0), s.set_spin_budget(None), s.set_spin_budget(7),"
              " s.set_spin_budget(2_000_000), s.set_spin_budget(None))")
    cases = [  # SESSIONLINK_SPIN_US, what the first set finds in force
        (None, "None"),
        ("", "None"),
        ("250", "250"),
        ("0", "0"),
        ("fast", "None"),
    ]
    for value, first in cases:
        got = run_python(script, SESSIONLINK_SPIN_US=value)
        # 0 was set, then adaptive, then 7, then the cap taken for 2 000 000.
        assert got == [first, "0", "None", "7", "1000000"], value

    before = sessionlink.set_spin_budget(0)
    try:
        for bad, error in [(-1, ValueError), (1.5, TypeError), ("10", TypeError),
                           (True, TypeError)]:
            with pytest.raises(error):
                sessionlink.set_spin_budget(bad)
        assert sessionlink.set_spin_budget(0) == 0  # a refused value changed nothing
    finally:
        sessionlink.set_spin_budget(before)


class LogCalls:
    """A log handler that records its calls and the thread of each."""

    def __init__(self):
        self.calls = []
        self.lock = threading.Lock()

    def __call__(self, level, event, text):
        with self.lock:
            self.calls.append((level, event, text, threading.get_ident()))

    def wait_for(self, what, timeout=WAIT_S):
        deadline = time.monotonic() + timeout
        while True:
            with self.lock:
                found = [c for c in self.calls if what(c)]
            if found:
                return found
            assert time.monotonic() < deadline, f"no such log call in {self.calls}"
            time.sleep(0.01)


def pump(manager, until, timeout=WAIT_S):
    deadline = time.monotonic() + timeout
    while not until():
        assert time.monotonic() < deadline, "timed out"
        manager.dispatch(0.05)


@pytest.fixture
def log_handler_cleared():
    yield
    sessionlink.clear_log_handler()


def test_the_log_handler_hears_of_a_destination_gone(peers, unique, log_handler_cleared):
    """A peer that dies while this process sends to it: the send worker's
    DEST_GONE event reaches the handler at INFO, not at WARNING; an exception
    of the handler goes to sys.unraisablehook and leaves it set; a handler
    the caller kept no reference to stays alive; after clear, nothing."""
    E = sessionlink.LogEvent
    unraisable = []
    old_hook = sys.unraisablehook
    sys.unraisablehook = unraisable.append
    try:
        failed = []
        with sessionlink.Manager(unique("log")) as m:
            s = m.add_session("x", on_send_failure=failed.append)

            def kill_a_peer(stem):
                name = unique(stem)
                peer = peers.python("echo", name, "x").wait_ready()
                s.post(name, "x", 1, b"hello", wait=WAIT_S)  # its queue is open now
                peer.kill()
                pump(m, lambda: not m.is_alive(name))
                s.post(name, "x", 2, b"to the dead")
                pump(m, lambda: name in failed)
                return name

            # At WARNING the INFO events are not told.
            quiet = LogCalls()
            sessionlink.set_log_handler(quiet, sessionlink.LogLevel.WARNING)
            unheard = kill_a_peer("unheard")

            # A handler that raises: the exception goes to the hook, the
            # handler stays. Given as a lambda nobody else holds.
            heard = LogCalls()

            def raising(level, event, text):
                heard(level, event, text)
                raise RuntimeError("from the log handler")

            sessionlink.set_log_handler(lambda *a: raising(*a), sessionlink.LogLevel.INFO)
            gc.collect()
            first = kill_a_peer("first")
            second = kill_a_peer("second")
            for name in (first, second):
                # (The dead peer's named objects may be reclaimed too: an
                # event of its own.)
                (level, event, text, thread), *_ = heard.wait_for(
                    lambda c: name in c[2] and c[1] == E.DEST_GONE)
                assert level == sessionlink.LogLevel.INFO
                assert isinstance(level, sessionlink.LogLevel) and isinstance(event, E)
                assert thread != threading.get_ident()  # a worker of the library
            # (A WARNING of its own, a lock timed out say, would be told.)
            assert not [c for c in quiet.calls if c[0] > sessionlink.LogLevel.WARNING]
            assert not [c for c in heard.calls if unheard in c[2] and c[1] == E.DEST_GONE]
            deadline = time.monotonic() + WAIT_S
            while len(unraisable) < 2:
                assert time.monotonic() < deadline, unraisable
                time.sleep(0.01)
            assert all(isinstance(u.exc_value, RuntimeError) for u in unraisable)

            # Cleared: once that returns, the handler is not called again.
            sessionlink.clear_log_handler()
            count = len(heard.calls)
            kill_a_peer("after-clear")
            assert len(heard.calls) == count
    finally:
        sys.unraisablehook = old_hook


def test_the_log_handler_refuses_what_is_not_a_handler_or_a_level(log_handler_cleared):
    for handler, level, error in [("print", sessionlink.LogLevel.INFO, TypeError),
                                  (print, 0, ValueError), (print, 4, ValueError)]:
        with pytest.raises(error):
            sessionlink.set_log_handler(handler, level)


def test_a_log_handler_left_set_at_exit_ends_the_process_cleanly(peers, unique):
    """A process that leaves its handler set and ends while the library
    still tells it events: the binding takes the handler out of the library
    before the interpreter goes."""
    victim_name = unique("exit-victim")
    victim = peers.python("echo", victim_name, "x").wait_ready()
    # The handler on the send worker is still running, asleep without the
    # GIL, as the main thread ends: it wakes while the interpreter is being
    # torn down (without the binding's exit hook, the process aborts).
    code = (
        "import sessionlink as s, sys, threading, time\n"
        "inside = threading.Event()\n"
        "def slow(level, event, text):\n"
        "    print('event', event.name, flush=True)\n"
        "    if event == s.LogEvent.DEST_GONE:\n"
        "        inside.set()\n"
        "    time.sleep(0.001)\n"
        "s.set_log_handler(slow, s.LogLevel.INFO)\n"
        f"m = s.Manager({unique('exit')!r})\n"
        "x = m.add_session('x')\n"
        f"x.post({victim_name!r}, 'x', 1, b'', wait=10)\n"
        "print('ready', flush=True)\n"
        "sys.stdin.read()\n"
        f"while m.is_alive({victim_name!r}): time.sleep(0.01)\n"
        f"x.post({victim_name!r}, 'x', 2, b'')\n"
        "assert inside.wait(10)\n")
    p = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert p.stdout.readline().strip() == b"ready"
        victim.kill()
        out, err = p.communicate(b"", timeout=WAIT_S)
        assert p.returncode == 0, err.decode()
        assert b"event DEST_GONE" in out, (out, err)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait(timeout=WAIT_S)


def test_the_session_creator_registry_keeps_the_first_of_each_name_per_process(unique):
    E = sessionlink.ErrorCode
    name = unique("creator")
    sessionlink.register_session_creator(name, 0x1234)
    keep = sessionlink._library.LogHandler(lambda *a: None)  # any ctypes function
    cases = [  # (name, creator, exception, code)
        (name, None, sessionlink.SessionLinkError, E.NAME_IN_USE),  # the first stays
        (name, 0x5678, sessionlink.SessionLinkError, E.NAME_IN_USE),
        (unique("creator"), keep, None, None),
        (unique("creator"), ctypes_pointer(), None, None),
        (unique("creator"), "not a pointer", TypeError, None),
        (7, None, TypeError, None),
    ]
    for n, creator, error, code in cases:
        if error is None:
            sessionlink.register_session_creator(n, creator)
            continue
        with pytest.raises(error) as e:
            sessionlink.register_session_creator(n, creator)
        if code is not None:
            assert (e.value.function, e.value.code) == ("SessionFactoryRegSessionCreator", code)
    # The empty name is a name like any other, once.
    empty_taken = subprocess_registers("", "")
    assert empty_taken == ["registered", "taken"]
    # The table is the process's: another process has the name free.
    assert subprocess_registers(name) == ["registered"]


def ctypes_pointer():
    import ctypes
    return ctypes.pointer(ctypes.c_int(3))


def subprocess_registers(*names):
    code = ("import sys, sessionlink as s\n"
            "for n in sys.argv[1:]:\n"
            "    try:\n"
            "        s.register_session_creator(n)\n"
            "        print('registered')\n"
            "    except s.SessionLinkError as e:\n"
            "        assert e.code == s.ErrorCode.NAME_IN_USE, e\n"
            "        print('taken')\n")
    r = subprocess.run([sys.executable, "-c", code, *names], capture_output=True,
                       timeout=WAIT_S)
    assert r.returncode == 0, r.stderr.decode()
    return r.stdout.decode().split()


def test_get_session_asks_the_library(unique):
    E = sessionlink.ErrorCode
    with sessionlink.Manager(unique("lookup")) as m, sessionlink.Manager() as never_started:
        s = m.add_session("here")
        assert m.get_session("here") is s
        assert m.get_session("elsewhere") is None
        with pytest.raises(sessionlink.SessionLinkError) as e:
            never_started.get_session("here")
        assert e.value.code == E.NOT_STARTED
        m.stop()
        with pytest.raises(sessionlink.SessionLinkError) as e:
            m.get_session("here")
        assert e.value.code == E.NOT_STARTED
    with pytest.raises(sessionlink.ClosedError):
        m.get_session("here")


def test_a_regions_native_handle(peers, unique):
    name = unique("region")
    with sessionlink.ShareMemory() as empty:
        assert empty.native_handle is None  # holds no region yet
        empty.init(name, 64)
        made = empty.native_handle
        assert isinstance(made, int) and made
        # Another process can use the region while this one holds its handle.
        peers.python("append", name, "there").wait_ready()
        assert empty.read() == b"there"
        empty.disconnect()
        assert empty.native_handle is None
    with pytest.raises(sessionlink.ClosedError):
        empty.native_handle
