#!/usr/bin/env bash
# Quillon against three peer R-tree libraries on the same generated data, one thread.
#
#   bench/compare_peers.sh [options]
#
# Peers (Debian packages, installed with apt-get when missing): Boost.Geometry's rtree
# rstar<50,20,15> in memory, SQLite's R*Tree module on disk, libspatialindex's R*-tree
# on disk (node capacity 50, 4096-byte pages). Quillon: 2-d tree, 1024-byte blocks (50
# entries a node), no cache and a 250-block cache.
#
# Data (made by `quillon generate`): N uniform 2-d rectangles in [0,10000]^2 with sides
# uniform in [0,10]; square windows of side 100 (0.01 % of the space) and 1000 (1 %);
# points for k-nearest searches; moving windows for Quillon's moving-window kernels.
# Figures, all on records already in memory, in microseconds per operation:
#   build            one insertion per record into a new index (libspatialindex by
#                    insertion on the first SLOW objects only: it is the slowest)
#   window small/large  window queries on the N-object index (libspatialindex's query
#                    tree is an STR bulk load of the same N objects, as it offers one)
#   window ..., sorted ids  Quillon only: the same windows with their ids gathered
#                    ascending (Index::range), the work the Python module does per window
#   knn k=1, k=20    best-first k nearest objects to a point (SQLite has no such search)
#   knn k=20 moving window  Quillon only: the 20 earliest changes for a moving window
# Node reads per operation are in brackets: Quillon's page-cache misses, libspatialindex's
# node loads less its buffer's hits; the memory and SQL indexes report none. Every configuration runs REPS times,
# alternating with all others; the table holds medians and ratios Quillon / peer.
#
# Options (defaults in brackets):
#   --objects N        objects in the data set [1000000]
#   --slow-objects N   objects for libspatialindex's insertion build [100000]
#   --small-windows N  0.01 % windows [10000]     --large-windows N  1 % windows [300]
#   --points N         k-nearest query points and moving windows [10000]
#   --reps R           runs of each configuration [3]
#   --quillon DIR      Quillon source tree to measure [this repository]; lets a checkout
#                      of an older commit be measured with the same runners (one older
#                      than the runner's calls on the public API with its own runner)
#   --work DIR         build and data directory [/tmp/quillon_compare]
#   --out FILE         also write the table to FILE
#   --label TEXT       what the table calls the measured Quillon [its commit]
#   --cores LIST       cores (taskset's list) for the thread-scaling runs [any]
# Also: whole processes from the text file (Quillon's build, insertion and packed, against
# a from_chars parse and Boost's insertion and packing constructor), and the thread
# scaling of one shared read-only tree (1, 2, 4, 8 threads, a reader each, the queries
# handed out in chunks).
# About 10 minutes with the defaults on a 2-core machine; --objects 100000 for a quick look.
# CMAKE_BUILD_PARALLEL_LEVEL bounds the build's jobs [all cores].
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
objects=1000000 slow=100000 small_n=10000 large_n=300 points_n=10000 reps=3
src=$here work=/tmp/quillon_compare out="" label="" cores=""
while [ $# -gt 0 ]; do
  case "$1" in
    --objects) objects=$2; shift 2 ;;
    --slow-objects) slow=$2; shift 2 ;;
    --small-windows) small_n=$2; shift 2 ;;
    --large-windows) large_n=$2; shift 2 ;;
    --points) points_n=$2; shift 2 ;;
    --reps) reps=$2; shift 2 ;;
    --quillon) src=$(cd "$2" && pwd); shift 2 ;;
    --work) work=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --label) label=$2; shift 2 ;;
    --cores) cores=$2; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "compare_peers.sh: unknown option '$1'" >&2; exit 2 ;;
  esac
done
[ "$slow" -le "$objects" ] || slow=$objects

