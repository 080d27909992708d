"""karv.open on what zipfile users hand it: the archive's bytes, any buffer,
a binary file object (seekable or a pipe); failures of the file system as
the OSError subclasses open() raises; and karv.__version__."""

import array
import errno
import gc
import io
import mmap
import pickle
import sys
import threading
import time
from pathlib import Path

import pytest

import karv
from conftest import ARCHIVED


class Unseekable(io.RawIOBase):
    """A pipe's end: reads, no seek, a few hundred bytes at a time."""

    def __init__(self, data: bytes) -> None:
        self._data = io.BytesIO(data)

    def readable(self) -> bool:
        return True

    def readinto(self, buffer) -> int:
        return self._data.readinto(memoryview(buffer)[:300])


class ReadOnly:
    """A file object with read, seek and tell alone (no readinto, no
    seekable), reading a few bytes at a time."""

    def __init__(self, data: bytes) -> None:
        self._data = io.BytesIO(data)

    def read(self, n: int = -1) -> bytes:
        return self._data.read(min(n, 7) if n >= 0 else n)

    def seek(self, offset: int, whence: int = 0) -> int:
        return self._data.seek(offset, whence)

    def tell(self) -> int:
        return self._data.tell()


def open_mmap(path: Path):
    with open(path, "rb") as f:
        return mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)


SOURCES = [
    # id, the source made of the archive's path and bytes, what Archive.path is
    ("bytes", lambda p, d: d, "memory"),
    ("bytearray", lambda p, d: bytearray(d), "memory"),
    ("memoryview-slice", lambda p, d: memoryview(b"xx" + d + b"yy")[2:-2], "memory"),
    ("array", lambda p, d: array.array("B", d), "memory"),
    ("bytesio", lambda p, d: io.BytesIO(d), "stream"),
    ("bytesio-at-its-end", lambda p, d: _at_end(io.BytesIO(d)), "stream"),
    ("file", lambda p, d: open(p, "rb"), None),
    ("file-unbuffered", lambda p, d: open(p, "rb", buffering=0), None),
    ("mmap", lambda p, d: open_mmap(p), "stream"),
    ("read-seek-tell-alone", lambda p, d: ReadOnly(d), "stream"),
    ("pipe", lambda p, d: Unseekable(d), "stream"),
    ("pipe-buffered", lambda p, d: io.BufferedReader(Unseekable(d)), "stream"),
]


def _at_end(f):
    f.seek(0, io.SEEK_END)
    return f


@pytest.mark.parametrize("make, path", [pytest.param(m, n, id=i) for i, m, n in SOURCES])
def test_open_source_reads_what_the_path_reads(reference: Path, make, path):
    source = make(reference, reference.read_bytes())
    try:
        with karv.open(reference) as by_path, karv.open(source) as archive:
            assert archive.path == (path or str(reference))
            assert archive.entries() == by_path.entries()
            names = archive.names()
            assert {n: archive.read(n) for n in names} == ARCHIVED
            assert archive.read_many(names[::-1]) == [ARCHIVED[n] for n in names[::-1]]
            assert "MAPS/level1.DAT" in archive
    finally:
        if hasattr(source, "close"):
            source.close()


def test_sources_live_as_long_as_the_archive(reference: Path):
    # Nothing but the archive holds what it reads: the bytes, the file
    # object and the callback through which the library reads it.
    data = reference.read_bytes()
    from_bytes = karv.open(bytes(data))
    from_stream = karv.open(io.BytesIO(data))
    copied = bytearray(data)
    from_bytearray = karv.open(copied)
    copied[:] = b"\0" * len(copied)  # a copy was taken: its change is not seen
    del copied[:]
    gc.collect()
    # Memory of the size of what was freed, had anything been.
    filler = [b"\xff" * len(data) for _ in range(8)]  # noqa: F841
    for archive in (from_bytes, from_stream, from_bytearray):
        assert {n: archive.read(n) for n in archive.names()} == ARCHIVED
        archive.close()


def test_system_call_error_names_the_path(tmp_path: Path):
    for make in (karv.open, karv.Writer):
        with pytest.raises(FileNotFoundError) as info:
            make(tmp_path / "no" / "a.karv")
        assert info.value.filename == str(tmp_path / "no" / "a.karv")


def test_file_object_is_left_open(reference: Path):
    with open(reference, "rb") as f:
        with karv.open(f) as archive:
            archive.read("readme.txt")
        assert not f.closed


class Failing(io.BytesIO):
    """Reads well until told to fail, then raises `error`."""

    error = None

    def readinto(self, buffer):
        if self.error is not None:
            raise self.error
        return super().readinto(buffer)


class Watched(io.BytesIO):
    """Notes each read made at a position that another thread's seek set."""

    def __init__(self, data: bytes) -> None:
        super().__init__(data)
        self.seeker = None
        self.crossed = 0

    def seek(self, offset, whence=0):
        self.seeker = threading.get_ident()
        time.sleep(0)  # lets another thread run: the window a lock must close
        return super().seek(offset, whence)

    def readinto(self, buffer):
        if self.seeker != threading.get_ident():
            self.crossed += 1
        return super().readinto(buffer)


