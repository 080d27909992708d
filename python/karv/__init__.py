"""Reading and writing KARV archives, over the C library libkarv.

    import karv

    with karv.Writer("assets.karv") as w:       # committed when the block ends
        w.add("maps/level1.dat", b"level one")
        w.add_directory("build/textures", prefix="textures")

    with karv.open("assets.karv") as archive:
        print(len(archive), archive.names())
        data = archive.read("MAPS/Level1.dat")  # names found as karv_find finds them

    assets = karv.SearchPath()
    assets.mount("base.karv")
    assets.mount("mods", first=True, under="dlc")
    assets.read("dlc/maps/extra.dat")

A name is found whatever the case of its ASCII letters, with '/' or '\\'
between its components; archives store names with '\\'. Names and paths
are str (UTF-8; bytes that are no UTF-8 round-trip as surrogate escapes)
or bytes. Every failure raises a subclass of karv.Error, chosen by the
library's error code; a failed system call the OSError subclass that
open() would raise (FileNotFoundError for a missing archive).

karv.open also reads an archive from its bytes or a binary file object:

    with karv.open(io.BytesIO(data)) as archive: ...
"""

from __future__ import annotations

import ctypes
import errno
import io
import os
import re
import threading
from typing import (Any, Dict, Iterable, Iterator, List, NamedTuple, Optional, Sequence, Tuple,
                    Type, Union)

from . import _native

__all__ = [
    "Archive",
    "ArgumentError",
    "ChangedError",
    "Entry",
    "Error",
    "FormatError",
    "LimitError",
    "NotFoundError",
    "OutOfMemoryError",
    "SearchPath",
    "SystemCallError",
    "Writer",
    "library_version",
    "name_hash",
    "open",
]


def _checkout_version() -> str:
    """The version of the checkout this module is in, as its CMakeLists.txt
    sets it; an installed module has its version in _version.py."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "CMakeLists.txt")
    try:
        with io.open(path, encoding="utf-8") as f:
            found = re.search(r"^project\(dovavure VERSION ([0-9.]+)", f.read(), re.MULTILINE)
    except OSError:
        found = None
    return found.group(1) if found else "0+unknown"


try:
    from ._version import __version__
except ImportError:
    __version__ = _checkout_version()

StrPath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
Name = Union[str, bytes]
Data = Union[bytes, bytearray, memoryview]


# ---- Errors ----------------------------------------------------------------


class Error(Exception):
    """A call of the library failed. `code` is the library's error code
    (karv_last_error_code), `problems` every problem the call found (an
    archive that fails its checks, a directory that cannot be archived),
    the first of which is the message."""

    code: int = 0

    def __init__(self, message: str, problems: Sequence[str] = ()) -> None:
        super().__init__(message)
        self.message = message
        self.problems: List[str] = list(problems) or [message]

    def __str__(self) -> str:
        return self.message

    def __reduce__(self) -> Tuple[Any, ...]:
        return (type(self), (self.message, self.problems), self.__dict__)


class ArgumentError(Error, ValueError):
    """An invalid argument: a name the archive format cannot hold, a name
    added twice, a directory where a file was asked for, a closed object."""

    code = 1


class NotFoundError(Error, KeyError):
    """A name that the archive or search path does not hold."""

    code = 2

    def __str__(self) -> str:  # KeyError would quote it
        return self.message


class SystemCallError(Error, OSError):
    """A system call failed; `errno` says which way (ENOENT, EACCES...).

    As OSError(errno, ...) does, the class is chosen by the errno: a
    missing file raises SystemCallError.FileNotFoundError, which is also the
    built-in FileNotFoundError; EACCES and EPERM a PermissionError, EISDIR an
    IsADirectoryError, and so on. An errno that Python gives no class of its
    own to is SystemCallError itself."""

    code = 3

    def __new__(cls, message: str = "", problems: Sequence[str] = (), number: int = 0,
                filename: Optional[str] = None) -> "SystemCallError":
        if cls is SystemCallError:
            cls = _SYSTEM_CALL_ERRORS.get(type(OSError(number, message)), SystemCallError)
        # OSError's own fields (errno, strerror, filename) are set here, by
        # OSError.__new__, when a subclass defines __new__ as well.
        if filename is None:
            return OSError.__new__(cls, number, message)
        return OSError.__new__(cls, number, message, filename)

    def __init__(self, message: str = "", problems: Sequence[str] = (), number: int = 0,
                 filename: Optional[str] = None) -> None:
        self.message = message
        self.problems = list(problems) or [message]

    def __str__(self) -> str:
        return self.message

    def __reduce__(self) -> Tuple[Any, ...]:
        # Rebuilt through the constructor, which chooses the class again by
        # the errno (an exception from another process, multiprocessing's).
        return (_system_call_error, (self.message, self.problems, self.errno, self.filename),
                self.__dict__)


def _system_call_error(message: str, problems: Sequence[str], number: int,
                       filename: Optional[str]) -> SystemCallError:
    return SystemCallError(message, problems, number, filename)


def _system_call_classes() -> Dict[type, Type[SystemCallError]]:
    """A subclass of SystemCallError for each subclass of OSError that
    OSError's constructor chooses by errno, as SystemCallError.NAME."""
    classes: Dict[type, Type[SystemCallError]] = {}
    for number in sorted(errno.errorcode):
        builtin = type(OSError(number, ""))
        if builtin is OSError or builtin in classes:
            continue
        name = builtin.__name__
        cls = type(name, (SystemCallError, builtin), {
            "__module__": __name__,
            "__qualname__": f"SystemCallError.{name}",
            "__doc__": f"A system call failed with an errno that makes OSError a {name}.",
        })
        setattr(SystemCallError, name, cls)
        classes[builtin] = cls
    return classes


