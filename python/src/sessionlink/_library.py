"""Finds and loads the sessionlink shared library and declares its functions.

Order: the file SESSIONLINK_LIBRARY names; the package's own copy beside this
file; the system loader.
"""
from __future__ import annotations

import ctypes
import ctypes.util
import glob
import os
import sys
import threading
from typing import Dict, List, Optional, Union

from .errors import ErrorCode, LibraryNotFoundError, SessionLinkError

ENVIRONMENT_VARIABLE = "SESSIONLINK_LIBRARY"

# What a packet body or region data may be given as.
Buffer = Union[bytes, bytearray, memoryview]


class PacketData(ctypes.Structure):
    """tagSharePacketData: packed, as the header declares it."""

    _pack_ = 1
    _fields_ = [
        ("version", ctypes.c_short),
        ("destManager", ctypes.c_char_p),
        ("srcManager", ctypes.c_char_p),
        ("sessionName", ctypes.c_char_p),
        ("msgType", ctypes.c_int),
        ("dataLen", ctypes.c_int),
        ("data", ctypes.POINTER(ctypes.c_ubyte)),
    ]


_u64 = ctypes.c_ulonglong

# The counters of SessionManagerStats, in their order after size and reserved.
STATS_FIELDS = (
    "posted", "postRefused", "written", "droppedRingFull", "droppedDestGone",
    "droppedLockTimeout", "droppedTooLarge", "droppedCannotTell", "droppedOther",
    "discardedOutgoing", "noticesRaised", "recordsRead", "handed", "droppedNoHandler",
    "droppedAtIncomingCap", "discardedIncoming", "corruptRecords", "waitsTimedOut",
    "waitsRefused", "ringRecords", "ringBytesUsed", "ringCapacity", "waitingForOwner",
)
# The fields of SessionManagerDestStats, the same way.
DEST_STATS_FIELDS = (
    "written", "droppedRingFull", "gone", "lockTimedOut", "tooLarge", "cannotTell", "other",
    "waitsTimedOut", "lastOutcome", "lastOutcomeAgeMs", "ringCapacity", "ringRecords",
    "ringBytesUsed",
)


class ManagerStats(ctypes.Structure):
    """SessionManagerStats: a size, a reserved word, then 8-byte counters."""

    _fields_ = [("size", ctypes.c_uint), ("reserved", ctypes.c_uint)] + [
        (f, _u64) for f in STATS_FIELDS]


class DestStats(ctypes.Structure):
    """SessionManagerDestStats, laid out as ManagerStats."""

    _fields_ = [("size", ctypes.c_uint), ("reserved", ctypes.c_uint)] + [
        (f, _u64) for f in DEST_STATS_FIELDS]


class SessionCreatorNode(ctypes.Structure):
    """tagSessionCreatorNode: one pointer, passed by value."""

    _fields_ = [("creator", ctypes.c_void_p)]


# The handler types: C calling convention on every platform (__cdecl).
RecvPacketHandler = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(PacketData))
SendFailHandler = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p)
UndeliveredHandler = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p,
                                      ctypes.c_int, ctypes.c_int)
LogHandler = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                              ctypes.c_char_p)

_v, _p, _b, _i, _s = ctypes.c_void_p, ctypes.c_char_p, ctypes.c_bool, ctypes.c_int, ctypes.c_ulong

# Every function of the header that the package calls: name: (result type,
# argument types). The tests hold this table and UNBOUND against the
# header's exports.
FUNCTIONS = {
    "ShareMemoryCreate": (_v, []),
    "ShareMemoryDestroy": (None, [_v]),
    "ShareMemoryInit": (_b, [_v, _p, _s]),
    "ShareMemoryConnect": (_b, [_v, _p]),
    "ShareMemoryDisconnect": (_b, [_v]),
    "ShareMemoryGetName": (_p, [_v]),
    "ShareMemoryCheckInit": (_b, [_v]),
    "ShareMemoryGetLength": (_s, [_v]),
    "ShareMemoryGetBuffer": (ctypes.POINTER(ctypes.c_ubyte), [_v]),
    "ShareMemoryGetUseLength": (_s, [_v]),
    "ShareMemoryAppendData": (_b, [_v, ctypes.c_char_p, _s]),
    "ShareMemoryGetHandle": (_v, [_v]),
    "SessionManagerCreate": (_v, []),
    "SessionManagerDestroy": (None, [_v]),
    "SessionManagerStart": (_b, [_v, _p]),
    "SessionManagerStop": (_b, [_v]),
    "SessionManagerWaitForEnd": (_i, [_v]),
    "SessionManagerInitSession": (_b, [_v, _v, _p]),
    "SessionManagerGetSession": (_v, [_v, _p]),
    "SessionManagerCheckDestActive": (_b, [_v, _p]),
    "SessionManagerDispatch": (_i, [_v, _i]),
    "SessionManagerGetDispatchFd": (_i, [_v]),
    "SessionCreate": (_v, []),
    "SessionDestroy": (None, [_v]),
    "SessionPostPacket": (_b, [_v, ctypes.POINTER(PacketData)]),
    "SessionSetUserData": (None, [_v, _v]),
    "SessionSetRecvPacketHandler": (None, [_v, RecvPacketHandler]),
    "SessionSetSendFailHandler": (None, [_v, SendFailHandler]),
    "SessionSetUndeliveredHandler": (None, [_v, UndeliveredHandler]),
    "SessionPostPacketWait": (_b, [_v, ctypes.POINTER(PacketData), _i]),
    "SessionManagerFlush": (_b, [_v, _i]),
    "SessionManagerGetStats": (_b, [_v, ctypes.POINTER(ManagerStats)]),
    "SessionManagerGetDestStats": (_b, [_v, _p, ctypes.POINTER(DestStats)]),
    "SessionLinkGetLastError": (_i, []),
    "SessionLinkErrorString": (_p, [_i]),
    "SessionLinkGetVersion": (_p, []),
    "SessionLinkSetSpinBudget": (_i, [_i]),
    "SessionLinkSetLogHandler": (_b, [LogHandler, _v, _i]),
    "SessionFactoryRegSessionCreator": (_b, [_p, SessionCreatorNode]),
}

