"""The package's calls as a table: each call on a small archive of TREE (as
dovavure wrote it), a writer, or a search path, with its result or the
error it raises."""

import errno
import os
from pathlib import Path
from types import SimpleNamespace

import pytest

import karv
from conftest import make_tree


class Raises:
    """The error a row expects: its class, words of its message, its errno."""

    def __init__(self, cls, text=None, number=None):
        self.cls, self.text, self.number = cls, text, number


@pytest.fixture
def k(tmp_path: Path, tree: Path, reference: Path):
    junk = tmp_path / "junk.karv"
    junk.write_bytes(b"not an archive")
    search = karv.SearchPath()
    search.mount(reference)
    search.mount(tree, under="dlc")
    with karv.open(reference) as archive:
        writer = karv.Writer(tmp_path / "out.karv")
        yield SimpleNamespace(archive=archive, writer=writer, search=search, tmp=tmp_path,
                              tree=tree, reference=reference, junk=junk)
        writer.discard()
    search.close()


def written(k, *calls):
    """Runs the calls on the writer, commits, and gives the archive's files."""
    for call in calls:
        call(k.writer)
    k.writer.commit()
    with karv.open(k.tmp / "out.karv") as archive:
        return {name: archive.read(name) for name in archive.names()}


def closed(obj):
    obj.close()
    return obj


RAW = os.fsdecode(b"raw-\xff.bin")

