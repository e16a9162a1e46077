"""Builds the extension quillon._core through the project's own CMake build, so that
pip install . and python3 -m build make exactly what cmake --build makes. The package
metadata is in pyproject.toml; its version is the library's, from
include/quillon/version.h, so that pip and quillon.__version__ say the same.

CMAKE_BUILD_PARALLEL_LEVEL sets the build's jobs (default 4); QUILLON_CMAKE_ARGS adds
arguments to the configuration (for example -DCMAKE_CXX_COMPILER=clang++).
"""
import os
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

SOURCE_DIR = Path(__file__).resolve().parent


def library_version():
    header = (SOURCE_DIR / "include" / "quillon" / "version.h").read_text()
    found = re.search(r'#define QUILLON_VERSION_STRING "([^"]+)"', header)
    if found is None:
        raise RuntimeError("include/quillon/version.h names no QUILLON_VERSION_STRING")
    return found.group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = Path(self.build_temp).resolve() / "cmake"
        build_dir.mkdir(parents=True, exist_ok=True)
        configure = [
            "cmake", "-S", str(SOURCE_DIR), "-B", str(build_dir),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DQUILLON_BUILD_TESTS=OFF",
            "-DQUILLON_BUILD_PYTHON=ON",
            "-DQUILLON_PYTHON_EXECUTABLE=" + sys.executable,
        ]
        try:
            import pybind11
            configure.append("-Dpybind11_DIR=" + pybind11.get_cmake_dir())
        except ImportError:
            pass  # pybind11-dev's CMake package is found without help
        configure += shlex.split(os.environ.get("QUILLON_CMAKE_ARGS", ""))
        env = dict(os.environ)
        env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", "4")
        subprocess.run(configure, check=True, env=env)
        subprocess.run(["cmake", "--build", str(build_dir), "--target", "quillon_python"], check=True, env=env)
        suffix = self.get_ext_filename(ext.name)[len(ext.name.replace(".", os.sep)):]
        built = build_dir / "python" / "quillon" / ("_core" + suffix)
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


# build-python/, not build/: that is the project's own CMake build directory.
setup(version=library_version(), ext_modules=[Extension("quillon._core", sources=[])], cmdclass={"build_ext": CMakeBuild},
      options={"build": {"build_base": "build-python"}})