_SYSTEM_CALL_ERRORS = _system_call_classes()


class FormatError(Error):
    """Not a well-formed archive."""

    code = 4


class LimitError(Error):
    """Beyond what the format can hold (50,000 files, 2 GiB)."""

    code = 5


class ChangedError(Error):
    """A file changed after it was opened or mounted, or while it was read."""

    code = 6


class OutOfMemoryError(Error, MemoryError):
    """Memory ran out."""

    code = 7


_ERROR_CLASSES: Sequence[Type[Error]] = (ArgumentError, NotFoundError, SystemCallError,
                                         FormatError, LimitError, ChangedError, OutOfMemoryError)
_ERRORS = {cls.code: cls for cls in _ERROR_CLASSES}


def _text(raw: Optional[bytes]) -> str:
    return "" if raw is None else raw.decode("utf-8", "surrogateescape")


def _last_error(filename: Optional[str] = None) -> Error:
    """The calling thread's last failure in the library, as an exception;
    `filename` is the path of the call, for a SystemCallError."""
    lib = _native.library()
    code = lib.karv_last_error_code()
    message = _text(lib.karv_last_error())
    problems = [_text(lib.karv_last_problem(i)) for i in range(lib.karv_last_problem_count())]
    cls: Type[Error] = _ERRORS.get(code, Error)
    if cls is SystemCallError:
        return SystemCallError(message, problems, lib.karv_last_errno(), filename)
    error = cls(message, problems)
    if cls is Error:
        error.code = code  # a code newer than this module
    return error


def _encode_name(name: Name, what: str = "name") -> bytes:
    """A name or path as the library takes it: UTF-8, without a NUL, which
    would cut it short."""
    if isinstance(name, str):
        encoded = name.encode("utf-8", "surrogateescape")
    elif isinstance(name, (bytes, bytearray)):
        encoded = bytes(name)
    else:
        raise TypeError(f"a {what} is str or bytes, not {type(name).__name__}")
    if b"\0" in encoded:
        raise ArgumentError(f"{_text(encoded)!r}: a {what} cannot hold a NUL character")
    return encoded


def _encode_path(path: StrPath) -> bytes:
    return _encode_name(os.fspath(path), "path")


def _display(path: StrPath) -> str:
    path = os.fspath(path)
    return _text(path) if isinstance(path, bytes) else path


def library_version() -> str:
    """The version of the libkarv that was loaded, "MAJOR.MINOR.PATCH"."""
    return _text(_native.library().karv_version())


def name_hash(name: Name) -> int:
    """The hash that an archive's table gives `name` (capitals folded)."""
    return int(_native.library().karv_name_hash(_encode_name(name)))


# ---- Reading an archive ------------------------------------------------------


