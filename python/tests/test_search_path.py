"""SearchPath: mounts in order, the first that holds a name serving it; mount
points through `under`; directories mounted as dovavure would archive
them."""

from pathlib import Path

import pytest

import karv
from conftest import make_tree


def archive_of(path: Path, files: dict) -> Path:
    with karv.Writer(path) as w:
        for name, data in files.items():
            w.add(name, data)
    return path


@pytest.fixture
def mounts(tmp_path: Path):
    base = archive_of(tmp_path / "base.karv", {"a.txt": b"base a", "maps/m": b"base m",
                                               "only-base": b"b"})
    patch = archive_of(tmp_path / "patch.karv", {"A.TXT": b"patch a", "maps/n": b"patch n"})
    mods = make_tree(tmp_path / "mods", {"maps/m": b"mod m", "extra/x.dat": b"mod x",
                                         ".hidden": b"left out"})
    return base, patch, mods


def test_order_first_and_unmount(mounts):
    base, patch, _ = mounts
    search = karv.SearchPath()
    search.mount(base)
    search.mount(patch)  # last: base serves a.txt
    assert search.read("a.txt") == b"base a"
    search.unmount(patch)
    search.mount(patch, first=True)  # first: patch serves it
    assert search.read("a.txt") == b"patch a"
    assert search.names() == ["A.TXT", "maps\\m", "maps\\n", "only-base"]
    search.unmount(str(patch))
    assert search.read("a.txt") == b"base a"
    assert search.names() == ["a.txt", "maps\\m", "only-base"]
    with pytest.raises(karv.NotFoundError):
        search.read("maps/n")


def test_under_mount_points(mounts):
    base, patch, mods = mounts
    with karv.SearchPath() as search:
        search.mount(base)
        search.mount(mods, under="dlc")
        search.mount(patch, under="/dlc/Patch/")  # separators at either end dropped
        assert search.read("DLC/maps/M") == b"mod m"
        assert search.read("maps/m") == b"base m"
        assert search.read("dlc/extra/x.dat") == b"mod x"
        assert search.read("dlc/patch/a.txt") == b"patch a"
        assert search.names() == ["a.txt", "dlc\\Patch\\A.TXT", "dlc\\Patch\\maps\\n",
                                  "dlc\\extra\\x.dat", "dlc\\maps\\m", "maps\\m", "only-base"]
        with pytest.raises(karv.NotFoundError):
            search.read("dlc/.hidden")
        with pytest.raises(karv.NotFoundError):
            search.read("dlc/only-base")  # the root's files are not under dlc
        with pytest.raises(karv.ArgumentError):
            search.read("dlc")
        search.unmount(mods)
        assert search.names() == ["a.txt", "dlc\\Patch\\A.TXT", "dlc\\Patch\\maps\\n", "maps\\m",
                                  "only-base"]


def test_names_match_the_archive(tree: Path, reference: Path):
    # A directory mount names its files as the archive of it does.
    for mounted in (tree, reference):
        with karv.SearchPath() as search, karv.open(reference) as archive:
            search.mount(mounted)
            assert sorted(search.names()) == sorted(archive.names())
            for name in archive.names():
                assert search.read(name) == archive.read(name), (mounted, name)


def test_changed_file_of_a_mounted_directory(tmp_path: Path):
    mods = make_tree(tmp_path / "mods", {"x.dat": b"as mounted"})
    search = karv.SearchPath()
    search.mount(mods)
    (mods / "x.dat").write_bytes(b"changed after the mount")
    with pytest.raises(karv.ChangedError) as info:
        search.read("x.dat")
    assert "x.dat" in str(info.value)