ROWS = [
    # Archive: the names found as karv_find finds them.
    ("len", lambda k: len(k.archive), 6),
    ("in-folded", lambda k: "MAPS/LEVEL1.DAT" in k.archive, True),
    ("in-either-separator", lambda k: "maps\\DEEP/er\\core.BIN" in k.archive, True),
    ("in-bytes", lambda k: b"README.TXT" in k.archive, True),
    ("in-directory", lambda k: "maps" in k.archive, False),
    ("in-empty", lambda k: "" in k.archive, False),
    ("in-nul-cuts-nothing", lambda k: "readme.txt\0junk" in k.archive, False),
    ("in-not-a-name", lambda k: 7 in k.archive, False),
    ("in-left-out", lambda k: "maps/.cache" in k.archive, False),
    ("read", lambda k: k.archive.read("Maps/Level1.dat"), b"level one"),
    ("read-deep", lambda k: k.archive.read("maps/deep/er/core.bin"), bytes(range(256)) * 3),
    ("read-empty", lambda k: k.archive.read("maps/empty"), b""),
    ("read-utf8-ascii-folded", lambda k: k.archive.read("TEXTURES/caf\u00e9.png"),
     b"\x89PNG\r\n\x1a\n"),
    ("read-non-ascii-not-folded", lambda k: k.archive.read("textures/CAF\u00c9.png"),
     Raises(karv.NotFoundError, "CAF\u00c9")),
    ("read-not-utf8", lambda k: k.archive.read(RAW), b"not utf-8"),
    ("read-not-utf8-bytes", lambda k: k.archive.read(b"RAW-\xff.BIN"), b"not utf-8"),
    ("read-missing", lambda k: k.archive.read("missing"), Raises(KeyError, "missing")),
    ("read-missing-is-karv-error", lambda k: k.archive.read("missing"),
     Raises(karv.NotFoundError, "reference.karv")),
    ("read-directory", lambda k: k.archive.read("maps"), Raises(karv.NotFoundError)),
    ("read-nul", lambda k: k.archive.read("readme.txt\0"), Raises(karv.NotFoundError)),
    ("read-not-a-name", lambda k: k.archive.read(7), Raises(TypeError)),
    ("names-sorted", lambda k: sorted(k.archive.names()),
     sorted(["readme.txt", "maps\\Level1.dat", "maps\\deep\\er\\Core.bin", "maps\\empty",
             "Textures\\caf\u00e9.png", RAW])),
    ("iter-is-names", lambda k: list(k.archive) == k.archive.names(), True),
    ("entries-names", lambda k: [e.name for e in k.archive.entries()] == k.archive.names(), True),
    ("entry-fields", lambda k: {e.name: e.size for e in k.archive.entries()}["maps\\Level1.dat"],
     9),
    ("closed-len", lambda k: len(closed(k.archive)), Raises(karv.ArgumentError, "closed")),
    ("closed-read", lambda k: closed(k.archive).read("readme.txt"), Raises(ValueError)),
    ("closed-in", lambda k: "readme.txt" in closed(k.archive), Raises(karv.ArgumentError)),
    ("close-twice", lambda k: closed(closed(k.archive)).path.endswith("reference.karv"), True),
    # karv.open's failures.
    ("open-path", lambda k: len(karv.open(Path(k.reference))), 6),
    ("open-bytes-path", lambda k: len(karv.open(os.fsencode(k.reference))), 6),
    ("open-missing", lambda k: karv.open(k.tmp / "missing.karv"),
     Raises(karv.SystemCallError, "missing.karv", errno.ENOENT)),
    ("open-missing-as-open", lambda k: karv.open(k.tmp / "missing.karv"),
     Raises(FileNotFoundError, "missing.karv", errno.ENOENT)),
    ("open-directory", lambda k: karv.open(k.tree),
     Raises(IsADirectoryError, "directory", errno.EISDIR)),
    ("open-below-a-file", lambda k: karv.open(k.tree / "readme.txt" / "a.karv"),
     Raises(NotADirectoryError, "a.karv", errno.ENOTDIR)),
    ("open-junk", lambda k: karv.open(k.junk), Raises(karv.FormatError, "junk.karv")),
    ("open-nul", lambda k: karv.open(str(k.reference) + "\0x"), Raises(karv.ArgumentError)),
    ("open-not-a-path", lambda k: karv.open(None), Raises(TypeError)),
    # Writer: what it refuses, and what it makes.
    ("create-on-directory", lambda k: karv.Writer(k.tree), Raises(karv.ArgumentError, "tree")),
    ("create-in-missing", lambda k: karv.Writer(k.tmp / "no" / "a.karv"),
     Raises(FileNotFoundError, "a.karv", errno.ENOENT)),
    ("add", lambda k: written(k, lambda w: w.add("a/B", b"x"), lambda w: w.add(b"c", b"")),
     {"a\\B": b"x", "c": b""}),
    ("add-buffers", lambda k: written(k, lambda w: w.add("a", bytearray(b"ab")),
                                      lambda w: w.add("b", memoryview(b"xcdx")[1:3]),
                                      lambda w: w.add("c", memoryview(b"abcdef")[::2])),
     {"a": b"ab", "b": b"cd", "c": b"ace"}),
    ("add-file", lambda k: written(k, lambda w: w.add_file("r", k.tree / "readme.txt")),
     {"r": b"hello\n"}),
    ("add-directory-prefix", lambda k: written(k, lambda w: w.add_directory(k.tree / "maps/deep",
                                                                            prefix="p/q")),
     {"p\\q\\er\\Core.bin": bytes(range(256)) * 3}),
    ("add-dot-dot", lambda k: k.writer.add("a/../b", b"x"), Raises(karv.ArgumentError, "..")),
    ("add-empty-name", lambda k: k.writer.add("", b"x"), Raises(karv.ArgumentError)),
    ("add-nul", lambda k: k.writer.add("a\0b", b"x"), Raises(karv.ArgumentError, "NUL")),
    ("add-str-data", lambda k: k.writer.add("a", "text"), Raises(TypeError)),
    ("add-twice-folded", lambda k: written(k, lambda w: w.add("Maps/A", b"1"),
                                           lambda w: w.add("maps\\a", b"2")),
     Raises(karv.ArgumentError, "a")),
    ("add-fails-writer-goes-on", lambda k: written(k, lambda w: w.add("a", b"1"),
                                                   lambda w: pytest.raises(karv.ArgumentError,
                                                                           w.add, "A", b"2"),
                                                   lambda w: w.add("b", b"3")),
     {"a": b"1", "b": b"3"}),
    ("add-file-missing", lambda k: k.writer.add_file("a", k.tmp / "missing"),
     Raises(FileNotFoundError, "missing", errno.ENOENT)),
    ("add-file-directory", lambda k: k.writer.add_file("a", k.tree), Raises(karv.ArgumentError)),
    ("add-directory-missing", lambda k: k.writer.add_directory(k.tmp / "missing"),
     Raises(karv.SystemCallError, "missing", errno.ENOENT)),
    ("add-directory-clash", lambda k: written(k, lambda w: w.add("README.TXT", b"1"),
                                              lambda w: w.add_directory(k.tree)),
     Raises(karv.ArgumentError, "readme.txt")),
    ("add-after-commit", lambda k: (written(k), k.writer.add("a", b"")),
     Raises(karv.ArgumentError, "committed")),
    ("commit-twice", lambda k: (written(k), k.writer.commit()), Raises(karv.ArgumentError)),
    ("discard-after-commit", lambda k: (written(k), k.writer.discard()), ({}, None)),
    # SearchPath: the archive at the root, the tree at dlc.
    ("search-read", lambda k: k.search.read("MAPS/level1.DAT"), b"level one"),
    ("search-read-under", lambda k: k.search.read("dlc/maps/Level1.dat"), b"level one"),
    ("search-read-empty", lambda k: k.search.read("dlc/maps/empty"), b""),
    ("search-read-big", lambda k: k.search.read("dlc\\maps\\deep\\er\\core.bin"),
     bytes(range(256)) * 3),
    ("search-read-missing", lambda k: k.search.read("missing"),
     Raises(karv.NotFoundError, "missing")),
    ("search-read-missing-keyerror", lambda k: k.search.read("dlc/missing"), Raises(KeyError)),
    ("search-read-directory", lambda k: k.search.read("dlc/maps"), Raises(karv.ArgumentError)),
    ("search-read-nul", lambda k: k.search.read("readme.txt\0"), Raises(karv.NotFoundError)),
    ("search-unmount-unknown", lambda k: k.search.unmount("nope.karv"),
     Raises(karv.NotFoundError, "nope.karv")),
    ("search-unmount", lambda k: k.search.unmount(k.tree) or "dlc/readme.txt" in k.search.names(),
     False),
    ("search-mount-missing", lambda k: k.search.mount(k.tmp / "missing.karv"),
     Raises(FileNotFoundError, "missing.karv", errno.ENOENT)),
    ("search-mount-junk", lambda k: k.search.mount(k.junk), Raises(karv.FormatError, "junk")),
    ("search-mount-twice", lambda k: k.search.mount(k.reference), Raises(karv.ArgumentError)),
    ("search-mount-bad-point", lambda k: k.search.mount(k.junk, under="a/../b"),
     Raises(karv.ArgumentError, "a/../b")),
    ("search-closed", lambda k: closed(k.search).read("readme.txt"),
     Raises(karv.ArgumentError, "closed")),
    # The library's own functions.
    ("name-hash", lambda k: karv.name_hash("MAPS\\Level1.dat") == karv.name_hash("maps\\level1.dat"),
     True),
    ("library-version", lambda k: karv.library_version().count("."), 2),
]


