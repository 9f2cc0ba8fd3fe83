"""Fixtures: a namespace of the run's own, names unique per test, and peer
processes that are always killed and reaped."""
import itertools
import os
import select
import subprocess
import sys

import pytest

WAIT_S = 20  # the longest any one wait may take
HERE = os.path.dirname(os.path.abspath(__file__))
_counter = itertools.count()


def command_env():
    """The environment for programs that are not Python: without the
    sanitizer runtime that run_tests.sh preloads into Python only."""
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    return env


@pytest.fixture(scope="session", autouse=True)
def installed():
    """Under run_tests.sh the package under test is the one pip installed."""
    import sessionlink
    if os.environ.get("SESSIONLINK_EXPECT_INSTALLED"):
        assert "site-packages" in sessionlink.__file__, sessionlink.__file__


@pytest.fixture(scope="session", autouse=True)
def namespace(tmp_path_factory):
    """Every process of the run (this one and its peers) in a namespace
    directory of its own, unless the caller gave one."""
    if "SESSIONLINK_NAMESPACE_DIR" not in os.environ:
        d = tmp_path_factory.mktemp("sessionlink") / "ns"
        d.mkdir(mode=0o700)
        os.environ["SESSIONLINK_NAMESPACE_DIR"] = str(d)
    return os.environ["SESSIONLINK_NAMESPACE_DIR"]


@pytest.fixture
def unique():
    """unique("echo") -> a manager name no other test or run uses."""
    return lambda stem: f"py-{stem}-{os.getpid()}-{next(_counter)}"


class Peer:
    def __init__(self, args, env=None):
        self.p = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, env=env)

    def wait_ready(self, timeout=WAIT_S):
        ready, _, _ = select.select([self.p.stdout], [], [], timeout)
        line = self.p.stdout.readline() if ready else b""
        if b"ready" not in line:
            self.kill()
            raise AssertionError(f"peer {self.p.args} not ready: {line!r} "
                                 f"{self.p.stderr.read()!r}")
        return self

    def kill(self):
        if self.p.poll() is None:
            self.p.kill()
        self.p.wait(timeout=WAIT_S)
        for f in (self.p.stdout, self.p.stderr):
            f.close()


@pytest.fixture
def peers():
    """peers.python("echo", NAME, SESSION) / peers.run([...]): started
    processes, every one killed and reaped when the test ends."""
    started = []

    class Starter:
        @staticmethod
        def python(*args):
            p = Peer([sys.executable, os.path.join(HERE, "peer.py"), *args])
            started.append(p)
            return p

        @staticmethod
        def run(args):
            p = Peer(args, command_env())
            started.append(p)
            return p

    yield Starter
    for p in started:
        p.kill()
