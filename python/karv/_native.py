"""The C library libkarv, loaded through ctypes, with each function's signature.

The library is loaded at the first call that needs it, not at import, so
that `import karv` works in a build that has not made the library yet. It
is looked for, in this order:

1. the file named by the environment variable KARV_LIBRARY;
2. the library that `pip install` built and put beside this module;
3. the system's, by its soname (Debian's package libkarv1).
"""

from __future__ import annotations

import ctypes
import os
import sys
import threading
from typing import Any, Callable, List, Optional, Tuple

# The library's file names: the one pip's build puts in the package, and
# the soname the system's dynamic loader knows it by. Only version 1 of
# the interface is declared below.
if sys.platform == "win32":
    LIBRARY_FILE = "karv.dll"
    SYSTEM_NAME = "karv.dll"
elif sys.platform == "darwin":
    LIBRARY_FILE = "libkarv.1.dylib"
    SYSTEM_NAME = "libkarv.1.dylib"
else:
    LIBRARY_FILE = "libkarv.so.1"
    SYSTEM_NAME = "libkarv.so.1"

NOT_FOUND = ctypes.c_size_t(-1).value

MOUNT_FIRST = 0
MOUNT_LAST = 1

_reader_p = ctypes.c_void_p
_size_t = ctypes.c_size_t
_u32 = ctypes.c_uint32
_u64 = ctypes.c_uint64
_int = ctypes.c_int
_str = ctypes.c_char_p
_ptr = ctypes.c_void_p

class Request(ctypes.Structure):
    """karv_request: one read of karv_read_many."""

    _fields_ = [
        ("index", ctypes.c_size_t),
        ("position", ctypes.c_uint64),
        ("buffer", ctypes.c_void_p),
        ("count", ctypes.c_size_t),
        ("got", ctypes.c_size_t),
        ("error", ctypes.c_int),
    ]


# karv_io: an archive read through the program's own calls.
READ_AT = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_uint64, ctypes.c_void_p,
                           ctypes.c_size_t, ctypes.POINTER(ctypes.c_size_t))
CLOSE = ctypes.CFUNCTYPE(None, ctypes.c_void_p)


class Io(ctypes.Structure):
    """karv_io, which the library copies at the call."""

    _fields_ = [
        ("user", ctypes.c_void_p),
        ("read_at", READ_AT),
        ("size", ctypes.c_uint64),
        ("close", CLOSE),
    ]


# name: (result type, argument types)
_SIGNATURES = {
    "karv_version": (_str, []),
    "karv_last_error": (_str, []),
    "karv_last_error_code": (_int, []),
    "karv_last_errno": (_int, []),
    "karv_last_problem_count": (_size_t, []),
    "karv_last_problem": (_str, [_size_t]),
    "karv_open_file": (_reader_p, [_str]),
    "karv_open_memory": (_reader_p, [_ptr, _size_t]),
    "karv_open_io": (_reader_p, [ctypes.POINTER(Io)]),
    "karv_close": (None, [_reader_p]),
    "karv_entry_count": (_size_t, [_reader_p]),
    "karv_find": (_size_t, [_reader_p, _str]),
    "karv_entry_name": (_str, [_reader_p, _size_t]),
    "karv_entry_size": (_u32, [_reader_p, _size_t]),
    "karv_entry_hash": (_u32, [_reader_p, _size_t]),
    "karv_entry_offset": (_u32, [_reader_p, _size_t]),
    "karv_read_all": (_int, [_reader_p, _size_t, _ptr, _size_t]),
    "karv_read_many": (_int, [_reader_p, ctypes.POINTER(Request), _size_t]),
    "karv_name_hash": (_u32, [_str]),
    "karv_search_path_new": (_ptr, []),
    "karv_search_path_free": (None, [_ptr]),
    "karv_mount_file_at": (_int, [_ptr, _str, _str, _int]),
    "karv_mount_directory_at": (_int, [_ptr, _str, _str, _int]),
    "karv_unmount": (_int, [_ptr, _str]),
    "karv_file_open": (_ptr, [_ptr, _str]),
    "karv_file_size": (_u64, [_ptr]),
    "karv_file_read": (_int, [_ptr, _u64, _ptr, _size_t, ctypes.POINTER(_size_t)]),
    "karv_file_close": (None, [_ptr]),
    "karv_list": (_ptr, [_ptr, _str]),
    "karv_listing_count": (_size_t, [_ptr]),
    "karv_listing_name": (_str, [_ptr, _size_t]),
    "karv_listing_is_directory": (_int, [_ptr, _size_t]),
    "karv_listing_free": (None, [_ptr]),
    "karv_writer_create": (_ptr, [_str]),
    "karv_writer_add": (_int, [_ptr, _str, _ptr, _size_t]),
    "karv_writer_add_file": (_int, [_ptr, _str, _str]),
    "karv_writer_add_directory": (_int, [_ptr, _str, _str]),
    "karv_writer_commit": (_int, [_ptr]),
    "karv_writer_discard": (None, [_ptr]),
}

