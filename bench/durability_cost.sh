#!/usr/bin/env bash
# The cost of durability: `quillon insert` of 1,000 and of 100,000 objects into a stored
# 1M-object tree (uniform 2-d rectangles, block length 1024, the default 250-block cache),
# durable (the default) and with --no-sync, medians of REPS runs, each on a fresh copy of
# the tree. Prints one table: seconds, objects per second, and the durable/no-sync ratio.
#
#   bench/durability_cost.sh [--quillon BIN] [--work DIR] [--reps N] [--count N]
#
# Defaults: BIN = build/quillon of this checkout, DIR = a new folder under /tmp,
# REPS = 3, COUNT = 1000000 (the size of the stored tree). The work folder holds about
# 130 MB for the default count and is removed at the end unless --work was given.
set -euo pipefail
cd "$(dirname "$0")/.."

q=build/quillon
work=""
reps=3
count=1000000
while [ $# -gt 0 ]; do
  case $1 in
    --quillon) q=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --reps) reps=$2; shift 2 ;;
    --count) count=$2; shift 2 ;;
    *) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
  esac
done
[ -x "$q" ] || { echo "no program at $q (build first)" >&2; exit 1; }
q=$(cd "$(dirname "$q")" && pwd)/$(basename "$q")
keep=1
if [ -z "$work" ]; then work=$(mktemp -d /tmp/quillon-durability-XXXXXX); keep=0; fi
mkdir -p "$work"
cd "$work"

[ -f tree.txt ] || "$q" generate data --dist uniform --count "$count" --seed 1 -o tree.txt
[ -f i100k.txt ] || "$q" generate data --dist uniform --count 100000 --seed 2 -o i100k.txt
head -1000 i100k.txt > i1k.txt
[ -f base.tree ] || "$q" build tree.txt base.tree --no-sync >/dev/null 2>&1

seconds() {  # seconds FILE OPTIONS...
  local data=$1; shift
  cp base.tree run.tree
  local t0 t1
  t0=$(date +%s.%N)
  "$q" insert run.tree "$data" "$@" >/dev/null 2>&1
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc -l
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

printf 'objects\tdurable_s\tno_sync_s\tdurable_per_s\tno_sync_per_s\tdurable/no_sync\n'
for data in i1k.txt i100k.txt; do
  n=$(wc -l < "$data")
  d=(); s=()
  for ((r = 0; r < reps; r++)); do  # alternating, so drifts of the machine hit both alike
    d+=("$(seconds "$data")")
    s+=("$(seconds "$data" --no-sync)")
  done
  dm=$(printf '%s\n' "${d[@]}" | median)
  sm=$(printf '%s\n' "${s[@]}" | median)
  awk -v n="$n" -v d="$dm" -v s="$sm" \
    'BEGIN { printf "%d\t%.3f\t%.3f\t%.0f\t%.0f\t%.2f\n", n, d, s, n / d, n / s, d / s }'
done
rm -f run.tree run.tree-journal
[ "$keep" = 1 ] || rm -rf "$work"
