"""Session: a named end point registered in a Manager, with Python handlers.

This module does not know the Manager class (manager.py builds on it, never
the other way): a manager registers a session through join() and leave()
below, and is known here only as an Owner.
"""
from __future__ import annotations

import ctypes
import enum
import math
from dataclasses import dataclass
from typing import Callable, Optional, Protocol

from . import _library
from ._library import Buffer
from .errors import ClosedError

INT32_MIN, INT32_MAX = -(2 ** 31), 2 ** 31 - 1


@dataclass(frozen=True)
class Packet:
    """A packet as a handler receives it: a copy, valid after the handler."""

    src_manager: str
    dest_manager: str
    session: str
    msg_type: int
    data: bytes


class DestOutcome(enum.IntEnum):
    """What became of a post to a destination (SESSIONLINK_DEST_*): the
    reason an undelivered handler is given, and dest_stats' lastOutcome."""

    WRITTEN = 0
    RING_FULL = 1
    GONE = 2
    LOCK_TIMED_OUT = 3
    TOO_LARGE = 4
    CANNOT_TELL = 5
    OTHER = 6
    WAIT_TIMED_OUT = 7


PacketHandler = Callable[[Packet], None]
SendFailureHandler = Callable[[str], None]
# on_undelivered(dest_manager, session_name, msg_type, reason)
UndeliveredHandler = Callable[[str, str, int, DestOutcome], None]
# Where the exceptions of a session's handlers go: its manager's dispatch()
# raises them.
ErrorSink = Callable[[BaseException], None]


class Owner(Protocol):
    """What a session knows of the manager it is registered in (a Manager)."""

    @property
    def name(self) -> Optional[str]: ...

    @property
    def started(self) -> bool: ...


