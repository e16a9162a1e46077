#!/usr/bin/env bash
# The main job: builds Quillon, makes a Gaussian demo data set and a moving-window
# workload, bulk-builds the stored 2-d tree, lays the files out where the program's
# fixed relative paths find them, and runs the program's fixed workload.
#
#   ./run.sh               the main job (files are kept under demo/ and reused)
#   ./run.sh experiments   the experiment runner (tools/experiments.sh; --small for a quick run)
#   ./run.sh --help
#
# Environment: QUILLON_BUILD_DIR (default build, the directory ./test.sh uses),
# DEMO_OBJECTS (default 100000), DEMO_QUERIES (default 100).
set -euo pipefail
cd "$(dirname "$0")"
root=$(pwd)

usage() {
  cat <<'EOF'
usage: ./run.sh                 main job: build, make demo/ files, run the fixed workload
       ./run.sh experiments [--small]
                                run every experiment driver and the cache-size sweep;
                                results in experiments/out/ (results.csv, io_vs_cache.png;
                                build_methods.csv, build_methods.png: insertion vs packing)
       ./run.sh --help

The main job builds the program in Release into build/ (reused when built), then under demo/:
  demo/data/gau.txt         100,000 Gaussian 2-d rectangles  (quillon generate data)
  demo/qs/gau/w2.txt        100 moving-window queries        (quillon generate workload)
  demo/run/a/trees/gau      the stored tree, 1024-byte blocks (quillon build)
and runs `quillon` without arguments in demo/run/a/b, where ".././trees/gau" and
"../../../qs/gau/w2.txt" name those files. Files that exist are reused; remove demo/ to start over.
EOF
}

case "${1:-}" in
  -h|--help|help) usage; exit 0 ;;
  experiments) shift; exec bash "$root/tools/experiments.sh" "$@" ;;
  "") ;;
  *) echo "run.sh: unknown argument '$1'" >&2; usage >&2; exit 2 ;;
esac

build_dir=${QUILLON_BUILD_DIR:-build}
objects=${DEMO_OBJECTS:-100000}
queries=${DEMO_QUERIES:-100}
jobs=$(nproc 2>/dev/null || echo 2)
start=$(date +%s)

step() { printf '== %s\n' "$*"; }

# 1. The program. Configured like ./test.sh does, so both share one build tree.
step "building quillon (Release) in $build_dir/"
mkdir -p demo/logs
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release >demo/logs/cmake.log 2>&1 || { cat demo/logs/cmake.log >&2; exit 1; }
fi
cmake --build "$build_dir" -j "$jobs" --target quillon >demo/logs/cmake.log 2>&1 || { cat demo/logs/cmake.log >&2; exit 1; }
quillon=$root/$build_dir/quillon
case "$build_dir" in /*) quillon=$build_dir/quillon ;; esac

demo=$root/demo
data=$demo/data/gau.txt
workload=$demo/qs/gau/w2.txt
tree=$demo/run/a/trees/gau
rundir=$demo/run/a/b
mkdir -p "$demo/data" "$demo/qs/gau" "$demo/run/a/trees" "$rundir" "$demo/logs"

# Every product is written under a temporary name and renamed when complete,
# so an interrupted run never leaves a half-written file to be reused.

# 2. The data set.
if [ -s "$data" ]; then
  step "reusing $(basename "$data") ($(wc -l <"$data") objects)"
else
  step "generating $objects Gaussian 2-d rectangles -> demo/data/gau.txt"
  "$quillon" generate data --dist gaussian --count "$objects" --seed 1 -o "$data.tmp"
  mv "$data.tmp" "$data"
fi

# 3. The query workload.
if [ -s "$workload" ]; then
  step "reusing demo/qs/gau/w2.txt"
else
  step "generating $queries moving-window queries -> demo/qs/gau/w2.txt"
  "$quillon" generate workload --kind moving-window --dist gaussian --count "$queries" --seed 2 -o "$workload.tmp"
  mv "$workload.tmp" "$workload"
fi

# 4. The stored tree.
if [ -s "$tree" ]; then
  step "reusing demo/run/a/trees/gau"
else
  step "bulk-building demo/run/a/trees/gau (1024-byte blocks; log in demo/logs/build.log)"
  rm -f "$tree.tmp"
  t0=$(date +%s)
  if ! "$quillon" build "$data" "$tree.tmp" --dim 2 --block-length 1024 --verbose </dev/null >"$demo/logs/build.log" 2>&1; then
    cat "$demo/logs/build.log" >&2
    echo "run.sh: building the tree failed" >&2
    exit 1
  fi
  mv "$tree.tmp" "$tree"
  grep -o 'This R-Tree contains.*' "$demo/logs/build.log" | tail -1 | sed 's/^/   /'
  echo "   built in $(( $(date +%s) - t0 )) s"
fi

# 5. The fixed workload, from the directory its relative paths expect.
step "running quillon (no arguments) in demo/run/a/b"
out=$(cd "$rundir" && "$quillon" </dev/null)
printf '%s\n' "$out"
summary=$(printf '%s\n' "$out" | grep 'queries, average cost:' || true)
stats=$(printf '%s\n' "$out" | grep 'This R-Tree contains' || true)
if [ -z "$summary" ] || [ -z "$stats" ]; then
  echo "run.sh: the program did not print its summary and statistics lines" >&2
  exit 1
fi
step "done in $(( $(date +%s) - start )) s"
echo "   summary:    $summary"
echo "   statistics: $stats"
