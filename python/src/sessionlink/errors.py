"""Exceptions of the sessionlink binding.

The library reports a failure only as its function's failure value (false,
null, -1). Every failure here is a SessionLinkError that says which function
failed and what it returned; ``code`` stays None until the library reports
reasons of its own, and will then carry them (subclasses per reason can be
added below without changing what callers catch).
"""
from __future__ import annotations

from typing import Optional


class SessionLinkError(Exception):
    """A library call failed.

    Attributes:
        function: the library function that failed (e.g. "SessionManagerStart").
        result: what it returned (False, None, -1).
        code: the library's failure reason, once it reports one; None until then.
    """

    def __init__(self, message: str, *, function: str = "", result: object = None,
                 code: Optional[int] = None) -> None:
        super().__init__(message)
        self.function = function
        self.result = result
        self.code = code


class LibraryNotFoundError(SessionLinkError, OSError):
    """The shared library could not be found or loaded."""


class ClosedError(SessionLinkError):
    """The object was closed (or its manager stopped) and cannot be used."""
