"""karv against dovavure's bytes: what a Writer writes of TREE is dovavure's
archive of TREE, byte for byte, whichever way the files are added; and what
karv.open reads of dovavure's archive is every file of the tree, with the
table's fields where the archive's bytes hold them."""

import os
import struct
from pathlib import Path

import pytest

import karv
from conftest import ARCHIVED, TREE

HEADER = 16
ENTRY = 272


def crc_register(data: bytes) -> int:
    """The table's name hash, computed apart from the library: the CRC-32
    register (reflected 0xEDB88320) from 0, not complemented, over the name
    with the ASCII capitals folded."""
    register = 0
    for byte in data.lower():
        register ^= byte
        for _ in range(8):
            register = (register >> 1) ^ (0xEDB88320 if register & 1 else 0)
    return register


def test_hash_known_answer():
    assert crc_register(b"ABC") == crc_register(b"abc") == 0xCA6598D0
    assert karv.name_hash("ABC") == karv.name_hash(b"abc") == 0xCA6598D0


def files_of(tree: Path):
    return [(name, tree / name) for name in TREE if name in (n.replace("\\", "/") for n in ARCHIVED)]


WAYS = {
    "directory": lambda w, tree: w.add_directory(tree),
    "bytes-reversed": lambda w, tree: [w.add(name, path.read_bytes())
                                       for name, path in reversed(files_of(tree))],
    "files-backslashes": lambda w, tree: [w.add_file(name.replace("/", "\\"), path)
                                          for name, path in files_of(tree)],
    "prefixed-parts": lambda w, tree: [w.add_directory(tree / "maps", prefix="maps"),
                                       w.add_directory(tree / "Textures", prefix=b"Textures"),
                                       w.add_file("readme.txt", str(tree / "readme.txt")),
                                       w.add(os.fsencode("raw-\udcff.bin"), b"not utf-8")],
}


@pytest.mark.parametrize("way", WAYS)
def test_writer_writes_dovavures_bytes(tmp_path: Path, tree: Path, reference: Path, way):
    out = tmp_path / "out.karv"
    with karv.Writer(out) as w:
        WAYS[way](w, tree)
    assert out.read_bytes() == reference.read_bytes()


def test_open_reads_dovavures_archive(tree: Path, reference: Path):
    raw = reference.read_bytes()
    with karv.open(reference) as archive:
        entries = archive.entries()
        assert len(archive) == len(entries) == len(ARCHIVED)
        assert archive.names() == [e.name for e in entries]
        assert {e.name for e in entries} == set(ARCHIVED)
        # Every field is the table's, and the table is sorted by hash.
        offset = HEADER + ENTRY * len(entries)
        for e in entries:
            assert e.size == len(ARCHIVED[e.name]), e
            assert e.hash == crc_register(os.fsencode(e.name)) == karv.name_hash(e.name), e
            assert e.offset == offset, e
            assert raw[e.offset:e.offset + e.size] == ARCHIVED[e.name], e
            assert archive.read(e.name) == ARCHIVED[e.name], e
            offset += e.size
        assert offset == len(raw)
        assert [e.hash for e in entries] == sorted(e.hash for e in entries)
        # The header and the table as the archive's bytes hold them.
        assert struct.unpack_from("<4I", raw, 0) == (len(entries), 1, 0, 0)
        for i, e in enumerate(entries):
            h, size, offset, reserved, name = struct.unpack_from("<4I256s", raw, HEADER + ENTRY * i)
            assert (h, size, offset, reserved, name.rstrip(b"\0")) == \
                (e.hash, e.size, e.offset, 0, os.fsencode(e.name)), e

def test_large_file_round_trip(tmp_path: Path, dovavure):
    # A file larger than any buffer on the way, with bytes that show a
    # misplaced block.
    data = b"".join(struct.pack("<I", i) for i in range(600_000))
    tree = tmp_path / "tree"
    tree.mkdir()
    (tree / "big.bin").write_bytes(data)
    with karv.Writer(tmp_path / "out.karv") as w:
        w.add("big.bin", memoryview(data))
    assert (tmp_path / "out.karv").read_bytes() == dovavure(tmp_path / "ref.karv", tree)
    with karv.open(tmp_path / "out.karv") as archive:
        assert archive.read("BIG.BIN") == data
    search = karv.SearchPath()
    search.mount(tmp_path / "out.karv")
    assert search.read("big.bin") == data
