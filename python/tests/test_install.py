"""The package installs offline with Debian's own tools, from a copy of this
repository, as its README says, and the installed package loads the
library it carries, before any other found by its soname; KARV_LIBRARY is
unset."""

import os
import re
import shutil
import subprocess
from pathlib import Path

REPOSITORY = Path(__file__).resolve().parents[2]

SCRIPT = """
import importlib.metadata, karv, karv._native
with karv.Writer("a.karv") as w:
    w.add("maps/level1.dat", b"level one")
with karv.open("a.karv") as archive:
    print(archive.names(), archive.read("MAPS/LEVEL1.DAT"))
print(karv._native.library()._name)
print(karv.__version__, importlib.metadata.version("karv"))
"""


def copy_of_repository(to: Path) -> Path:
    """The repository's files, without its builds: a fresh checkout."""

    def builds(directory, names):
        top = Path(directory) == REPOSITORY
        return [n for n in names if n == ".git" or n == "__pycache__" or n.endswith(".egg-info")
                or (top and n.startswith("build")) or (n == "build" and directory.endswith("python"))]

    shutil.copytree(REPOSITORY, to, ignore=builds, symlinks=True)
    return to


def test_pip_install_offline(tmp_path: Path):
    python = "/usr/bin/python3"
    assert os.path.exists(python), "no /usr/bin/python3: tools/deps installs python3"
    source = copy_of_repository(tmp_path / "repository")
    env = {k: v for k, v in os.environ.items()
           if k not in ("KARV_LIBRARY", "PYTHONPATH", "LD_PRELOAD", "ASAN_OPTIONS",
                        "PYTHONDONTWRITEBYTECODE")}
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", "2")
    venv = tmp_path / "v"
    for command in ([python, "-m", "venv", "--system-site-packages", str(venv)],
                    [str(venv / "bin" / "pip"), "install", "--no-index", "--no-build-isolation",
                     "./python"]):
        run = subprocess.run(command, cwd=source, env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True)
        assert run.returncode == 0, f"{command} failed:\n{run.stdout}"
    use = tmp_path / "use"
    use.mkdir()
    # Another libkarv.so.1 where the dynamic loader would find it by its
    # soname: the package's own is still the one it loads.
    built = os.environ.get("KARV_LIBRARY")
    assert built, "KARV_LIBRARY names no library built in the build tree (CTest sets it)"
    shadow = tmp_path / "shadow"
    shadow.mkdir()
    shutil.copyfile(built, shadow / "libkarv.so.1")
    env["LD_LIBRARY_PATH"] = str(shadow)
    run = subprocess.run([str(venv / "bin" / "python"), "-c", SCRIPT], cwd=use, env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[0] == "['maps\\\\level1.dat'] b'level one'"
    site = Path(lines[1]).parent
    assert lines[1].endswith("/karv/libkarv.so.1") and site.is_relative_to(venv), lines[1]
    assert not Path(lines[1]).is_symlink()
    assert sorted(p.name for p in site.iterdir() if p.name != "__pycache__") == \
        ["__init__.py", "_native.py", "_version.py", "libkarv.so.1", "py.typed"]
    # The version the repository sets, in the module and in its metadata.
    version = re.search(r"^project\(dovavure VERSION ([0-9.]+)",
                        (REPOSITORY / "CMakeLists.txt").read_text(), re.MULTILINE).group(1)
    assert lines[2] == f"{version} {version}"
