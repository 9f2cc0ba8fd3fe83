"""sessionlink: messaging between processes on one machine.

A ctypes binding of the sessionlink library (libsessionlink.so or
sessionlink.dll), found through the environment variable SESSIONLINK_LIBRARY,
the package's own copy, or the system loader.
"""
from .errors import ClosedError, ErrorCode, LibraryNotFoundError, SessionLinkError
from .manager import Manager
from .process import (LogEvent, LogHandler, LogLevel, clear_log_handler, library_version,
                      register_session_creator, set_log_handler, set_spin_budget)
from .session import (DestOutcome, Packet, PacketHandler, SendFailureHandler, Session,
                      UndeliveredHandler)
from .share_memory import ShareMemory

__version__ = "0.1.0"

__all__ = [
    "ClosedError",
    "DestOutcome",
    "ErrorCode",
    "LibraryNotFoundError",
    "LogEvent",
    "LogHandler",
    "LogLevel",
    "Manager",
    "Packet",
    "PacketHandler",
    "SendFailureHandler",
    "Session",
    "SessionLinkError",
    "UndeliveredHandler",
    "ShareMemory",
    "clear_log_handler",
    "library_version",
    "register_session_creator",
    "set_log_handler",
    "set_spin_budget",
]