_lock = threading.Lock()
_library: Optional[Any] = None


def candidates() -> List[str]:
    """The files the library is looked for at, in order."""
    chosen = os.environ.get("KARV_LIBRARY")
    if chosen:
        return [chosen]
    found = []
    beside = os.path.join(os.path.dirname(os.path.abspath(__file__)), LIBRARY_FILE)
    if os.path.exists(beside):
        found.append(beside)
    found.append(SYSTEM_NAME)
    return found


def library() -> Any:
    """The loaded library, its functions declared; loaded at the first call."""
    global _library
    if _library is not None:
        return _library
    with _lock:
        if _library is None:
            tried = []
            loaded = None
            for path in candidates():
                try:
                    loaded = ctypes.CDLL(path)
                    break
                except OSError as e:
                    tried.append(str(e))
            if loaded is None:
                raise OSError(
                    "karv: cannot load the library libkarv (set KARV_LIBRARY to its path, "
                    "or install the package libkarv1): " + "; ".join(tried)
                )
            for name, (result, arguments) in _SIGNATURES.items():
                function = getattr(loaded, name)
                function.restype = result
                function.argtypes = arguments
            _library = loaded
    return _library


def _uninitialised_bytes() -> Optional[Callable[[int], Tuple[Any, int]]]:
    """CPython's way to a bytes object whose bytes a call fills before
    anyone sees it: PyBytes_FromStringAndSize(NULL, size) leaves them
    unwritten, where ctypes' buffers are zero-filled first and then copied
    into a bytes object. None elsewhere (PyPy), or where the layout of a
    bytes object is not the one checked here."""
    if sys.implementation.name != "cpython" or not hasattr(ctypes, "pythonapi"):
        return None
    try:
        make = ctypes.pythonapi.PyBytes_FromStringAndSize
        make.argtypes = [ctypes.c_void_p, ctypes.c_ssize_t]
        make.restype = ctypes.py_object
        data = ctypes.pythonapi.PyBytes_AsString
        data.argtypes = [ctypes.py_object]
        data.restype = ctypes.c_void_p
    except AttributeError:
        return None
    # The bytes lie at a fixed place in the object, past its header: the
    # address is id() plus that, checked once against the C API's answer.
    header = sys.getsizeof(b"") - 1
    probe = make(None, 2)
    if data(probe) != id(probe) + header:
        return None

    def fresh(size: int) -> Tuple[Any, int]:
        made = make(None, size)
        return made, id(made) + header

    return fresh



_FRESH = _uninitialised_bytes()


def new_buffer(size: int) -> Tuple[Any, int]:
    """Room for `size` bytes that a library call fills: the holder, for
    buffer_bytes once filled, and the address to fill. On CPython the holder
    is the bytes object itself, its bytes not written (neither zero-filled
    nor copied afterwards); it must not be handed out before it is filled.
    Elsewhere, a ctypes buffer. Never 0 bytes: CPython's empty bytes is
    shared."""
    if _FRESH is None:
        buffer = ctypes.create_string_buffer(size)
        return buffer, ctypes.addressof(buffer)
    return _FRESH(size)


def buffer_bytes(holder: Any, length: int) -> bytes:
    """The first `length` bytes of a filled new_buffer."""
    if isinstance(holder, bytes):
        return holder if length == len(holder) else holder[:length]
    return holder.raw[:length]
