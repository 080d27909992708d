"""Builds the Python package karv with the library it loads.

The build step runs CMake on this repository (the directory above this
one) to build the shared library libkarv alone, without the tests, and
puts it in the package, where karv loads it first: the installed package
needs no separately installed libkarv. CMAKE_BUILD_PARALLEL_LEVEL sets
the number of compile jobs (the number of processors when unset).
"""

import os
import re
import shutil
import subprocess
import sys

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

HERE = os.path.dirname(os.path.abspath(__file__))
REPOSITORY = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(HERE, "karv"))
import _native  # noqa: E402  (the library's file name, without importing karv)

del sys.path[0]


def project_version():
    """The project's version, set once, in the repository's CMakeLists.txt."""
    path = os.path.join(REPOSITORY, "CMakeLists.txt")
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except OSError as e:
        sys.exit(f"karv: {path}: {e.strerror}: the package is built from the dovavure "
                 "repository, as `pip install ./python` from its top directory")
    found = re.search(r"^project\(dovavure VERSION ([0-9.]+)", text, re.MULTILINE)
    if not found:
        sys.exit(f"karv: {path}: no project(dovavure VERSION ...) line")
    return found.group(1)


class BuildWithLibrary(build_py):
    """build_py, with the module's version written in karv/_version.py, then
    libkarv built by CMake and copied into the package."""

    def run(self):
        super().run()
        with open(os.path.join(self.build_lib, "karv", "_version.py"), "w", encoding="utf-8") as f:
            f.write(f'__version__ = "{project_version()}"\n')
        build = os.path.join(os.path.abspath(self.get_finalized_command("build").build_temp),
                             "libkarv")
        configure = ["cmake", "-S", REPOSITORY, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                     "-DDOVAVURE_TESTS=OFF", "-DKARV_FUSE=OFF"]
        compile_ = ["cmake", "--build", build, "--target", "karv_shared"]
        if "CMAKE_BUILD_PARALLEL_LEVEL" not in os.environ:
            compile_ += ["-j", str(os.cpu_count() or 1)]
        for command in (configure, compile_):
            self.announce(" ".join(command), level=2)
            try:
                subprocess.run(command, check=True)
            except FileNotFoundError:
                sys.exit("karv: cmake is not installed (Debian: tools/deps installs it)")
            except subprocess.CalledProcessError as e:
                sys.exit(f"karv: building libkarv failed: {' '.join(command)} exited with "
                         f"{e.returncode}")
        built = os.path.join(build, _native.LIBRARY_FILE)
        if not os.path.isfile(built):
            sys.exit(f"karv: the build made no {built}")
        target = os.path.join(self.build_lib, "karv", _native.LIBRARY_FILE)
        # The file itself, not the link that CMake names by the soname.
        shutil.copyfile(os.path.realpath(built), target)
        shutil.copymode(os.path.realpath(built), target)


class BinaryDistribution(Distribution):
    """The package carries a compiled library: its wheel is for this
    platform only."""

    def has_ext_modules(self):
        return True


setup(
    name="karv",
    version=project_version(),
    description="Reading and writing KARV archives, over libkarv",
    long_description=open(os.path.join(HERE, "README.md"), encoding="utf-8").read(),
    long_description_content_type="text/markdown",
    license="MIT",
    python_requires=">=3.8",
    packages=["karv"],
    package_data={"karv": ["py.typed"]},
    cmdclass={"build_py": BuildWithLibrary},
    distclass=BinaryDistribution,
    zip_safe=False,
)