# Exports of the header the package leaves out on purpose, with the reason.
UNBOUND: Dict[str, str] = {}


def candidates() -> List[str]:
    """Where the library is looked for, in order."""
    found: List[str] = []
    explicit = os.environ.get(ENVIRONMENT_VARIABLE)
    if explicit:
        return [explicit]
    here = os.path.dirname(os.path.abspath(__file__))
    if sys.platform == "win32":
        found += glob.glob(os.path.join(here, "sessionlink.dll"))
        found.append("sessionlink.dll")
    else:
        found += sorted(glob.glob(os.path.join(here, "libsessionlink.so*")), key=len)
        found.append("libsessionlink.so.0.1")
        system = ctypes.util.find_library("sessionlink")
        if system:
            found.append(system)
    return found


def load(path: Optional[str] = None) -> ctypes.CDLL:
    """Loads the library from path, or from the first candidate that loads."""
    tried = []
    for candidate in [path] if path else candidates():
        try:
            lib = ctypes.CDLL(candidate)
        except OSError as e:
            tried.append(f"{candidate}: {e}")
            continue
        for name, (restype, argtypes) in FUNCTIONS.items():
            f = getattr(lib, name)
            f.restype = restype
            f.argtypes = argtypes
        return lib
    raise LibraryNotFoundError(
        "cannot load the sessionlink library (set " + ENVIRONMENT_VARIABLE +
        " to its path); tried: " + "; ".join(tried), function="load")


_lock = threading.Lock()
_lib: Optional[ctypes.CDLL] = None


def library() -> ctypes.CDLL:
    """The library of this process, loaded on first use."""
    global _lib
    with _lock:
        if _lib is None:
            _lib = load()
        return _lib


def last_error() -> int:
    """The code the last library call of this thread left (ErrorCode.OK
    after a success)."""
    return int(library().SessionLinkGetLastError())


def failure(function: str, result: object, what: str) -> SessionLinkError:
    """The exception for a call of `function` that just returned the failure
    value `result`: its code and text from the library. Call it before any
    other library call of this thread, which would overwrite the code."""
    lib = library()
    raw = int(lib.SessionLinkGetLastError())
    reason = (lib.SessionLinkErrorString(raw) or b"").decode("ascii", "replace")
    try:
        code: int = ErrorCode(raw)
    except ValueError:
        code = raw
    name = code.name if isinstance(code, ErrorCode) else str(raw)
    return SessionLinkError(f"{what}: {reason} ({name})", function=function, result=result,
                            code=code, reason=reason)


def name_bytes(text: str) -> bytes:
    """A name as the library takes it: UTF-8, with the bytes a name read
    from the library could not decode given back as they were."""
    return text.encode("utf-8", "surrogateescape")


def text_of(raw: Optional[bytes]) -> str:
    """A name or text from the library ("" for none), the inverse of
    name_bytes."""
    return raw.decode("utf-8", "surrogateescape") if raw else ""


def body_bytes(data: object) -> bytes:
    """The bytes of a packet body or region data: bytes, bytearray,
    memoryview or another object of the buffer protocol. A str is refused
    (which encoding is the caller's to choose), and so is an int, which
    bytes() would take as a count of zero bytes."""
    if isinstance(data, bytes):
        return data
    if isinstance(data, str):
        raise TypeError("data must be a bytes-like object, not str: encode it first "
                        "(text.encode())")
    try:
        return bytes(memoryview(data))
    except TypeError:
        raise TypeError("data must be a bytes-like object (bytes, bytearray, memoryview), "
                        f"not {type(data).__name__}") from None