def test_stream_read_from_many_threads(reference: Path):
    # One file object, one position: each read of the library seeks and
    # reads with no other thread's seek between, or threads read each
    # other's bytes.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        stream = Watched(reference.read_bytes())
        with karv.open(stream) as archive:
            names = archive.names()
            wrong = []

            def reader():
                for _ in range(300):
                    for name in names:
                        try:
                            if archive.read(name) != ARCHIVED[name]:
                                wrong.append(name)
                        except karv.Error as e:
                            wrong.append(e)

            threads = [threading.Thread(target=reader) for _ in range(4)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            assert (wrong, stream.crossed) == ([], 0)
    finally:
        sys.setswitchinterval(interval)


@pytest.mark.parametrize("error", [OSError(errno.EIO, "disk gone"), ValueError("closed file")],
                         ids=["oserror", "valueerror"])
def test_file_object_failure_is_the_cause(reference: Path, error):
    f = Failing(reference.read_bytes())
    with karv.open(f) as archive:
        f.error = error
        for read in (lambda: archive.read("readme.txt"), lambda: archive.read_many(["maps/empty",
                                                                                  "readme.txt"])):
            with pytest.raises(karv.SystemCallError) as info:
                read()
            assert info.value.errno == errno.EIO and "stream" in str(info.value)
            assert info.value.__cause__ is error
        f.error = None
        assert archive.read("readme.txt") == ARCHIVED["readme.txt"]
        # The file object cut short: its reads come short, which the library
        # takes for a change, and no exception of it is the cause.
        biggest = max(archive.entries(), key=lambda e: e.size)
        f.truncate(biggest.offset + 1)
        with pytest.raises(karv.ChangedError) as info:
            archive.read(biggest.name)
        assert info.value.__cause__ is None


def test_interrupt_in_file_object_is_raised_as_is(reference: Path):
    f = Failing(reference.read_bytes())
    with karv.open(f) as archive:
        f.error = KeyboardInterrupt()
        with pytest.raises(KeyboardInterrupt):
            archive.read("readme.txt")


def test_failure_while_opening_a_stream(reference: Path):
    f = Failing(reference.read_bytes())
    f.error = OSError(errno.EIO, "disk gone")
    with pytest.raises(karv.SystemCallError) as info:
        karv.open(f)
    assert info.value.__cause__ is f.error


def text_file(tmp: Path):
    (tmp / "t").write_text("text")
    return open(tmp / "t", encoding="utf-8")


REFUSED = [
    # id, the source, the error
    ("junk-bytes", lambda tmp, d: b"KARV\0not an archive", karv.FormatError),
    ("cut-short-bytes", lambda tmp, d: d[:100], karv.FormatError),
    ("cut-short-stream", lambda tmp, d: io.BytesIO(d[:-1]), karv.FormatError),
    ("empty-stream", lambda tmp, d: io.BytesIO(), karv.FormatError),
    ("empty-bytearray", lambda tmp, d: bytearray(), karv.FormatError),
    # Bytes without a NUL are a path, as they always were.
    ("bytes-without-nul-a-path", lambda tmp, d: bytes(tmp / "missing.karv"), FileNotFoundError),
    ("text-file", lambda tmp, d: text_file(tmp), TypeError),
    ("str-from-read", lambda tmp, d: _StrReader(), TypeError),
    ("not-a-source", lambda tmp, d: 3.5, TypeError),
    ("none", lambda tmp, d: None, TypeError),
]


class _StrReader:
    def read(self, n=-1):
        return "text"


@pytest.mark.parametrize("make, cls", [pytest.param(m, c, id=i) for i, m, c in REFUSED])
def test_open_refuses(tmp_path: Path, reference: Path, make, cls):
    source = make(tmp_path, reference.read_bytes())
    with pytest.raises(cls):
        karv.open(source)


ERRNOS = [
    # errno, the built-in class open() would raise
    (errno.ENOENT, FileNotFoundError),
    (errno.EACCES, PermissionError),
    (errno.EPERM, PermissionError),
    (errno.EISDIR, IsADirectoryError),
    (errno.ENOTDIR, NotADirectoryError),
    (errno.EEXIST, FileExistsError),
    (errno.EINTR, InterruptedError),
    (errno.EAGAIN, BlockingIOError),
    (errno.EIO, None),
    (errno.ENOSPC, None),
    (0, None),
]


@pytest.mark.parametrize("number, builtin", ERRNOS, ids=lambda v: getattr(v, "__name__", str(v)))
def test_system_call_error_class_chosen_by_errno(number, builtin):
    error = karv.SystemCallError("cannot open a.karv", ["cannot open a.karv", "more"], number,
                                 "a.karv")
    expected = (karv.SystemCallError if builtin is None
                else getattr(karv.SystemCallError, builtin.__name__))
    assert type(error) is expected
    assert isinstance(error, karv.SystemCallError) and isinstance(error, karv.Error)
    if builtin is not None:
        assert isinstance(error, builtin)
        assert issubclass(getattr(karv.SystemCallError, builtin.__name__), builtin)
    assert (error.errno, error.filename, str(error)) == (number, "a.karv", "cannot open a.karv")
    assert error.code == 3 and error.problems == ["cannot open a.karv", "more"]
    # As an exception from another process comes back (multiprocessing).
    again = pickle.loads(pickle.dumps(error))
    assert type(again) is type(error)
    assert (again.errno, again.filename, again.message, again.problems) == \
        (number, "a.karv", "cannot open a.karv", ["cannot open a.karv", "more"])


@pytest.mark.parametrize("error", [karv.ArgumentError("bad name", ["bad name", "and another"]),
                                   karv.NotFoundError("x: no such file"),
                                   karv.FormatError("not an archive")],
                         ids=lambda e: type(e).__name__)
def test_errors_pickle(error):
    again = pickle.loads(pickle.dumps(error))
    assert type(again) is type(error)
    assert (again.message, again.problems, str(again)) == (error.message, error.problems,
                                                           str(error))


def test_version_is_the_library_s():
    # The module and the library it is built with carry the project's version.
    assert karv.__version__ == karv.library_version()
    assert karv.__version__.count(".") == 2
