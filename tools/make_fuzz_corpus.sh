#!/usr/bin/env bash
# Makes the fuzz targets' seed corpora in fuzz/corpus/TARGET/ with the program itself:
# small valid trees of several block lengths and dimensions, data sets, workloads,
# shell sessions and command lines. Usage: tools/make_fuzz_corpus.sh [PROGRAM]
# (default build/quillon). The files are small on purpose: they are kept in the repository.
# The program is run from a scratch folder, so PROGRAM may be a relative path.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
q=$(realpath "${1:-build/quillon}")
out=$root/fuzz/corpus
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Inputs the fuzzers found faults with (found-*) stay: they are regression seeds.
mkdir -p "$out"/{tree_file,data_set,workload,shell,arguments}
find "$out" -type f ! -name 'found-*' -delete
cd "$work"

gen_data() {  # NAME DIST COUNT DIM [more options]
  local name=$1 dist=$2 count=$3 dim=$4
  shift 4
  "$q" generate data --dist "$dist" --count "$count" --dim "$dim" --space-max 1000 "$@" -o "$name"
}

# Trees: (block length, dimension, objects, distribution); every one a few kilobytes.
for fixture in "128 1 25 uniform" "128 2 30 clustered" "256 2 60 uniform" "256 3 30 gaussian" \
            "512 2 90 clustered" "512 4 20 uniform" "1024 2 40 gaussian"; do
  read -r len dim count dist <<<"$fixture"
  gen_data "d-$len-$dim" "$dist" "$count" "$dim"
  "$q" build "d-$len-$dim" "$out/tree_file/tree-$len-$dim-$count" --dim "$dim" --block-length "$len" \
    >/dev/null 2>&1
done
# An empty tree: its one object deleted again.
printf '1 5 6 7 8\n' > one
"$q" build one "$out/tree_file/tree-256-2-empty" --block-length 256 >/dev/null 2>&1
"$q" delete "$out/tree_file/tree-256-2-empty" one >/dev/null 2>&1
# A tree thinned by deletions (its nodes reinserted and dissolved).
gen_data thin 'uniform' 60 2 --seed 7
"$q" build thin "$out/tree_file/tree-128-2-thinned" --block-length 128 >/dev/null 2>&1
head -n 45 thin > thin-some
"$q" delete "$out/tree_file/tree-128-2-thinned" thin-some >/dev/null 2>&1

# Data sets of one to three dimensions (the bulk build's and the record modes' input).
gen_data "$out/data_set/uniform-2" uniform 12 2
gen_data "$out/data_set/points-2" uniform 8 2 --points
gen_data "$out/data_set/clustered-1" clustered 10 1 --clusters 2
gen_data "$out/data_set/gaussian-3" gaussian 6 3
printf '1 5 5\n2 500 500\n3 999.5 0.25\n' > "$out/data_set/points-2-handmade"

# Workloads: moving windows, moving points, still windows.
"$q" generate workload --kind moving-window --count 6 --space-max 1000 -o "$out/workload/moving-window"
"$q" generate workload --kind moving-point --count 6 --space-max 1000 -o "$out/workload/moving-point"
"$q" generate workload --kind window --count 4 --space-max 1000 --dist gaussian -o "$out/workload/window"

# Shell sessions over the target's fixtures: data set d, trees t (1024-byte blocks) and s (256).
printf 'BUILD\nn\nd\n2\n256\n10\ny\nQRYSNGL\n0\n500\n0\n500\nNNSNGL\n100\n100\nFLUSH\nFREE\nEXIT\ny\n' \
  > "$out/shell/build-query"
printf 'LOAD\nt\n\n5\ny\nQRYSNGL\n-1\n2000\n-1\n2000\nNNSNGL\n3\n4\nEXIT\nn\nEXIT\ny\n' > "$out/shell/load-query"
printf 'LOAD\ns\n256\n0\ny\nNNSNGL\n1e3\n-7\nLOAD\nt\n\n\ny\nFREE\nFLUSH\nEXIT\ny\n' > "$out/shell/load-twice"
printf 'BUILD\nt\nn\nd\n3\n64\n128\n0\ny\nEXIT\n' > "$out/shell/build-refusals"

# Command lines, one argument per line, over the target's fixtures d, t, q and p.
args() { local name=$1; shift; printf '%s\n' "$@" | head -c -1 > "$out/arguments/$name"; }
args generate-data generate data --dist clustered --count 20 --dim 3 --clusters 2 -o g
args generate-workload generate workload --kind moving-point --count 5 --seed 9 --speed 2
args build build d n --block-length 256 --dim 2 --cache 3
args insert insert t d --cache 0
args delete delete t d
args range range t d --cache 2
args knn knn t p --k 3 --search hb --heap 50
args check check t
args stats stats t
args window-workload window_workload q t 4
args influence-workload influence_workload q t 0
args help range --help
args driver window_test

ls -la "$out"/* | awk '{ s += $5 } END { print s " bytes of seeds" }'
