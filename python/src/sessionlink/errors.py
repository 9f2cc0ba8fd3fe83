"""Exceptions of the sessionlink binding.

Every failing library call raises a SessionLinkError that says which
function failed, what it returned, and why: ``code``, the library's
last-error code for the call (an ErrorCode), read right after it, and its
text in the message.
"""
from __future__ import annotations

import enum
from typing import Optional


class ErrorCode(enum.IntEnum):
    """The library's failure codes (SESSIONLINK_OK and SESSIONLINK_E_* in
    sessionlink.h); each compares equal to its number."""

    OK = 0
    INVALID_ARGUMENT = 1
    NAME_INVALID = 2
    HANDLE_NOT_LIVE = 3
    WRONG_FAMILY = 4
    WRONG_THREAD = 5
    NOT_STARTED = 6
    ALREADY_STARTED = 7
    NAME_IN_USE = 8
    NO_SUCH_OBJECT = 9
    ACCESS_DENIED = 10
    RESOURCES = 11
    CORRUPT = 12
    TIMED_OUT = 13
    NOT_SUPPORTED = 14
    SYSTEM = 15
    BUSY = 16
    NAMESPACE_INVALID = 17


class SessionLinkError(Exception):
    """A library call failed.

    Attributes:
        function: the library function that failed (e.g. "SessionManagerStart").
        result: what it returned (False, None, -1).
        code: the library's reason for the failure: an ErrorCode (a plain int
            for a code this binding does not know); None where the failure is
            the binding's own (a closed object, a library that cannot load).
        reason: the library's text for the code ("name in use"), or "".
    """

    def __init__(self, message: str, *, function: str = "", result: object = None,
                 code: Optional[int] = None, reason: str = "") -> None:
        super().__init__(message)
        self.function = function
        self.result = result
        self.code = code
        self.reason = reason


class LibraryNotFoundError(SessionLinkError, OSError):
    """The shared library could not be found or loaded."""


class ClosedError(SessionLinkError):
    """The object was closed (or its manager stopped) and cannot be used."""
