"""Fixtures of the karv package's tests.

The build tree's library and dovavure come from the environment, as CTest
gives them: KARV_LIBRARY (read by karv itself) and KARV_TEST_DOVAVURE.
"""

import os
import subprocess
from pathlib import Path

import pytest

# A small tree: nested directories, capitals, an empty file, a name that is
# UTF-8 and one that is not, bytes of every value, and what dovavure leaves
# out (a name beginning with '.').
TREE = {
    "readme.txt": b"hello\n",
    "maps/Level1.dat": b"level one",
    "maps/deep/er/Core.bin": bytes(range(256)) * 3,
    "maps/empty": b"",
    "Textures/caf\u00e9.png": b"\x89PNG\r\n\x1a\n",
    os.fsdecode(b"raw-\xff.bin"): b"not utf-8",
    ".hidden/x": b"left out",
    "maps/.cache": b"left out",
}

# The files of TREE that an archive of it holds, by stored name.
ARCHIVED = {name.replace("/", "\\"): data for name, data in TREE.items()
            if not any(part.startswith(".") for part in name.split("/"))}


def make_tree(root: Path, files: dict) -> Path:
    for name, data in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    return root


@pytest.fixture
def tree(tmp_path: Path) -> Path:
    """TREE, written below tmp_path/tree."""
    return make_tree(tmp_path / "tree", TREE)


@pytest.fixture
def dovavure():
    """Runs the build tree's dovavure: dovavure(archive, directory)."""
    program = os.environ.get("KARV_TEST_DOVAVURE")
    if not program:
        pytest.fail("KARV_TEST_DOVAVURE names no dovavure to compare with (CTest sets it)")

    def run(archive: Path, directory: Path) -> bytes:
        subprocess.run([program, str(archive), str(directory)], check=True,
                       stdout=subprocess.DEVNULL)
        return archive.read_bytes()

    return run


@pytest.fixture
def reference(tmp_path: Path, tree: Path, dovavure) -> Path:
    """dovavure's archive of the tree."""
    archive = tmp_path / "reference.karv"
    dovavure(archive, tree)
    return archive