# 1. The peers and the tools, from Debian.
missing=()
for pkg in libspatialindex-dev libboost-dev libsqlite3-dev g++ cmake python3 time; do
  dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "== installing ${missing[*]}" >&2
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq && $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# 2. Quillon (the library and the program) and the two runners.
mkdir -p "$work"
work=$(cd "$work" && pwd)
build=$work/build-$(printf '%s' "$src" | cksum | cut -d' ' -f1)  # one build directory per source tree
echo "== building Quillon from $src in $build" >&2
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUILLON_BUILD_TESTS=OFF >"$work/cmake.log" 2>&1 &&
  cmake --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target quillon_index quillon >>"$work/cmake.log" 2>&1 ||
  { cat "$work/cmake.log" >&2; exit 1; }
quillon=$build/quillon
cxx=(g++ -O2 -DNDEBUG -std=c++17 -Wall -Wextra)
# The runner uses the public API (include/quillon/) alone. A source tree from before it
# (or before a call the runner makes) is measured with the runner of its own commit.
if ! "${cxx[@]}" -I"$src/include" -I"$here" "$here/bench/compare/quillon_runner.cpp" "$build/libquillon.a" \
  -o "$work/quillon_runner" -lpthread 2>"$work/runner.log"; then
  echo "== $src lacks what this runner calls: measuring it with its own runner" >&2
  "${cxx[@]}" -I"$src" -I"$src/include" "$src/bench/compare/quillon_runner.cpp" "$build/libquillon.a" \
    -o "$work/quillon_runner" -lpthread || { cat "$work/runner.log" >&2; exit 1; }
fi
# The peers' runner reads the same files through this tree's library.
here_build=$build
if [ "$src" != "$here" ]; then
  here_build=$work/build-$(printf '%s' "$here" | cksum | cut -d' ' -f1)
  cmake -S "$here" -B "$here_build" -DCMAKE_BUILD_TYPE=Release -DQUILLON_BUILD_TESTS=OFF >>"$work/cmake.log" 2>&1 &&
    cmake --build "$here_build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target quillon_index \
      >>"$work/cmake.log" 2>&1 || { cat "$work/cmake.log" >&2; exit 1; }
fi
"${cxx[@]}" -DBOOST_ALLOW_DEPRECATED_HEADERS -I"$here" -I"$here/include" "$here/bench/compare/peer_runner.cpp" \
  "$here_build/libquillon.a" -o "$work/peer_runner" -lspatialindex -lsqlite3

# 3. The data, reused while the parameters are the same.
d=$work/data
mkdir -p "$d"
stamp="$objects $small_n $large_n $points_n"
if [ "$(cat "$d/stamp" 2>/dev/null)" != "$stamp" ]; then
  echo "== generating the data" >&2
  "$quillon" generate data --dist uniform --min-side 0 --max-side 10 --count "$objects" --seed 1 -o "$d/objects.txt"
  "$quillon" generate data --dist uniform --min-side 100 --max-side 100 --count "$small_n" --seed 2 -o "$d/small.txt"
  "$quillon" generate data --dist uniform --min-side 1000 --max-side 1000 --count "$large_n" --seed 3 -o "$d/large.txt"
  "$quillon" generate data --dist uniform --points --count "$points_n" --seed 4 -o "$d/points.txt"
  "$quillon" generate workload --kind moving-window --extent 100 --count "$points_n" --seed 5 -o "$d/moving.txt"
  echo "$stamp" >"$d/stamp"
fi

# 4. Runs: every configuration once per round, rounds repeated.
results=$work/results.tsv
: >"$results"
run() {  # run SYSTEM COMMAND...: keeps the result lines, tagged with the system
  local system=$1; shift
  "$@" </dev/null 2>>"$work/runs.log" | awk -v s="$system" -F'\t' '$1 == "RESULT" { print s "\t" $0 }' >>"$results"
}
echo "== libspatialindex STR bulk load of the query tree" >&2
run setup "$work/peer_runner" lsi-str "$d/objects.txt" "$objects" "$work/lsi_str"
for round in $(seq 1 "$reps"); do
  echo "== round $round of $reps" >&2
  run quillon "$work/quillon_runner" build "$d/objects.txt" "$objects" "$work/quillon_nocache.tree" 0
  run quillon "$work/quillon_runner" build "$d/objects.txt" "$objects" "$work/quillon.tree" 250
  run boost "$work/peer_runner" boost "$d/objects.txt" "$objects" "$d/small.txt" "$d/large.txt" "$d/points.txt"
  run sqlite "$work/peer_runner" sqlite-build "$d/objects.txt" "$objects" "$work/sqlite.db"
  run lsi "$work/peer_runner" lsi-build "$d/objects.txt" "$slow" "$work/lsi_ins" 0
  run lsi "$work/peer_runner" lsi-build "$d/objects.txt" "$slow" "$work/lsi_ins" 250
  for c in 0 250; do
    run quillon "$work/quillon_runner" queries "$work/quillon.tree" "$c" "$d/small.txt" "$d/large.txt" \
      "$d/points.txt" "$d/moving.txt"
  done
  run sqlite "$work/peer_runner" sqlite-queries "$work/sqlite.db" "$d/small.txt" "$d/large.txt"
  for c in 0 250; do
    run lsi "$work/peer_runner" lsi-queries "$work/lsi_str" "$c" "$d/small.txt" "$d/large.txt" "$d/points.txt"
  done
