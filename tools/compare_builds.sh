#!/usr/bin/env bash
# Checks that two builds of the program (other compiler, standard library or
# processor) write byte-identical tree files and give identical answers and I/O
# counts on the same data.
#
# Usage: tools/compare_builds.sh BIN_A BIN_B
#   BIN_A, BIN_B   the two quillon programs; either may be a command with a prefix,
#                  such as "qemu-aarch64 -L /usr/aarch64-linux-gnu build-arm/quillon"
# Environment: COMPARE_SCALE=small runs a reduced set (for slow emulated runs).
#
# Data: integer coordinates in a small range, so that many bounds, centre distances
# and whole rectangles are equal (2-d and 3-d), and generated tie-free data. Each
# data set is built at several block lengths; every tree is then queried (window,
# best-first, depth-first and memory-bounded k-NN, the moving-window and influence
# workloads), and most lose a third of their records and get them back. Both programs run every step in a directory of their own
# with the same relative file names; their standard output, standard error, exit
# status and every file they write must agree. Exits 0 when all agree, 1 otherwise.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 BIN_A BIN_B" >&2
  exit 2
fi
# The steps run in directories of their own: relative paths are made absolute.
absolute() {
  local -n words=$1
  local i
  for i in "${!words[@]}"; do
    if [ -e "${words[$i]}" ] && [ "${words[$i]#/}" = "${words[$i]}" ]; then words[$i]=$PWD/${words[$i]}; fi
  done
}
read -r -a bin_a <<<"$1"
read -r -a bin_b <<<"$2"
absolute bin_a
absolute bin_b
scale=${COMPARE_SCALE:-full}

work=$(mktemp -d "${TMPDIR:-/tmp}/quillon-compare.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/a" "$work/b" "$work/data"
data=$work/data
failures=0
steps=0

# ties N D RANGE MAX_SIDE SEED: N records "id low high ..." with integer lows in
# [0, RANGE) and integer sides in [0, MAX_SIDE]. Park-Miller generator: every
# intermediate stays below 2^53, so any awk gives the same numbers.
ties() {
  awk -v n="$1" -v d="$2" -v range="$3" -v side="$4" -v x="$5" 'BEGIN {
    for (i = 1; i <= n; i++) {
      line = i
      for (k = 0; k < d; k++) {
        x = (x * 48271) % 2147483647; lo = x % range
        x = (x * 48271) % 2147483647; s = x % (side + 1)
        line = line " " lo " " lo + s
      }
      print line
    }
  }'
}

# points N D RANGE SEED: N query points "id x ..." with integer coordinates.
points() {
  awk -v n="$1" -v d="$2" -v range="$3" -v x="$4" 'BEGIN {
    for (i = 1; i <= n; i++) {
      line = i
      for (k = 0; k < d; k++) { x = (x * 48271) % 2147483647; line = line " " x % range }
      print line
    }
  }'
}

# run NAME ARGS...: runs both programs with ARGS in their own directory and compares
# what they print and exit with, and every file in the two directories.
run() {
  local name=$1
  shift
  local rc_a=0 rc_b=0
  (cd "$work/a" && "${bin_a[@]}" "$@" >"../$name.a.out" 2>&1) || rc_a=$?
  (cd "$work/b" && "${bin_b[@]}" "$@" >"../$name.b.out" 2>&1) || rc_b=$?
  steps=$((steps + 1))
  local bad=""
  [ "$rc_a" = "$rc_b" ] || bad="exit status $rc_a vs $rc_b"
  cmp -s "$work/$name.a.out" "$work/$name.b.out" || bad="${bad:+$bad; }output differs"
  local rel
  for rel in $( (ls "$work/a"; ls "$work/b") | sort -u); do
    cmp -s "$work/a/$rel" "$work/b/$rel" 2>/dev/null || bad="${bad:+$bad; }file $rel differs"
  done
  if [ -n "$bad" ]; then
    echo "DIFFERENT  $name: $bad" >&2
    if [ "$failures" -eq 0 ]; then
      diff "$work/$name.a.out" "$work/$name.b.out" | head -6 | cut -c 1-160 >&2 || true
    fi
    failures=$((failures + 1))
  fi
}