@pytest.mark.parametrize("call, expected", [pytest.param(c, e, id=i) for i, c, e in ROWS])
def test_call(k, call, expected):
    if not isinstance(expected, Raises):
        assert call(k) == expected
        return
    with pytest.raises(expected.cls) as info:
        call(k)
    error = info.value
    if expected.text is not None:
        assert expected.text in str(error)
    if expected.number is not None:
        assert error.errno == expected.number
    if isinstance(error, OSError) and not isinstance(error, karv.Error):
        pytest.fail(f"{error!r} is an OSError but no karv.Error")
    if isinstance(error, karv.Error):
        # The message is one line, and the first of the problems.
        assert str(error) and "\n" not in str(error)
        assert error.problems[0] == error.message == str(error)
        assert error.code == type(error).code


def test_archive_changed_under_the_reader(tmp_path: Path, reference: Path):
    # The archive cut short after it was opened: the read fails rather than
    # give bytes that are not the file's.
    with karv.open(reference) as archive:
        biggest = max(archive.entries(), key=lambda e: e.size)
        assert biggest.size > 1
        with open(reference, "r+b") as f:
            f.truncate(biggest.offset + 1)
        with pytest.raises(karv.ChangedError) as info:
            archive.read(biggest.name)
        assert "reference.karv" in str(info.value)