done

# 4b. Whole processes from the same text file: `quillon build` (insertion, then packed)
# against a program that parses the file with from_chars and builds Boost's rtree by
# insertion or with its packing constructor. Wall seconds, medians of REPS.
whole=$work/whole.tsv
: >"$whole"
wall() {  # wall NAME COMMAND...: one line "NAME <tab> seconds"
  local name=$1; shift
  local t0 t1
  t0=$(date +%s%N)
  "$@" </dev/null >/dev/null 2>>"$work/runs.log"
  t1=$(date +%s%N)
  printf '%s\t%s\n' "$name" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')" >>"$whole"
}
echo "== whole processes" >&2
for round in $(seq 1 "$reps"); do
  wall "quillon build" "$quillon" build "$d/objects.txt" "$work/whole.tree" --force
  wall "boost insert" "$work/peer_runner" boost-file "$d/objects.txt" insert
  wall "quillon build --pack str" "$quillon" build "$d/objects.txt" "$work/whole.tree" --force --pack str
  wall "boost pack" "$work/peer_runner" boost-file "$d/objects.txt" pack
done
rm -f "$work/whole.tree"

# 4c. One shared read-only tree, 1, 2, 4 and 8 threads each with a reader of its own,
# the 0.01 % windows (no cache), on the cores given by --cores when given.
echo "== threads" >&2
for t in 1 2 4 8; do
  for round in $(seq 1 "$reps"); do
    if [ -n "$cores" ]; then
      run quillon taskset -c "$cores" "$work/quillon_runner" threads "$work/quillon.tree" 0 "$d/small.txt" "$t" 3
    else
      run quillon "$work/quillon_runner" threads "$work/quillon.tree" 0 "$d/small.txt" "$t" 3
    fi
  done
done

# 5. Peak memory of the program's own build mode (it streams the data file), whole process.
memory=""
for c in 250 0; do
  rm -f "$work/quillon_memory.tree"
  kb=$( { /usr/bin/time -f '%M' "$quillon" build "$d/objects.txt" "$work/quillon_memory.tree" --cache "$c" \
          </dev/null >/dev/null 2>"$work/time.err"; } 2>&1; tail -1 "$work/time.err")
  memory="$memory cache $c: $((kb / 1024)) MB;"
done
rm -f "$work/quillon_memory.tree"