class Session:
    """A session: registered in a manager under a name (Manager.add_session),
    it receives the packets addressed to that name there, and posts packets
    to sessions of other managers.

    on_packet(packet) and on_send_failure(manager_name) run on the manager's
    owner thread, inside Manager.dispatch(); so does on_undelivered(
    dest_manager, session_name, msg_type, reason), called for each packet
    the manager accepted and then did not write into its destination's ring
    (reason a DestOutcome: RING_FULL, GONE, TOO_LARGE, ...; not for posts
    that wait, which raise instead). An exception they raise comes out of
    that dispatch() call. The session keeps its handlers (and the ctypes
    callbacks the library calls) alive; the manager keeps its sessions alive
    while it runs.
    """

    def __init__(self, on_packet: Optional[PacketHandler] = None,
                 on_send_failure: Optional[SendFailureHandler] = None,
                 on_undelivered: Optional[UndeliveredHandler] = None) -> None:
        self._lib = _library.library()
        self._handle: Optional[int] = self._lib.SessionCreate()
        if not self._handle:
            raise _library.failure("SessionCreate", None, "cannot make a session")
        self.on_packet = on_packet
        self.on_send_failure = on_send_failure
        # Set by join() while a manager holds the session.
        self._owner: Optional[Owner] = None
        self._registered_as: Optional[str] = None
        self._error_sink: Optional[ErrorSink] = None
        # Kept on the object: the library holds only the function pointers.
        self._recv_callback = _library.RecvPacketHandler(self._on_recv)
        self._fail_callback = _library.SendFailHandler(self._on_fail)
        # Handlers run only for a session with user data; ours needs none.
        self._lib.SessionSetUserData(self._handle, 1)
        self._lib.SessionSetRecvPacketHandler(self._handle, self._recv_callback)
        self._lib.SessionSetSendFailHandler(self._handle, self._fail_callback)
        # Given to the library only while set: until a session of the process
        # has one, the library queues no notice for a dropped packet.
        self._undelivered_callback = _library.UndeliveredHandler(self._on_undelivered)
        self._on_undelivered_handler: Optional[UndeliveredHandler] = None
        self.on_undelivered = on_undelivered

    @property
    def name(self) -> Optional[str]:
        """The name under which it is registered, or None."""
        return self._registered_as

    @property
    def manager(self) -> Optional[Owner]:
        """The Manager it is registered in, or None."""
        return self._owner

    @property
    def on_undelivered(self) -> Optional[UndeliveredHandler]:
        """The handler told of each accepted packet that was not written
        (see the class), or None."""
        return self._on_undelivered_handler

    @on_undelivered.setter
    def on_undelivered(self, handler: Optional[UndeliveredHandler]) -> None:
        if handler is not None and not callable(handler):
            raise TypeError(f"on_undelivered must be callable, not {type(handler).__name__}")
        if self._handle is None:
            raise ClosedError("the session is closed", function="SessionSetUndeliveredHandler")
        if (handler is None) != (self._on_undelivered_handler is None):
            self._lib.SessionSetUndeliveredHandler(
                self._handle,
                self._undelivered_callback if handler is not None else
                _library.UndeliveredHandler())
        self._on_undelivered_handler = handler

    @property
    def handle(self) -> Optional[int]:
        """The library's handle of the session (what SessionCreate gave), or
        None once closed."""
        return self._handle

    def post(self, dest_manager: str, session_name: str, msg_type: int,
             data: Buffer = b"", *, wait: Optional[float] = None) -> None:
        """Queues one packet for session `session_name` of manager
        `dest_manager`. Delivery is best effort: a destination found gone is
        reported later through on_send_failure. Raises SessionLinkError when
        the library refuses: code NOT_STARTED (the session is not registered
        in a started manager), RESOURCES (that manager's outgoing list is
        full), NAME_INVALID, INVALID_ARGUMENT.

        With `wait` (seconds, above 0), the post returns only once the
        packet is in the destination's ring, waiting for room while the ring
        is full, and raises when that cannot be: TIMED_OUT (no room came in
        time), BUSY (the destination kept its queue locked), NO_SUCH_OBJECT
        (it is not running), INVALID_ARGUMENT (larger than its ring)."""
        if self._handle is None:
            raise ClosedError("the session is closed", function="SessionPostPacket")
        if not INT32_MIN <= msg_type <= INT32_MAX:
            raise ValueError(f"msg_type {msg_type} is not a 32-bit integer")
        body = _library.body_bytes(data)
        if len(body) > INT32_MAX:
            raise ValueError("data longer than 2 GiB")
        p = _library.PacketData()
        p.version = 1
        p.destManager = _library.name_bytes(dest_manager)
        p.sessionName = _library.name_bytes(session_name)
        p.msgType = msg_type
        p.dataLen = len(body)
        # Points into the bytes object, which lives through the call; the
        # library copies the body before it returns.
        p.data = ctypes.cast(ctypes.c_char_p(body), ctypes.POINTER(ctypes.c_ubyte))
        if wait is not None and wait > 0:
            ms = min(2 ** 31 - 1, math.ceil(wait * 1000))
            if not self._lib.SessionPostPacketWait(self._handle, ctypes.byref(p), ms):
                raise _library.failure("SessionPostPacketWait", False,
                                       f"not written to {dest_manager!r} session "
                                       f"{session_name!r}")
            return
        if not self._lib.SessionPostPacket(self._handle, ctypes.byref(p)):
            raise _library.failure("SessionPostPacket", False,
                                   f"cannot post to {dest_manager!r} session {session_name!r}")

    def close(self) -> None:
        """Gives back the caller's reference; the manager keeps its own until
        it stops."""
        if self._handle is not None and self._owner is None:
            self._lib.SessionDestroy(self._handle)
            self._handle = None

    def _on_recv(self, _user: int, packet: "ctypes._Pointer[_library.PacketData]") -> None:
        try:
            if self.on_packet is None:
                return
            p = packet.contents
            n = p.dataLen if p.data and p.dataLen > 0 else 0
            data = ctypes.string_at(p.data, n) if n else b""
            text = _library.text_of
            self.on_packet(Packet(text(p.srcManager), text(p.destManager), text(p.sessionName),
                                  p.msgType, data))
        except BaseException as e:  # noqa: B902 - handed to dispatch(), which raises it
            self._report(e)

    def _on_fail(self, _user: int, manager_name: Optional[bytes]) -> None:
        try:
            if self.on_send_failure is not None:
                self.on_send_failure(_library.text_of(manager_name))
        except BaseException as e:  # noqa: B902
            self._report(e)

    def _on_undelivered(self, _user: int, dest: Optional[bytes], session: Optional[bytes],
                        msg_type: int, reason: int) -> None:
        try:
            handler = self._on_undelivered_handler
            if handler is not None:
                try:
                    why: int = DestOutcome(reason)
                except ValueError:
                    why = reason  # an outcome this binding does not know yet
                handler(_library.text_of(dest), _library.text_of(session), msg_type, why)
        except BaseException as e:  # noqa: B902
            self._report(e)

    def _report(self, error: BaseException) -> None:
        if self._error_sink is not None:
            self._error_sink(error)

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass


# The manager's side of a registration: a Manager calls join() once the
# library has registered the session, and leave() when it lets it go.
def join(session: Session, owner: Owner, name: str, errors: ErrorSink) -> None:
    """Marks `session` as registered in `owner` under `name`; its handlers'
    exceptions go to `errors`."""
    session._owner = owner
    session._registered_as = name
    session._error_sink = errors


def leave(session: Session) -> None:
    """Marks `session` as registered nowhere (its manager stopped)."""
    session._owner = None
    session._registered_as = None
    session._error_sink = None
