#!/usr/bin/env bash
# Installs a built Quillon tree into a temporary prefix, then configures, builds
# and runs examples/basic against the installed package alone.
# Usage: install_example.sh BUILD_DIR EXAMPLE_SOURCE_DIR [CXX_COMPILER] [BUILD_TYPE]
set -euo pipefail
build_dir=$1
example_dir=$2
cxx=${3:-c++}
build_type=${4:-Release}

work=$(mktemp -d "${TMPDIR:-/tmp}/quillon-install.XXXXXX")
trap 'rm -rf "$work"' EXIT

cmake --install "$build_dir" --prefix "$work/prefix" >"$work/install.log" || { cat "$work/install.log"; exit 1; }
for f in include/quillon/rtree/rtree.h include/quillon/storage/cache.h include/quillon/geometry/kernels.h \
         lib/cmake/Quillon/QuillonConfig.cmake lib/cmake/Quillon/QuillonConfigVersion.cmake; do
  [ -f "$work/prefix/$f" ] || [ -f "$work/prefix/${f/lib\//lib64/}" ] || { echo "not installed: $f"; exit 1; }
done

cmake -S "$example_dir" -B "$work/build" -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE="$build_type" >"$work/configure.log" \
  || { cat "$work/configure.log"; exit 1; }
cmake --build "$work/build" >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }

cd "$work"
./build/basic "$work/basic.tree"
echo "install_example: passed"
