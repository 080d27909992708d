"""The Writer as a context manager: the block commits when it ends normally
and discards when it ends with an exception, and nothing is at the path
but the whole archive or what was there before."""

import gc
import os
from pathlib import Path

import pytest

import karv

BEFORE = b"the archive that was there before"


class Boom(Exception):
    pass


def normal_end(w):
    w.add("a", b"1")


def commit_inside(w):
    w.add("a", b"1")
    w.commit()


def raises_inside(w):
    w.add("a", b"1")
    raise Boom()


def add_fails_inside(w):
    w.add("a", b"1")
    w.add("a/../b", b"2")  # raises karv.ArgumentError out of the block


def discard_inside(w):
    w.add("a", b"1")
    w.discard()


def commit_then_raise(w):
    w.add("a", b"1")
    w.commit()
    raise Boom()


CASES = [
    # what the block does, what leaves it, whether the archive is written
    (normal_end, None, True),
    (commit_inside, None, True),
    (raises_inside, Boom, False),
    (add_fails_inside, karv.ArgumentError, False),
    (discard_inside, None, False),
    (commit_then_raise, Boom, True),
]


@pytest.mark.parametrize("block, raised, committed", CASES, ids=[c[0].__name__ for c in CASES])
@pytest.mark.parametrize("existing", [False, True], ids=["new", "replaces"])
def test_with_block(tmp_path: Path, block, raised, committed, existing):
    out = tmp_path / "out.karv"
    if existing:
        out.write_bytes(BEFORE)
    if raised:
        with pytest.raises(raised):
            with karv.Writer(out) as w:
                block(w)
    else:
        with karv.Writer(out) as w:
            block(w)
    assert w.finished
    # The archive or what was there before, and no other file beside it.
    assert [p.name for p in tmp_path.iterdir()] == (["out.karv"] if committed or existing else [])
    if committed:
        with karv.open(out) as archive:
            assert archive.names() == ["a"] and archive.read("a") == b"1"
    elif existing:
        assert out.read_bytes() == BEFORE


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def test_dropped_objects_free_what_they_hold(tmp_path: Path, reference: Path):
    # A writer dropped unfinished is discarded: nothing is left at its path,
    # and neither is its temporary file open; an archive or a search path
    # dropped open is closed.
    before = open_descriptors()
    w = karv.Writer(tmp_path / "out.karv")
    w.add("a", b"1")
    archive = karv.open(reference)
    search = karv.SearchPath()
    search.mount(reference)
    assert open_descriptors() > before
    del w, archive, search
    gc.collect()
    assert open_descriptors() == before
    assert not (tmp_path / "out.karv").exists()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["reference.karv", "tree"]


def test_failed_commit_finishes_the_writer(tmp_path: Path):
    out = tmp_path / "out.karv"
    w = karv.Writer(out)
    w.add("a", b"1")
    out.mkdir()  # a directory where the archive would go
    with pytest.raises(karv.Error) as info:
        w.commit()
    assert "out.karv" in str(info.value)
    assert w.finished and out.is_dir() and list(out.iterdir()) == []
    assert [p.name for p in tmp_path.iterdir()] == ["out.karv"]
    with pytest.raises(karv.ArgumentError):
        w.add("b", b"2")


def test_limit_of_files(tmp_path: Path):
    # The 50,001st file is refused with LimitError; the writer goes on and
    # commits the 50,000.
    with karv.Writer(tmp_path / "out.karv") as w:
        for i in range(50_000):
            w.add(f"f{i}", b"")
        with pytest.raises(karv.LimitError):
            w.add("one-more", b"")
    with karv.open(tmp_path / "out.karv") as archive:
        assert len(archive) == 50_000 and "one-more" not in archive and "F49999" in archive
