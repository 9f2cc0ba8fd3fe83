"""Fixtures for the tests of the sessionlink command: a private namespace per
test, and processes that are always ended."""
import os
import signal
import subprocess
import threading
import time

import pytest

WAIT_S = 20  # the longest any single wait in these tests may take


class Proc:
    """A started process with its stderr read in the background, so a test can
    wait (with a time-out) for a line such as 'listening as ...'."""

    def __init__(self, args, env, stdin=None):
        self.p = subprocess.Popen(args, env=env, stdin=stdin or subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.err_lines = []
        self.out_lines = []
        self._cond = threading.Condition()
        self._readers = [threading.Thread(target=self._read, args=(self.p.stderr, self.err_lines),
                                          daemon=True),
                         threading.Thread(target=self._read, args=(self.p.stdout, self.out_lines),
                                          daemon=True)]
        for r in self._readers:
            r.start()

    def _read(self, stream, lines):
        for raw in stream:
            with self._cond:
                lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()

    def wait_err(self, text, timeout=WAIT_S):
        deadline = time.monotonic() + timeout
        with self._cond:
            while not any(text in l for l in self.err_lines):
                left = deadline - time.monotonic()
                if left <= 0 or self.p.poll() is not None and not self._pending():
                    raise AssertionError(f"no '{text}' from {self.p.args}: {self.err_lines}")
                self._cond.wait(min(left, 0.1))

    def _pending(self):
        return any(r.is_alive() for r in self._readers)

    def wait_out_lines(self, n, timeout=WAIT_S):
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self.out_lines) < n:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"{len(self.out_lines)} of {n} lines: {self.err_lines}")
                self._cond.wait(min(left, 0.1))
            return list(self.out_lines)

    def finish(self, timeout=WAIT_S):
        """Waits for the exit (killing on time-out) and returns the status."""
        try:
            rc = self.p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise
        for r in self._readers:
            r.join(timeout)
        return rc

    def kill(self):
        if self.p.poll() is None:
            try:
                self.p.send_signal(signal.SIGCONT)
                self.p.kill()
            except ProcessLookupError:
                pass
        self.p.wait(timeout=WAIT_S)


@pytest.fixture
def cli():
    path = os.environ.get("SESSIONLINK_CLI")
    if not path:
        pytest.skip("SESSIONLINK_CLI names the sessionlink program to test")
    return path


@pytest.fixture
def namespace(tmp_path):
    """A namespace directory of the test's own (0700, as the library wants)."""
    d = tmp_path / "ns"
    d.mkdir(mode=0o700)
    return d


@pytest.fixture
def env(namespace):
    e = dict(os.environ)
    e["SESSIONLINK_NAMESPACE_DIR"] = str(namespace)
    return e


@pytest.fixture
def procs():
    """Processes started by a test; every one is killed and reaped at the end."""
    started = []
    yield started
    for p in started:
        p.kill()
