"""sessionlink: messaging between processes on one machine.

A ctypes binding of the sessionlink library (libsessionlink.so or
sessionlink.dll), found through the environment variable SESSIONLINK_LIBRARY,
the package's own copy, or the system loader.
"""
from .errors import ClosedError, ErrorCode, LibraryNotFoundError, SessionLinkError
from .manager import Manager
from .session import Packet, PacketHandler, SendFailureHandler, Session
from .share_memory import ShareMemory

__version__ = "0.1.0"

__all__ = [
    "ClosedError",
    "ErrorCode",
    "LibraryNotFoundError",
    "Manager",
    "Packet",
    "PacketHandler",
    "SendFailureHandler",
    "Session",
    "SessionLinkError",
    "ShareMemory",
]