class Entry(NamedTuple):
    """One file of an archive's table: its name as stored, its size in
    bytes, its name's hash, and where its bytes start in the archive."""

    name: str
    size: int
    hash: int
    offset: int


class _Stream:
    """A binary file object that the library reads an archive from, through
    karv_io: each read seeks and reads under a lock, as the library may read
    from several threads at once. An exception of the file object fails the
    library's call and is kept, for the thread that made it, as the cause of
    the error that call raises."""

    def __init__(self, file: Any) -> None:
        self.file = file
        self.lock = threading.Lock()
        self.local = threading.local()
        readinto = getattr(file, "readinto", None)
        self.readinto = readinto if callable(readinto) else None

    def read_at(self, user: Any, offset: int, buffer: Optional[int], count: int, got: Any) -> int:
        try:
            done = 0
            if count:
                view = memoryview((ctypes.c_char * count).from_address(buffer)).cast("B")
                with self.lock:
                    self.file.seek(offset)
                    while done < count:
                        n = self._read(view[done:])
                        if n == 0:
                            break
                        done += n
            got[0] = done
            return 0
        except BaseException as e:  # noqa: B036 (kept, raised by the call that failed)
            self.local.error = e
            return -1

    def _read(self, view: memoryview) -> int:
        """Reads into `view`: the number of bytes read, 0 at the end."""
        if self.readinto is not None:
            n = self.readinto(view)
            if n is None:
                raise BlockingIOError(errno.EAGAIN, "the file object has no bytes ready")
        else:
            data = self.file.read(len(view))
            if not isinstance(data, (bytes, bytearray)):
                raise TypeError(f"the file object's read gave {type(data).__name__}, not bytes")
            n = len(data)
            view[:n] = data
        return n

    def take_error(self) -> Optional[BaseException]:
        error = getattr(self.local, "error", None)
        self.local.error = None
        return error


Source = Union[StrPath, Data, Any]


def _is_path(source: Any) -> bool:
    # A path cannot hold a NUL and an archive's header always does: bytes
    # with a NUL are an archive, bytes without one a path, as before.
    if isinstance(source, bytes):
        return b"\0" not in source
    return isinstance(source, str) or hasattr(source, "__fspath__")


