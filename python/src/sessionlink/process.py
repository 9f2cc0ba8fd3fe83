"""What the library keeps per process rather than per manager: its version,
the spin budget, the log handler and the session-creator registry."""
from __future__ import annotations

import atexit
import ctypes
import enum
import threading
from typing import Callable, Dict, Optional, Tuple

from . import _library

# SessionLinkSetSpinBudget takes at most this; a larger value means it.
MAX_SPIN_US = 1_000_000


class LogLevel(enum.IntEnum):
    """SESSIONLINK_LOG_*: a handler set for a level gets the events of that
    level and the more severe ones."""

    ERROR = 1
    WARNING = 2
    INFO = 3


class LogEvent(enum.IntEnum):
    """SESSIONLINK_EVENT_*: what happened (see the C header for each)."""

    DEST_GONE = 1
    QUEUE_RESET = 2
    LOCK_TIMED_OUT = 3
    CAP_REACHED = 4
    STALE_RECLAIMED = 5
    NO_HANDLER = 6


LogHandler = Callable[[LogLevel, LogEvent, str], None]


def library_version() -> str:
    """The version of the library that is loaded, "MAJOR.MINOR.PATCH"."""
    return _library.text_of(_library.library().SessionLinkGetVersion())


def set_spin_budget(microseconds: Optional[int]) -> Optional[int]:
    """Sets how long the waiting threads of every manager of the process
    watch memory before they sleep: None for the adaptive default, 0 for no
    spinning, else up to that many microseconds per wait (at most
    MAX_SPIN_US; more means that). Takes the place of the environment
    variable SESSIONLINK_SPIN_US from each thread's next wait on. Returns the
    budget in force before, in the same terms, so that it can be put back."""
    if microseconds is None:
        raw = -1
    elif isinstance(microseconds, bool) or not isinstance(microseconds, int):
        raise TypeError(f"microseconds must be an int or None, not "
                        f"{type(microseconds).__name__}")
    elif microseconds < 0:
        raise ValueError(f"a spin budget of {microseconds} us: None is the adaptive one")
    else:
        raw = min(microseconds, MAX_SPIN_US)
    before = int(_library.library().SessionLinkSetSpinBudget(raw))
    return None if before < 0 else before


# The log handler. The library is given one C function for the life of the
# process, _trampoline, always at the most verbose level; the Python handler
# and its level are swapped behind it. So no ctypes callback is ever freed
# while a library thread may be entering it, and two setters on different
# threads cannot leave the library with one level and Python with another's
# handler. The library's setter is still called on every change: it returns
# only once the calls begun before it have ended (but for a call on the
# setter's own thread), so that after clear_log_handler() returns the old
# handler runs no more.
_handler: Optional[Tuple[LogHandler, LogLevel]] = None
_installed = False
_install_lock = threading.Lock()


def _enum(kind, value):  # type: ignore[no-untyped-def]
    try:
        return kind(value)
    except ValueError:
        return value  # a level or event this binding does not know yet


def _on_event(_user: Optional[int], level: int, event: int, text: Optional[bytes]) -> None:
    current = _handler
    if current is None or level > current[1]:
        return
    # An exception leaves through ctypes, which hands it to
    # sys.unraisablehook; the library is not told.
    current[0](_enum(LogLevel, level), _enum(LogEvent, event), _library.text_of(text))


_trampoline = _library.LogHandler(_on_event)


def _point_library_at_trampoline() -> None:
    global _installed
    lib = _library.library()
    with _install_lock:
        if not _installed:
            # Before the interpreter goes, so that no library thread calls
            # into it while it is being torn down.
            atexit.register(_turn_library_off)
            _installed = True
    if not lib.SessionLinkSetLogHandler(_trampoline, None, int(LogLevel.INFO)):
        raise _library.failure("SessionLinkSetLogHandler", False, "cannot set the log handler")


def _turn_library_off() -> None:
    global _handler
    _handler = None
    _library.library().SessionLinkSetLogHandler(_library.LogHandler(), None, 0)


def set_log_handler(handler: Optional[LogHandler], level: LogLevel = LogLevel.WARNING) -> None:
    """Sets the process's one log handler: handler(level, event, text) for
    each rare event of any manager of the process (a destination found
    gone, a ring reset, a queue kept locked, a cap reached, ...) of `level`
    or a more severe one. None clears it, as clear_log_handler() does.

    It runs on the library's thread that met the event (a manager's send or
    receive worker, a thread inside post(), the owner thread inside
    dispatch()), not in general the thread that set it, and that worker
    waits for it: it must return promptly, and may call only
    library_version(), Manager.stats() and set_log_handler() or
    clear_log_handler() of this library (a queue.Queue is the way to hand
    an event to another thread). An exception it raises goes to
    sys.unraisablehook (printed to stderr by default); the handler stays
    set. The binding keeps the handler alive while it is set."""
    global _handler
    if handler is None:
        clear_log_handler()
        return
    if not callable(handler):
        raise TypeError(f"the log handler must be callable, not {type(handler).__name__}")
    try:
        wanted = LogLevel(level)
    except ValueError:
        raise ValueError(f"{level!r} is no log level (LogLevel.ERROR, WARNING or INFO)") from None
    _handler = (handler, wanted)
    _point_library_at_trampoline()


def clear_log_handler() -> None:
    """Clears the log handler. Once this returns the old one runs no more,
    except for a call under way on this thread (a handler that clears
    itself)."""
    global _handler
    _handler = None
    if _installed:
        _point_library_at_trampoline()


# Creators registered from this process: the library keeps the pointer for
# the life of the process, so the object it points into must live as long.
_creators: Dict[str, object] = {}
_creators_lock = threading.Lock()


def register_session_creator(name: str, creator: object = None) -> None:
    """Records `creator` under `name` in the process's session-creator
    registry, where modules loaded into one process announce the sessions
    they can create: one creator per name, the first one stays. `creator`
    is the caller's opaque value, kept as given and never called by the
    library: an int (an address), a ctypes pointer or function, or None. The
    library offers no lookup: it only tells a second module that the name
    is taken. Raises SessionLinkError with code NAME_IN_USE then. Any name
    is accepted, the empty one too."""
    if not isinstance(name, str):
        raise TypeError(f"name must be a str, not {type(name).__name__}")
    if creator is None or isinstance(creator, int):
        address = creator
    elif isinstance(creator, str):
        # ctypes would point at a converted copy that lives only for the call.
        raise TypeError("creator must be an int, a ctypes pointer or function, or None, not str")
    else:
        try:
            address = ctypes.cast(creator, ctypes.c_void_p).value  # type: ignore[arg-type]
        except ctypes.ArgumentError:
            raise TypeError("creator must be an int, a ctypes pointer or function, or None, "
                            f"not {type(creator).__name__}") from None
    node = _library.SessionCreatorNode(address)
    with _creators_lock:
        if not _library.library().SessionFactoryRegSessionCreator(_library.name_bytes(name),
                                                                   node):
            raise _library.failure("SessionFactoryRegSessionCreator", False,
                                   f"cannot register a session creator as {name!r}")
        _creators[name] = creator
