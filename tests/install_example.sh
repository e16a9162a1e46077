#!/usr/bin/env bash
# Installs a built Quillon tree into a temporary prefix, checks that the public
# headers are the only ones installed, then configures, builds and runs
# examples/basic against the installed package alone: it must print its own lines
# and nothing else, on either stream.
# Usage: install_example.sh BUILD_DIR EXAMPLE_SOURCE_DIR [CXX_COMPILER] [BUILD_TYPE]
set -euo pipefail
build_dir=$1
example_dir=$2
cxx=${3:-c++}
build_type=${4:-Release}

work=$(mktemp -d "${TMPDIR:-/tmp}/quillon-install.XXXXXX")
trap 'rm -rf "$work"' EXIT

cmake --install "$build_dir" --prefix "$work/prefix" >"$work/install.log" || { cat "$work/install.log"; exit 1; }
for f in lib/cmake/Quillon/QuillonConfig.cmake lib/cmake/Quillon/QuillonConfigVersion.cmake; do
  [ -f "$work/prefix/$f" ] || [ -f "$work/prefix/${f/lib\//lib64/}" ] || { echo "not installed: $f"; exit 1; }
done
headers=$(cd "$work/prefix/include" && find . -type f | sort | tr '\n' ' ')
expected="./quillon/error.h ./quillon/index.h ./quillon/options.h ./quillon/quillon.h ./quillon/version.h "
if [ "$headers" != "$expected" ]; then
  echo "installed headers: $headers"
  echo "expected:          $expected"
  exit 1
fi

cmake -S "$example_dir" -B "$work/build" -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE="$build_type" >"$work/configure.log" \
  || { cat "$work/configure.log"; exit 1; }
cmake --build "$work/build" >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }

cd "$work"
status=0
./build/basic "$work/basic.tree" >out.txt 2>err.txt || status=$?
cat out.txt err.txt
[ "$status" = 0 ] || { echo "basic exited with status $status"; exit 1; }
[ ! -s err.txt ] || { echo "basic wrote on standard error"; exit 1; }
cat >expected.txt <<EOF
window query: 6 objects, 0 I/O
of them right of x = 10: 4
3 nearest: 90 (13) 110 (40) 91 (58)
3 nearest: 90 (13) 110 (40) 91 (58)
within 10 of (93, 44): 4 objects
after deleting object 90, the nearest is 110
refused (bad_argument): a box of a 2-d index holds 4 floats, not 3
refused (corrupt_file): BlockFile: $work/basic.tree.cut is truncated (7 blocks of 1024 bytes need 8192 bytes, the file has 4096)
EOF
diff expected.txt out.txt || { echo "basic printed other lines than its own"; exit 1; }
echo "install_example: passed"
