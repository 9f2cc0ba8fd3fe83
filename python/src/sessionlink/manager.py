"""Manager: a started session manager of this process."""
from __future__ import annotations

import ctypes
import math
from typing import Dict, List, Optional

from . import _library, session as _session
from ._library import name_bytes
from .errors import ClosedError, ErrorCode
from .session import PacketHandler, SendFailureHandler, Session, UndeliveredHandler

_MAX_WAIT_MS = 2 ** 31 - 1


class Manager:
    """A session manager. The thread that makes it is its owner thread: the
    one that must call dispatch(), where the sessions' handlers run.

        with Manager("billing") as m:
            s = m.add_session("orders", on_packet=print)
            s.post("shipping", "orders", 1, b"hello")
            while running:
                m.dispatch(0.1)

    or, with an event loop: loop.add_reader(m.fileno(), m.dispatch).
    """

    def __init__(self, name: Optional[str] = None) -> None:
        self._lib = _library.library()
        self._handle: Optional[int] = self._lib.SessionManagerCreate()
        if not self._handle:
            raise _library.failure("SessionManagerCreate", None, "cannot make a manager")
        self._name: Optional[str] = None
        self._started = False
        self._sessions: Dict[str, Session] = {}
        self._handler_errors: List[BaseException] = []
        if name is not None:
            self.start(name)

    @property
    def name(self) -> Optional[str]:
        return self._name

    @property
    def started(self) -> bool:
        return self._started

    @property
    def sessions(self) -> Dict[str, Session]:
        """The registered sessions by name (a copy)."""
        return dict(self._sessions)

    def _live(self, function: str) -> int:
        if self._handle is None:
            raise ClosedError("the manager is closed", function=function)
        return self._handle

    def start(self, name: str) -> None:
        """Starts the manager under `name`, unique on the machine. A manager
        starts once."""
        h = self._live("SessionManagerStart")
        if not self._lib.SessionManagerStart(h, name_bytes(name)):
            raise _library.failure("SessionManagerStart", False, f"cannot start manager {name!r}")
        self._name = name
        self._started = True

    def add_session(self, name: str, session: Optional[Session] = None, *,
                    on_packet: Optional[PacketHandler] = None,
                    on_send_failure: Optional[SendFailureHandler] = None,
                    on_undelivered: Optional[UndeliveredHandler] = None) -> Session:
        """Registers `session` (or a new one with these handlers) under
        `name` and returns it. The manager keeps it until it stops."""
        h = self._live("SessionManagerInitSession")
        if session is None:
            session = Session(on_packet, on_send_failure, on_undelivered)
        if session.handle is None:
            raise ClosedError("the session is closed", function="SessionManagerInitSession")
        if not self._lib.SessionManagerInitSession(h, session.handle, name_bytes(name)):
            raise _library.failure("SessionManagerInitSession", False,
                                   f"cannot register session {name!r}")
        _session.join(session, self, name, self._handler_errors.append)
        self._sessions[name] = session
        return session

    def get_session(self, name: str) -> Optional[Session]:
        """The session the library has registered under `name` in this
        manager, or None when it has none of that name (or one that was not
        registered through this package). Raises when the manager is not
        started."""
        h = self._live("SessionManagerGetSession")
        found = self._lib.SessionManagerGetSession(h, name_bytes(name))
        if not found:
            if _library.last_error() == ErrorCode.NO_SUCH_OBJECT:
                return None
            raise _library.failure("SessionManagerGetSession", None,
                                   f"cannot look up session {name!r}")
        return next((s for s in self._sessions.values() if s.handle == found), None)

    def is_alive(self, manager_name: str) -> bool:
        """Whether a manager of that name runs on this machine. Raises when
        the library could not tell (out of handles or descriptors) or the
        name is invalid."""
        h = self._live("SessionManagerCheckDestActive")
        if self._lib.SessionManagerCheckDestActive(h, name_bytes(manager_name)):
            return True
        if _library.last_error() not in (ErrorCode.OK, ErrorCode.NO_SUCH_OBJECT):
            raise _library.failure("SessionManagerCheckDestActive", False,
                                   f"cannot tell whether {manager_name!r} runs")
        return False

    def dispatch(self, timeout: Optional[float] = 0.0) -> int:
        """Runs the handlers of every packet and notice that has arrived,
        waiting up to `timeout` seconds (None: without limit, 0: not at all)
        for one when none has. Returns how many were handed over. On the
        owner thread only. An exception a handler raised is raised here,
        after the others have run."""
        h = self._live("SessionManagerDispatch")
        if timeout is None:
            ms = -1
        else:
            ms = min(_MAX_WAIT_MS, max(0, math.ceil(timeout * 1000)))
        n = self._lib.SessionManagerDispatch(h, ms)
        if n < 0:
            raise _library.failure("SessionManagerDispatch", n, "cannot dispatch")
        if self._handler_errors:
            first, *_ = self._handler_errors
            self._handler_errors.clear()
            raise first
        return n

    def fileno(self) -> int:
        """A descriptor that polls readable while dispatch is pending: for
        selectors and asyncio's add_reader. Never read or close it. Linux
        only (Windows wakes the owner thread's message loop instead)."""
        fd = self._lib.SessionManagerGetDispatchFd(self._live("SessionManagerGetDispatchFd"))
        if fd < 0:
            raise _library.failure("SessionManagerGetDispatchFd", fd, "no dispatch descriptor")
        return fd

    def flush(self, timeout: Optional[float] = None) -> bool:
        """Waits until every packet posted through this manager before the
        call is written into its destination's ring or dropped (and
        counted), up to `timeout` seconds (None: without limit). True when
        so; False when the time ran out first. Raises when the manager is
        not started (or was stopped meanwhile)."""
        h = self._live("SessionManagerFlush")
        ms = -1 if timeout is None else min(_MAX_WAIT_MS, max(0, math.ceil(timeout * 1000)))
        if self._lib.SessionManagerFlush(h, ms):
            return True
        if _library.last_error() == ErrorCode.TIMED_OUT:
            return False
        raise _library.failure("SessionManagerFlush", False, "cannot flush")

    def stats(self) -> Dict[str, int]:
        """The manager's counters (what became of its packets, see the C
        header's SessionManagerStats) and the snapshots of its own ring, by
        their C names."""
        h = self._live("SessionManagerGetStats")
        s = _library.ManagerStats()
        s.size = ctypes.sizeof(s)
        if not self._lib.SessionManagerGetStats(h, ctypes.byref(s)):
            raise _library.failure("SessionManagerGetStats", False, "cannot read the counters")
        return {f: int(getattr(s, f)) for f in _library.STATS_FIELDS}

    def dest_stats(self, dest_manager: str) -> Optional[Dict[str, int]]:
        """What became of this manager's posts to `dest_manager` (a count per
        outcome, the last one and its age in milliseconds, the destination's
        ring as last seen), by the C names of SessionManagerDestStats; None
        when no post to it is remembered."""
        h = self._live("SessionManagerGetDestStats")
        s = _library.DestStats()
        s.size = ctypes.sizeof(s)
        if self._lib.SessionManagerGetDestStats(h, name_bytes(dest_manager), ctypes.byref(s)):
            return {f: int(getattr(s, f)) for f in _library.DEST_STATS_FIELDS}
        if _library.last_error() == ErrorCode.NO_SUCH_OBJECT:
            return None
        raise _library.failure("SessionManagerGetDestStats", False,
                               f"cannot read the counts of {dest_manager!r}")

    def stop(self) -> None:
        """Stops the manager and waits for its workers; its sessions are
        unregistered. Packets still waiting to be sent are dropped."""
        if self._handle is None or not self._started:
            return
        self._lib.SessionManagerStop(self._handle)
        self._lib.SessionManagerWaitForEnd(self._handle)
        self._started = False
        for s in self._sessions.values():
            _session.leave(s)
        self._sessions.clear()

    def close(self, flush_timeout: float = 1.0) -> None:
        """Stops and destroys the manager, on any thread: its workers are
        joined and its name is free once this returns. What was posted is
        flushed first, for up to `flush_timeout` seconds (0: not at all):
        a stop discards what still waits to be sent. From another thread
        than the owner, the library frees the rest when the owner thread
        lets it (on Windows, when that thread's message loop next runs).
        Leaving a `with` block closes the manager so."""
        if self._handle is None:
            return
        if self._started and flush_timeout > 0:
            ms = min(_MAX_WAIT_MS, math.ceil(flush_timeout * 1000))
            self._lib.SessionManagerFlush(self._handle, ms)
        self.stop()
        self._lib.SessionManagerDestroy(self._handle)
        self._handle = None

    def __enter__(self) -> "Manager":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        # The last reference may go on any thread (the cyclic collector runs
        # on whichever thread allocates, and a manager with sessions is in a
        # cycle): close there, or the manager would run on and keep its name.
        # No dispatch of this manager is under way: it would hold a reference.
        try:
            self.close(flush_timeout=0)
        except Exception:
            pass

    def __repr__(self) -> str:
        state = "closed" if self._handle is None else "started" if self._started else "new"
        return f"<sessionlink.Manager {self._name!r} {state}>"