class Archive:
    """An open archive, checked whole when it was opened. Use it in a `with`
    block, or close() it: the archive file stays open until then. Once
    open, it may be read from several threads at once; close() must not
    run while another thread uses it.

    `source` is a path (str, bytes without a NUL, or os.PathLike); the
    archive's bytes (bytes are read in place, bytearray, memoryview and any
    other buffer are copied first); or a binary file object, the whole of
    which is the archive: a seekable one is read where the files lie, when
    they are read (it must stay open, and the program must leave its position
    alone, until the archive is closed; closing the archive leaves it open);
    one that cannot seek (a pipe) is read whole at once."""

    def __init__(self, source: Source) -> None:
        self._lib = _native.library()
        self._handle: Optional[int] = None
        # What the library reads until karv_close: the archive's bytes, or
        # the file object with the callback the library calls.
        self._keep: Any = None
        self._stream: Optional[_Stream] = None
        if _is_path(source):
            self.path = _display(source)
            handle = self._lib.karv_open_file(_encode_path(source))
            if not handle:
                raise _last_error(self.path)
            self._handle = handle
            return
        if isinstance(source, io.TextIOBase):
            raise TypeError("karv.open takes a binary file object, not a text one: open it 'rb'")
        data: Optional[bytes] = None
        if hasattr(source, "read"):
            name = getattr(source, "name", None)
            self.path = _display(name) if isinstance(name, (str, bytes)) else "stream"
            if _seekable(source):
                self._open_stream(source)
                return
            data = _read_whole(source)
        else:
            self.path = "memory"
            try:
                data = source if isinstance(source, bytes) else memoryview(source).tobytes()
            except TypeError:
                raise TypeError("karv.open takes a path, an archive's bytes or a binary file "
                                f"object, not {type(source).__name__}") from None
        self._keep = data
        handle = self._lib.karv_open_memory(data, len(data))
        if not handle:
            self._keep = None
            raise _last_error()
        self._handle = handle

    def _open_stream(self, file: Any) -> None:
        file.seek(0, io.SEEK_END)
        size = file.tell()
        stream = _Stream(file)
        callback = _native.READ_AT(stream.read_at)
        stream_io = _native.Io(None, callback, size, _native.CLOSE())
        self._keep, self._stream = callback, stream
        handle = self._lib.karv_open_io(ctypes.byref(stream_io))
        if not handle:
            self._keep = self._stream = None
            raise self._chained(_last_error(), stream)
        self._handle = handle

    def _failure(self) -> BaseException:
        """The error of the library call that just failed, caused by what
        the file object raised, when it did."""
        return self._chained(_last_error(), self._stream)

    @staticmethod
    def _chained(error: Error, stream: Optional[_Stream]) -> BaseException:
        cause = stream.take_error() if stream is not None else None
        if cause is not None and not isinstance(cause, Exception):
            return cause  # KeyboardInterrupt, SystemExit: not the library's failure
        error.__cause__ = cause
        return error

    def _open_handle(self) -> int:
        if self._handle is None:
            raise ArgumentError(f"{self.path}: the archive is closed")
        return self._handle

    def close(self) -> None:
        """Closes the archive; later calls raise ArgumentError. Closing
        twice is allowed."""
        handle, self._handle = self._handle, None
        if handle is not None:
            self._lib.karv_close(handle)
            self._keep = self._stream = None

    def __enter__(self) -> "Archive":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_handle", None) is not None:
            self.close()

    def __len__(self) -> int:
        return int(self._lib.karv_entry_count(self._open_handle()))

    def _index(self, name: Name) -> int:
        handle = self._open_handle()
        try:
            encoded = _encode_name(name)
        except ArgumentError:
            return _native.NOT_FOUND  # no stored name holds a NUL
        return int(self._lib.karv_find(handle, encoded))

    def __contains__(self, name: object) -> bool:
        if not isinstance(name, (str, bytes, bytearray)):
            return False
        return self._index(name) != _native.NOT_FOUND

    def __iter__(self) -> Iterator[str]:
        return iter(self.names())

    def names(self) -> List[str]:
        """The names of the files, as stored ('\\' between components), in
        table order."""
        handle = self._open_handle()
        return [_text(self._lib.karv_entry_name(handle, i))
                for i in range(self._lib.karv_entry_count(handle))]

    def entries(self) -> List[Entry]:
        """Every entry of the table, in table order."""
        handle = self._open_handle()
        lib = self._lib
        return [Entry(_text(lib.karv_entry_name(handle, i)), int(lib.karv_entry_size(handle, i)),
                      int(lib.karv_entry_hash(handle, i)), int(lib.karv_entry_offset(handle, i)))
                for i in range(lib.karv_entry_count(handle))]

    def _found(self, name: Name) -> int:
        index = self._index(name)
        if index == _native.NOT_FOUND:
            shown = name if isinstance(name, str) else _text(bytes(name))
            raise NotFoundError(f"{shown}: no such file in {self.path}")
        return index

    def read(self, name: Name) -> bytes:
        """The bytes of the file `name`. NotFoundError (a KeyError) when the
        archive holds no such file."""
        index = self._found(name)
        handle = self._open_handle()
        size = int(self._lib.karv_entry_size(handle, index))
        if size == 0:
            return b""
        # Filled whole by the call, or dropped: never seen half-written.
        buffer, address = _native.new_buffer(size)
        if self._lib.karv_read_all(handle, index, address, size) != 0:
            raise self._failure()
        return _native.buffer_bytes(buffer, size)

    def read_many(self, names: Iterable[Name]) -> List[bytes]:
        """The bytes of each file of `names`, in the order given, read in one
        batch in the order of their bytes in the archive (karv_read_many), so
        that an archive out of the page cache is read front to back.
        NotFoundError (a KeyError) for a name the archive lacks, before
        anything is read; the first failed read's error otherwise."""
        indices = [self._found(name) for name in names]
        handle = self._open_handle()
        requests = (_native.Request * len(indices))()
        buffers = []
        for request, index in zip(requests, indices):
            size = int(self._lib.karv_entry_size(handle, index))
            request.index = index
            request.count = size
            if size == 0:
                buffers.append(b"")
                continue
            # Filled by the call, or dropped with the others when it fails.
            buffer, address = _native.new_buffer(size)
            buffers.append(buffer)
            request.buffer = address
        if indices and self._lib.karv_read_many(handle, requests, len(indices)) != 0:
            raise self._failure()
        return [_native.buffer_bytes(buffer, request.got) if request.count else b""
                for buffer, request in zip(buffers, requests)]

    def __repr__(self) -> str:
        state = "closed" if self._handle is None else f"{len(self)} files"
        return f"<karv.Archive {self.path!r}, {state}>"