# unique_bounds: the records of a data set none of whose bounds equals the same
# bound of an earlier record, so that no sort by bound meets equal keys.
unique_bounds() {
  awk '{ for (c = 2; c <= NF; c++) if ((c, $c) in seen) next
         for (c = 2; c <= NF; c++) seen[c, $c] = 1
         print }'
}

# Both generators must write the same data set; A's copy is the one used.
generated() {
  local out=$1
  shift
  "${bin_a[@]}" generate "$@" -o "$data/$out"
  "${bin_b[@]}" generate "$@" -o "$work/gen_b"
  steps=$((steps + 1))
  if ! cmp -s "$data/$out" "$work/gen_b"; then
    echo "DIFFERENT  generate $out" >&2
    failures=$((failures + 1))
  fi
}

# ties: small integer coordinates; gen: generated data, whose coordinates repeat
# now and then; free: generated data without a repeated bound.
if [ "$scale" = small ]; then
  ties 3000 2 30 3 7 >"$data/ties2.txt"
  ties 2000 3 12 2 11 >"$data/ties3.txt"
  generated gen2.txt data --dist uniform --count 3000 --seed 5
  generated gen3.txt data --dist gaussian --dim 3 --count 2000 --seed 6
  sets="ties2:128 ties2:1024 ties3:256 gen2:512 free2:512 free3:1024"
else
  ties 15000 2 50 3 7 >"$data/ties2.txt"
  ties 8000 3 16 2 11 >"$data/ties3.txt"
  generated gen2.txt data --dist uniform --count 20000 --seed 5
  generated gen3.txt data --dist gaussian --dim 3 --count 10000 --seed 6
  sets="ties2:128 ties2:512 ties2:1024 ties2:4096 ties3:256 ties3:1024 gen2:1024 gen3:1024"
  sets="$sets free2:256 free2:1024 free3:256 free3:1024"
fi
for dim in 2 3; do unique_bounds <"$data/gen$dim.txt" >"$data/free$dim.txt"; done
# Queries: on the integer grid for ties, spread over the generators' space otherwise.
ties 200 2 60 8 13 >"$data/windows2.ties"
ties 200 3 20 4 17 >"$data/windows3.ties"
points 100 2 50 19 >"$data/points2.ties"
points 100 3 16 23 >"$data/points3.ties"
for f in windows2 windows3 points2 points3; do
  awk '{ for (c = 2; c <= NF; c++) $c = $c * 160; print }' "$data/$f.ties" >"$data/$f.wide"
done
generated mw.ties workload --kind moving-window --count 50 --seed 3 --space-max 50 --extent 5
generated mp.ties workload --kind moving-point --count 50 --seed 4 --space-max 50
generated mw.wide workload --kind moving-window --count 50 --seed 3
generated mp.wide workload --kind moving-point --count 50 --seed 4
# Every third record of a data set, for the deletion step.
for set in ties2 ties3 gen2 gen3 free2 free3; do awk 'NR % 3 == 0' "$data/$set.txt" >"$data/${set}_third.txt"; done

for spec in $sets; do
  set=${spec%%:*}
  block=${spec##*:}
  dim=${set: -1}
  tree=$set.$block
  q=wide
  [ "${set#ties}" = "$set" ] || q=ties
  run "build.$tree" build "$data/$set.txt" "$tree" --dim "$dim" --block-length "$block"
  run "stats.$tree" stats "$tree"
  run "range.$tree" range "$tree" "$data/windows$dim.$q" --ids --cache 10
  for search in bf df hb; do
    run "knn.$search.$tree" knn "$tree" "$data/points$dim.$q" --k 15 --search "$search" --cache 10
  done
  if [ "$dim" = 2 ]; then
    run "window_workload.$tree" window_workload "$data/mw.$q" "$tree" 20
    run "influence_workload.$tree" influence_workload "$data/mp.$q" "$tree" 20
  fi
  if [ "$block" -le 512 ] || [ "${set#ties}" != "$set" ]; then
    run "delete.$tree" delete "$tree" "$data/${set}_third.txt"
    run "check.$tree" check "$tree"
    run "insert.$tree" insert "$tree" "$data/${set}_third.txt"
  fi
  rm -f "$work"/a/* "$work"/b/*
done

if [ "$failures" -ne 0 ]; then
  echo "compare_builds: $failures of $steps steps differ" >&2
  exit 1
fi
echo "compare_builds: all $steps steps agree"