# 6. The table.
table=$(python3 - "$results" "$objects" "$slow" "$reps" "$memory" "${label:-$(git -C "$src" rev-parse --short HEAD 2>/dev/null || echo "$src")}" "$whole" <<'PY'
import sys, statistics
path, objects, slow, reps, memory, commit, whole_path = sys.argv[1:]
rows = {}
notes = {}
for line in open(path):
    system, _, figure, us, reads, res, note = line.rstrip("\n").split("\t")
    rows.setdefault((system, figure), []).append((float(us), reads, float(res)))
    if note:
        notes.setdefault((system, figure), []).append(note)
def med(system, figure):
    v = rows.get((system, figure))
    return statistics.median(u for u, _, _ in v) if v else None
def cell(system, figure):
    v = rows.get((system, figure))
    if not v:
        return "–"
    reads = v[0][1]
    return "%.1f" % med(system, figure) + ("" if reads == "-" else " [%s]" % reads)
def ratio(a, b):
    return "–" if a is None or b is None else "%.2f" % (a / b)
n = int(objects)
print("Quillon %s; %d objects (libspatialindex build: %d); medians of %s runs, µs per operation, "
      "node reads per operation in brackets" % (commit, n, int(slow), reps))
print()
print("| figure | Quillon cache 0 | Quillon cache 250 | Boost rstar (memory) | SQLite R*Tree (disk) "
      "| libspatialindex (disk) | libspatialindex, 250-page buffer | Q/Boost (0, 250) | Q/SQLite (0, 250) "
      "| Q/libspatialindex (0, 250) |")
print("|---|---|---|---|---|---|---|---|---|---|")
figs = ["build", "window small", "window large", "window small sorted ids", "window large sorted ids", "knn k=1",
        "knn k=20", "knn k=20 moving window"]
names = {"build": "build, per record", "window small": "window 0.01 %", "window large": "window 1 %",
         "window small sorted ids": "window 0.01 %, sorted ids", "window large sorted ids": "window 1 %, sorted ids",
         "knn k=1": "k-NN k=1", "knn k=20": "k-NN k=20", "knn k=20 moving window": "k-NN k=20, moving window"}
for f in figs:
    q0, q250 = ("build cache 0", "build cache 250") if f == "build" else (f + " cache 0", f + " cache 250")
    l0, l250 = ("build buffer 0", "build buffer 250") if f == "build" else (f + " buffer 0", f + " buffer 250")
    peer = "build" if f == "build" else f
    a, b = med("quillon", q0), med("quillon", q250)
    bo, sq, la, lb = med("boost", peer), med("sqlite", peer), med("lsi", l0), med("lsi", l250)
    print("| %s | %s | %s | %s | %s | %s | %s | %s, %s | %s, %s | %s, %s |" % (
        names[f], cell("quillon", q0), cell("quillon", q250), cell("boost", peer), cell("sqlite", peer),
        cell("lsi", l0), cell("lsi", l250), ratio(a, bo), ratio(b, bo), ratio(a, sq), ratio(b, sq),
        ratio(a, la), ratio(b, lb)))
print()
print("- peak memory of `quillon build` (the whole process, streaming the data file):%s" % memory.rstrip(";"))
for key in [("boost", "build")]:
    if key in notes:
        mb = statistics.median(float(x.split("+")[1].split()[0]) for x in notes[key])
        print("- Boost build: peak memory %.0f MB above the loaded records (median)" % mb)
if ("setup", "str bulk load") in rows:
    print("- libspatialindex STR bulk load of the query tree: %.1f µs per object" % med("setup", "str bulk load"))
whole = {}
for line in open(whole_path):
    name, s = line.rstrip("\n").split("\t")
    whole.setdefault(name, []).append(float(s))
if whole:
    w = {k: statistics.median(v) for k, v in whole.items()}
    print()
    print("Whole processes from the text file, wall seconds (medians):")
    print()
    print("| build | Quillon | Boost rstar (from_chars parser) | ratio |")
    print("|---|---|---|---|")
    for q, b, name in [("quillon build", "boost insert", "insertion"), ("quillon build --pack str", "boost pack", "packed (STR / packing constructor)")]:
        if q in w and b in w:
            print("| %s | %.2f | %.2f | %.2f |" % (name, w[q], w[b], w[q] / w[b]))
threads = [(int(f.split()[1]), statistics.median(u for u, _, _ in v)) for (s, f), v in rows.items()
           if s == "quillon" and f.startswith("threads ")]
if threads:
    threads.sort()
    one = threads[0][1]
    print()
    print("One shared read-only tree, 0.01 % windows, no cache, a reader per thread:")
    print()
    print("| threads | µs per query (wall) | queries per second | speed-up over 1 |")
    print("|---|---|---|---|")
    for t, us in threads:
        print("| %d | %.2f | %.0f | %.2f |" % (t, us, 1e6 / us, one / us))
PY
)
printf '%s\n' "$table"
[ -z "$out" ] || printf '%s\n' "$table" >"$out"