def _seekable(file: Any) -> bool:
    seekable = getattr(file, "seekable", None)
    if callable(seekable):
        return bool(seekable())
    return callable(getattr(file, "seek", None)) and callable(getattr(file, "tell", None))


def _read_whole(file: Any) -> bytes:
    parts = []
    while True:
        part = file.read(1 << 20)
        if part is None:
            raise BlockingIOError(errno.EAGAIN, "the file object has no bytes ready")
        if not isinstance(part, (bytes, bytearray)):
            raise TypeError(f"the file object's read gave {type(part).__name__}, not bytes")
        if not part:
            return b"".join(parts)
        parts.append(bytes(part))


def open(source: Source) -> Archive:  # noqa: A001 (karv.open, as io.open)
    """Opens and checks an archive: at a path, in bytes, or read from a
    binary file object (see Archive)."""
    return Archive(source)


# ---- Writing an archive ------------------------------------------------------


class Writer:
    """Writes an archive at `path`: files added one by one, from memory, from
    files or from directories, in any order; the archive holds them as
    dovavure would archive a directory holding them, byte for byte.

    Nothing appears at `path` before commit(), which puts the whole archive
    there in one step; discard() leaves nothing behind. As a context
    manager, the block commits when it ends normally and discards when it
    ends with an exception. An add that fails raises and adds nothing; the
    writer goes on. A writer is used by one thread at a time."""

    def __init__(self, path: StrPath) -> None:
        self._lib = _native.library()
        self.path = _display(path)
        self._handle: Optional[int] = None
        handle = self._lib.karv_writer_create(_encode_path(path))
        if not handle:
            raise _last_error(self.path)
        self._handle = handle

    def _open_handle(self) -> int:
        if self._handle is None:
            raise ArgumentError(f"{self.path}: the writer was committed or discarded")
        return self._handle

    def _check(self, result: int) -> None:
        if result != 0:
            raise _last_error()

    def add(self, name: Name, data: Data) -> None:
        """Adds the file `name` holding `data` (bytes or any contiguous
        buffer of bytes)."""
        handle = self._open_handle()
        encoded = _encode_name(name)
        if not isinstance(data, bytes):
            if isinstance(data, str):
                raise TypeError("data is bytes, not str: encode it first")
            data = memoryview(data).tobytes()
        self._check(self._lib.karv_writer_add(handle, encoded, data, len(data)))

    def add_file(self, name: Name, path: StrPath) -> None:
        """Adds the file `name` with the bytes of the regular file at `path`;
        one that changes while it is read raises ChangedError."""
        handle = self._open_handle()
        self._check(self._lib.karv_writer_add_file(handle, _encode_name(name), _encode_path(path)))

    def add_directory(self, path: StrPath, prefix: Name = "") -> None:
        """Adds every file below the directory `path` as dovavure would
        archive it, each name behind `prefix` and a separator ("": none).
        All of them or none; the exception's `problems` lists every problem
        found."""
        handle = self._open_handle()
        self._check(self._lib.karv_writer_add_directory(handle, _encode_name(prefix, "prefix"),
                                                        _encode_path(path)))

    def commit(self) -> None:
        """Writes the archive and puts it at the path in one step. The writer
        is finished either way: on failure nothing was written."""
        handle = self._open_handle()
        self._handle = None
        self._check(self._lib.karv_writer_commit(handle))

    def discard(self) -> None:
        """Leaves nothing behind. Allowed on a finished writer."""
        handle, self._handle = self._handle, None
        if handle is not None:
            self._lib.karv_writer_discard(handle)

    @property
    def finished(self) -> bool:
        """Whether commit() or discard() was called."""
        return self._handle is None

    def __enter__(self) -> "Writer":
        return self

    def __exit__(self, exc_type: Optional[type], *exc: object) -> None:
        if exc_type is None:
            if self._handle is not None:
                self.commit()
        else:
            self.discard()

    def __del__(self) -> None:
        # A writer dropped unfinished leaves nothing behind.
        if getattr(self, "_handle", None) is not None:
            self.discard()

    def __repr__(self) -> str:
        state = "finished" if self._handle is None else "open"
        return f"<karv.Writer {self.path!r}, {state}>"


