#!/usr/bin/env bash
# Packing against insertion and against a peer's bulk load, on the 1,000,000 uniform 2-d
# rectangles of `quillon generate data --dist uniform --count 1000000 --seed 1`:
#   1. bench/pack_bench (library, objects in memory): RTree::pack in STR and Hilbert
#      order, the one-insertion build, and Boost.Geometry's packing rtree constructor;
#   2. the program end to end (text file in, tree file out): `quillon build`,
#      `quillon build --pack str`, `quillon build --pack hilbert`.
# Prints the times and the ratios. Installs libbenchmark-dev and libboost-dev when they
# are missing and it may (root with apt-get). Takes a few minutes, most of it the
# insertion builds. Environment: QUILLON_BENCH_DIR (default build-bench).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build_dir=${QUILLON_BENCH_DIR:-build-bench}
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 4 ] && jobs=4
work=$(mktemp -d "${TMPDIR:-/tmp}/quillon_pack_compare.XXXXXX")
trap 'rm -rf "$work"' EXIT

need() {  # need HEADER PACKAGE
  [ -e "$1" ] && return
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "== installing $2"
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y "$2" >/dev/null 2>&1 || { apt-get update >/dev/null 2>&1 && apt-get install -y "$2" >/dev/null; }
  else
    echo "pack_compare.sh: $2 is missing (apt-get install $2)" >&2
    exit 1
  fi
}
need /usr/include/benchmark/benchmark.h libbenchmark-dev
need /usr/include/boost/geometry/index/rtree.hpp libboost-dev

echo "== building (Release) in $build_dir/"
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DQUILLON_BUILD_BENCH=ON -DQUILLON_BUILD_TESTS=OFF >/dev/null
cmake --build "$build_dir" -j "$jobs" --target pack_bench quillon >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; exit 1; }
bench=$root/$build_dir/bench/pack_bench
quillon=$root/$build_dir/quillon
case "$build_dir" in /*) bench=$build_dir/bench/pack_bench; quillon=$build_dir/quillon ;; esac

echo "== library: 1,000,000 objects in memory, block length 1024, 250-block cache"
"$bench" --benchmark_format=csv 2>/dev/null >"$work/bench.csv"
# name,iterations,real_time,cpu_time,time_unit,...: the real time in milliseconds.
ms() { awk -F, -v n="\"$1\"" '$1 == n { print $3 }' "$work/bench.csv"; }
str=$(ms BM_PackBuild/0/iterations:5)
hil=$(ms BM_PackBuild/1/iterations:5)
ins=$(ms BM_InsertBuild/iterations:1)
peer=$(ms BM_BoostPack/iterations:5)
printf '   %-34s %10.0f ms\n' "pack, STR" "$str" "pack, Hilbert" "$hil" "one insertion per object" "$ins" \
  "Boost.Geometry packing (rstar<48>)" "$peer"
awk -v s="$str" -v h="$hil" -v i="$ins" -v p="$peer" 'BEGIN {
  printf "   peer / STR     %6.2f   (above 1: packing is faster than the peer)\n", p / s
  printf "   peer / Hilbert %6.2f\n", p / h
  printf "   insertion / STR %7.1f, insertion / Hilbert %7.1f\n", i / s, i / h }'

echo "== program: text file in, tree file out (quillon build)"
"$quillon" generate data --dist uniform --count 1000000 --seed 1 -o "$work/uniform.txt"
now() { date +%s.%N; }
declare -A took
for method in insert str hilbert; do
  opts=""
  [ "$method" = insert ] || opts="--pack $method"
  t0=$(now)
  # shellcheck disable=SC2086
  "$quillon" build "$work/uniform.txt" "$work/$method.tree" $opts </dev/null >"$work/$method.row" 2>"$work/$method.log"
  took[$method]=$(awk -v a="$t0" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }')
  printf '   %-8s %8s s   %s\n' "$method" "${took[$method]}" "$(tail -1 "$work/$method.row" | cut -f2-)"
done
awk -v i="${took[insert]}" -v s="${took[str]}" -v h="${took[hilbert]}" \
  'BEGIN { printf "   insertion / STR %.1f, insertion / Hilbert %.1f\n", i / s, i / h }'
