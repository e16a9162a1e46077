#!/usr/bin/env bash
# Builds only the program in a fresh build tree, as ./run.sh does, and installs it: the
# C++ package (library, headers, CMake package, program) must install, and the Python
# package, whose module was not built, must be left out with a note saying so.
# Usage: install_without_module.sh SOURCE_DIR [CXX_COMPILER] [BUILD_TYPE]
set -euo pipefail
source_dir=$1
cxx=${2:-c++}
build_type=${3:-Release}

work=$(mktemp -d "${TMPDIR:-/tmp}/quillon-install-cli.XXXXXX")
trap 'rm -rf "$work"' EXIT

cmake -S "$source_dir" -B "$work/build" -DCMAKE_BUILD_TYPE="$build_type" -DCMAKE_CXX_COMPILER="$cxx" \
  -DQUILLON_BUILD_TESTS=OFF >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; exit 1; }
cmake --build "$work/build" -j 4 --target quillon >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
status=0
cmake --install "$work/build" --prefix "$work/prefix" >"$work/install.log" 2>&1 || status=$?
[ "$status" = 0 ] || { cat "$work/install.log"; echo "cmake --install exited with status $status"; exit 1; }
for f in bin/quillon include/quillon/quillon.h; do
  [ -f "$work/prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
compgen -G "$work/prefix/lib*/libquillon.a" >/dev/null || { echo "not installed: libquillon.a"; exit 1; }
compgen -G "$work/prefix/lib*/cmake/Quillon/QuillonConfig.cmake" >/dev/null || { echo "not installed: QuillonConfig.cmake"; exit 1; }
if [ -n "$(find "$work/prefix" -path '*/quillon/*.py' -print -quit)" ]; then
  echo "Python files were installed without their module:"
  find "$work/prefix" -path '*/quillon/*.py*'
  exit 1
fi
# Configured with the module (pybind11 found), the install says why the package is missing.
if grep -q "Python module for" "$work/configure.log"; then
  grep -q "Python package not installed: its module was not built" "$work/install.log" ||
    { cat "$work/install.log"; echo "the install did not say that the Python package was left out"; exit 1; }
fi
"$work/prefix/bin/quillon" --version