# ---- Search path -------------------------------------------------------------


class SearchPath:
    """Archives and directories mounted in an order, one name looked up
    across all of them: the first mount that holds a name serves it. A
    directory is mounted as dovavure would archive it; a file of it that
    changes after the mount raises ChangedError when read.

    Reading may run on several threads at once; mount() and unmount() must
    not run at the same time as any other call on the same search path."""

    def __init__(self) -> None:
        self._lib = _native.library()
        self._handle: Optional[int] = None
        handle = self._lib.karv_search_path_new()
        if not handle:
            raise OutOfMemoryError("not enough memory for a search path")
        self._handle = handle

    def _open_handle(self) -> int:
        if self._handle is None:
            raise ArgumentError("the search path is closed")
        return self._handle

    def close(self) -> None:
        """Frees the search path and its mounts."""
        handle, self._handle = self._handle, None
        if handle is not None:
            self._lib.karv_search_path_free(handle)

    def __enter__(self) -> "SearchPath":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_handle", None) is not None:
            self.close()

    def mount(self, path: StrPath, first: bool = False, under: Optional[Name] = None) -> None:
        """Mounts the archive or directory at `path`, after every other mount
        or, with `first`, before them all; with `under`, at that mount point
        ("dlc", "mods/extra") rather than the root. The mount's name is
        `path`, which unmount() takes."""
        handle = self._open_handle()
        encoded = _encode_path(path)
        point = None if under is None else _encode_name(under, "mount point")
        where = _native.MOUNT_FIRST if first else _native.MOUNT_LAST
        mount = (self._lib.karv_mount_directory_at if os.path.isdir(encoded)
                 else self._lib.karv_mount_file_at)
        if mount(handle, encoded, point, where) != 0:
            raise _last_error()

    def unmount(self, path: StrPath) -> None:
        """Takes the mount named `path` out; NotFoundError when none has it."""
        handle = self._open_handle()
        if self._lib.karv_unmount(handle, _encode_path(path)) != 0:
            raise _last_error()

    def read(self, name: Name) -> bytes:
        """The bytes of the file `name`, from the first mount that holds it.
        NotFoundError (a KeyError) when none does; ArgumentError for a
        directory."""
        handle = self._open_handle()
        try:
            encoded = _encode_name(name)
        except ArgumentError:
            raise NotFoundError(f"{name!r}: no such file") from None
        lib = self._lib
        file = lib.karv_file_open(handle, encoded)
        if not file:
            raise _last_error()
        try:
            size = int(lib.karv_file_size(file))
            if size == 0:
                return b""
            # Filled whole by the loop, or dropped: never seen half-written.
            buffer, address = _native.new_buffer(size)
            done = 0
            got = ctypes.c_size_t(0)
            while done < size:
                if lib.karv_file_read(file, done, address + done, size - done,
                                      ctypes.byref(got)) != 0:
                    raise _last_error()
                if got.value == 0:
                    raise ChangedError(f"{_text(encoded)}: it ended after {done} of its "
                                       f"{size} bytes")
                done += got.value
            return _native.buffer_bytes(buffer, size)
        finally:
            lib.karv_file_close(file)

    def names(self) -> List[str]:
        """Every file that the search path serves, each once: its whole name
        as the serving mount spells it, components joined by '\\' as an
        archive stores them, directory by directory in byte order."""
        handle = self._open_handle()
        found: List[str] = []
        self._walk(handle, b"", found)
        return found

    def _walk(self, handle: int, directory: bytes, found: List[str]) -> None:
        lib = self._lib
        listing = lib.karv_list(handle, directory)
        if not listing:
            raise _last_error()
        try:
            children = [(lib.karv_listing_name(listing, i), lib.karv_listing_is_directory(listing, i))
                        for i in range(lib.karv_listing_count(listing))]
        finally:
            lib.karv_listing_free(listing)
        for name, is_directory in children:
            whole = directory + b"\\" + name if directory else name
            if is_directory:
                self._walk(handle, whole, found)
            else:
                found.append(_text(whole))