ERROR_CLASSES = [
    # class, code, the built-in exception it also is
    (karv.ArgumentError, 1, ValueError),
    (karv.NotFoundError, 2, KeyError),
    (karv.SystemCallError, 3, OSError),
    (karv.FormatError, 4, karv.Error),
    (karv.LimitError, 5, karv.Error),
    (karv.ChangedError, 6, karv.Error),
    (karv.OutOfMemoryError, 7, MemoryError),
]


@pytest.mark.parametrize("cls, code, also", ERROR_CLASSES, ids=lambda v: getattr(v, "__name__", v))
def test_error_class(cls, code, also):
    assert cls.code == code
    assert issubclass(cls, karv.Error) and issubclass(cls, also)


def test_directory_problems_all_listed(tmp_path: Path):
    # Two names of the tree that a reader would take for one another: the
    # whole directory is refused, and every problem is listed.
    tree = make_tree(tmp_path / "tree", {"a/one": b"1", "b/two": b"2"})
    with karv.Writer(tmp_path / "out.karv") as w:
        w.add("A/ONE", b"x")
        w.add("B/Two", b"y")
        with pytest.raises(karv.ArgumentError) as info:
            w.add_directory(tree)
        assert len(info.value.problems) == 2
        assert info.value.message == info.value.problems[0]
        assert any("two" in p.lower() for p in info.value.problems[1:])
    with karv.open(tmp_path / "out.karv") as archive:
        assert sorted(archive.names()) == ["A\\ONE", "B\\Two"]


def test_read_many_reads_what_read_reads(reference: Path):
    with karv.open(reference) as archive:
        names = archive.names()
        # Every file, backwards, one twice, a name spelled another way.
        wanted = names[::-1] + [names[0], names[0].upper().replace("\\", "/")]
        assert archive.read_many(wanted) == [archive.read(n) for n in wanted]
        assert archive.read_many([]) == []
        assert archive.read_many(iter(names[:1])) == [archive.read(names[0])]
        with pytest.raises(KeyError):
            archive.read_many([names[0], "no/such/file"])


def test_read_many_of_an_archive_cut_short_under_the_reader(reference: Path):
    with karv.open(reference) as archive:
        biggest = max(archive.entries(), key=lambda e: e.size)
        with open(reference, "r+b") as f:
            f.truncate(biggest.offset + 1)
        with pytest.raises(karv.ChangedError):
            archive.read_many(archive.names())


def test_reads_give_each_file_whole_in_fresh_bytes(tmp_path: Path, dovavure):
    # Sizes around the interpreter's shared objects (the empty bytes and the
    # one-byte ones) and a larger one, read every way: each read gives the
    # file's bytes exactly, and no shared object is written into.
    files = {"e": b"", "one": b"q", "two": b"\x00\xff", "three": b"abc",
             "big": bytes(range(256)) * 257 + b"end"}
    tree = make_tree(tmp_path / "tree", files)
    archive_path = tmp_path / "sizes.karv"
    data = dovavure(archive_path, tree)
    path = karv.SearchPath()
    path.mount(archive_path)
    with karv.open(archive_path) as from_file, karv.open(data) as from_memory:
        for name, expected in files.items():
            for read in (from_file.read, from_memory.read, path.read):
                assert read(name) == expected, (read, name)
        names = list(files) * 2
        assert from_file.read_many(names) == [files[n] for n in names]
        assert from_memory.read_many(names[::-1]) == [files[n] for n in names[::-1]]
    assert b"".join(bytes([i]) for i in range(256)) == bytes(range(256))
    assert len(b"") == 0 and bytes(0) == b""
