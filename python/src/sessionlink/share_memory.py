"""ShareMemory: a named shared-memory region of fixed capacity that its
users append bytes to and read back."""
from __future__ import annotations

import ctypes
from typing import Optional

from . import _library
from .errors import ClosedError, ErrorCode
from ._library import Buffer, name_bytes, text_of


class ShareMemory:
    """A named region: create() makes it (capacity bytes of data), open()
    connects to one another process made. append() adds bytes behind those
    used; read() returns the bytes used so far. Appends from several users
    are not serialised by the library."""

    def __init__(self) -> None:
        self._lib = _library.library()
        self._handle: Optional[int] = self._lib.ShareMemoryCreate()
        if not self._handle:
            raise _library.failure("ShareMemoryCreate", None, "cannot make a region object")

    @classmethod
    def create(cls, name: str, capacity: int) -> "ShareMemory":
        m = cls()
        m.init(name, capacity)
        return m

    @classmethod
    def open(cls, name: str) -> "ShareMemory":
        m = cls()
        m.connect(name)
        return m

    def _live(self, function: str) -> int:
        if self._handle is None:
            raise ClosedError("the region object is closed", function=function)
        return self._handle

    def init(self, name: str, capacity: int) -> None:
        if not self._lib.ShareMemoryInit(self._live("ShareMemoryInit"), name_bytes(name), capacity):
            raise _library.failure("ShareMemoryInit", False,
                                   f"cannot create region {name!r} of {capacity} bytes")

    def connect(self, name: str) -> None:
        if not self._lib.ShareMemoryConnect(self._live("ShareMemoryConnect"), name_bytes(name)):
            raise _library.failure("ShareMemoryConnect", False,
                                   f"cannot connect to region {name!r}")

    def disconnect(self) -> None:
        if not self._lib.ShareMemoryDisconnect(self._live("ShareMemoryDisconnect")):
            raise _library.failure("ShareMemoryDisconnect", False, "cannot disconnect")

    @property
    def connected(self) -> bool:
        return self._handle is not None and bool(self._lib.ShareMemoryCheckInit(self._handle))

    @property
    def name(self) -> str:
        return text_of(self._lib.ShareMemoryGetName(self._live("ShareMemoryGetName")))

    @property
    def capacity(self) -> int:
        return int(self._lib.ShareMemoryGetLength(self._live("ShareMemoryGetLength")))

    @property
    def used(self) -> int:
        if not self.connected:
            return 0
        return int(self._lib.ShareMemoryGetUseLength(self._live("ShareMemoryGetUseLength")))

    @property
    def native_handle(self) -> Optional[int]:
        """The region's native handle: on Windows its file mapping HANDLE
        (the region's own: never close it), on Linux an opaque token no
        system call takes; None while the object holds no region."""
        h = self._lib.ShareMemoryGetHandle(self._live("ShareMemoryGetHandle"))
        if not h:
            if _library.last_error() in (ErrorCode.OK, ErrorCode.NOT_STARTED):
                return None
            raise _library.failure("ShareMemoryGetHandle", None, "no native handle")
        if h == ctypes.c_void_p(-1).value:
            raise _library.failure("ShareMemoryGetHandle", h, "no native handle")
        return int(h)

    def append(self, data: Buffer) -> None:
        body = _library.body_bytes(data)
        if not self._lib.ShareMemoryAppendData(self._live("ShareMemoryAppendData"), body,
                                               len(body)):
            error = _library.failure("ShareMemoryAppendData", False,
                                     f"cannot append {len(body)} bytes")
            if error.code == ErrorCode.RESOURCES:
                error.args = (f"{error}; {max(0, self.capacity - self.used)} bytes left",)
            raise error

    def read(self, offset: int = 0, size: Optional[int] = None) -> bytes:
        """The used bytes from offset (size of them, or all)."""
        h = self._live("ShareMemoryGetBuffer")
        buf = self._lib.ShareMemoryGetBuffer(h)
        if not buf:
            raise _library.failure("ShareMemoryGetBuffer", None, "cannot read the region")
        # `used` is written by other processes: never read past capacity.
        end = min(self.used, self.capacity)
        if offset < 0 or offset > end:
            raise ValueError(f"offset {offset} outside the {end} bytes used")
        n = end - offset if size is None else max(0, min(size, end - offset))
        return ctypes.string_at(ctypes.addressof(buf.contents) + offset, n)

    def close(self) -> None:
        if self._handle is not None:
            self._lib.ShareMemoryDestroy(self._handle)
            self._handle = None

    def __enter__(self) -> "ShareMemory":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass
