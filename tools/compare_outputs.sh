#!/usr/bin/env bash
# Before/after comparison: every answer, tree file and I/O count of one program
# build against another's, on generated data (several block lengths, dimensions
# and cache sizes; data with many ties and data with none), through the scriptable
# modes, the workload modes, the entry point, the drivers and the shell.
#
#   tools/compare_outputs.sh record QUILLON_BIN OUTDIR    record one build's results
#   tools/compare_outputs.sh diff DIR_A DIR_B             compare two recordings
#   tools/compare_outputs.sh inputs QUILLON_BIN DIR       only make the input files
#   tools/compare_outputs.sh REV [QUILLON_BIN]            build REV (default: the
#        merge base with main, or HEAD~1) in a temporary worktree, record it and
#        QUILLON_BIN (default: build/quillon of this checkout), compare
#
# The input files are made once, by the generator of the first program recorded
# (OUTDIR/../inputs is shared when it exists), so a change to a generator does not
# show up as a change of the index. Compared: every tree file byte for byte, the
# standard output of every run and its exit status. Standard error is kept beside
# them and compared only with COMPARE_STDERR=1 (the program's diagnostics may
# change; its results may not). COMPARE_SMALL=1 uses smaller data.
set -euo pipefail

usage() { sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; }

small=${COMPARE_SMALL:-0}
if [ "$small" = 1 ]; then n2=4000; n3=2000; n5=1000; else n2=20000; n3=6000; n5=3000; fi

# run NAME CMD... : runs in the current directory, keeps stdout, stderr, status.
run() {
  local name=$1; shift
  local status=0
  "$@" </dev/null >"$out/$name.out" 2>"$out/$name.err" || status=$?
  echo "$status" >"$out/$name.status"
  normalise "$name"
}

# Paths differ between recordings; the results must not.
normalise() {
  sed -i -e "s#$out#OUT#g" -e "s#$in#IN#g" "$out/$1.out" "$out/$1.err"
}

# run_in DIR NAME CMD... : the same from another directory (the fixed paths).
run_in() {
  local dir=$1 name=$2; shift 2
  local status=0
  (cd "$dir" && "$@" </dev/null) >"$out/$name.out" 2>"$out/$name.err" || status=$?
  echo "$status" >"$out/$name.status"
  normalise "$name"
}

make_inputs() {
  local q=$1 in=$2
  mkdir -p "$in"
  [ -f "$in/.done" ] && return 0
  "$q" generate data --dist gaussian --count "$n2" --seed 11 -o "$in/gau2.txt"
  "$q" generate data --dist uniform --count "$n2" --seed 12 -o "$in/uni2.txt"
  "$q" generate data --dist clustered --clusters 20 --count "$n2" --seed 13 -o "$in/clu2.txt"
  "$q" generate data --dist uniform --dim 3 --count "$n3" --seed 14 -o "$in/uni3.txt"
  "$q" generate data --dist gaussian --dim 5 --points --count "$n5" --seed 15 -o "$in/pts5.txt"
  # Ties: small integer coordinates, many equal bounds and identical rectangles.
  awk -v n="$n3" 'BEGIN { s = 7; for (i = 1; i <= n; i++) {
      s = (s * 1103515245 + 12345) % 2147483648; x = int(s / 65536) % 40
      s = (s * 1103515245 + 12345) % 2147483648; y = int(s / 65536) % 40
      s = (s * 1103515245 + 12345) % 2147483648; w = int(s / 65536) % 3
      printf "%d %d %d %d %d\n", i, x, x + w, y, y + w } }' >"$in/ties2.txt"
  # The same in 3-d (Park-Miller steps: every product stays below 2^53, exact in any awk).
  awk -v n="$n3" 'BEGIN { s = 11; for (i = 1; i <= n; i++) { line = i
      for (k = 0; k < 3; k++) { s = (s * 48271) % 2147483647; x = s % 16
        s = (s * 48271) % 2147483647; line = line " " x " " x + s % 3 }
      print line } }' >"$in/ties3.txt"
  # Tie-free: generated records none of whose bounds equals the same bound of an earlier one.
  for ds in uni2 uni3; do
    awk '{ for (c = 2; c <= NF; c++) if ((c, $c) in seen) next
           for (c = 2; c <= NF; c++) seen[c, $c] = 1
           print }' "$in/$ds.txt" >"$in/free${ds#uni}.txt"
  done
  awk 'NR % 3 == 0' "$in/ties2.txt" >"$in/tdel2.txt"
  # Windows and points in the formats range and knn read.
  "$q" generate data --dist uniform --count 200 --seed 21 --min-side 50 --max-side 400 -o "$in/win2.txt"
  "$q" generate data --dist uniform --dim 3 --count 100 --seed 22 --min-side 200 --max-side 1500 -o "$in/win3.txt"
  "$q" generate data --dist gaussian --count 200 --seed 23 --points -o "$in/pts2.raw"
  awk '{ print $1, $2, $4 }' "$in/pts2.raw" >"$in/pts2.txt"
  "$q" generate data --dist uniform --dim 3 --count 100 --seed 24 --points -o "$in/pts3.raw"
  awk '{ print $1, $2, $4, $6 }' "$in/pts3.raw" >"$in/pts3.txt"
  awk 'NR <= 50 { print $1, $2, $4, $6, $8, $10 }' "$in/pts5.txt" >"$in/q5.txt"
  # Records to insert into and delete from stored trees.
  "$q" generate data --dist uniform --count 3000 --seed 31 -o "$in/more2.txt"
  head -n $((n2 / 2)) "$in/gau2.txt" >"$in/del2.txt"
  # Query workloads (moving windows, moving points).
  "$q" generate workload --kind moving-window --dist gaussian --count 100 --seed 41 -o "$in/mw.txt"
  "$q" generate workload --kind moving-point --dist gaussian --count 60 --seed 42 -o "$in/mp.txt"
  touch "$in/.done"
}

record() {
  local q
  q=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
  out=$(mkdir -p "$2" && cd "$2" && pwd)
  in=${COMPARE_INPUTS:-$(dirname "$out")/inputs}
  make_inputs "$q" "$in"
  local t=$out/trees
  mkdir -p "$t"
  rm -f "$t"/* "$out"/*.out "$out"/*.err "$out"/*.status

  # Builds: three 2-d distributions, tie-heavy data, 3-d and 5-d, several block lengths.
  for L in 256 512 1024 2048; do
    for ds in gau2 uni2 clu2 ties2; do run "build_${ds}_$L" "$q" build "$in/$ds.txt" "$t/${ds}_$L" --block-length "$L"; done
    for ds in uni3 ties3 free3; do run "build_${ds}_$L" "$q" build "$in/$ds.txt" "$t/${ds}_$L" --dim 3 --block-length "$L"; done
    run "build_free2_$L" "$q" build "$in/free2.txt" "$t/free2_$L" --block-length "$L"
  done
  for L in 512 1024; do run "build_pts5_$L" "$q" build "$in/pts5.txt" "$t/pts5_$L" --dim 5 --block-length "$L"; done
  run build_gau2_1024_nocache "$q" build "$in/gau2.txt" "$t/gau2_1024_nocache" --cache 0
  run build_uni2_4096_c10 "$q" build "$in/uni2.txt" "$t/uni2_4096_c10" --block-length 4096 --cache 10
  # The page cache decides when each block is written back: builds behind caches of every size.
  for c in 10 3000; do
    run "build_clu2_256_c$c" "$q" build "$in/clu2.txt" "$t/clu2_256_c$c" --block-length 256 --cache "$c"
    run "build_uni3_512_c$c" "$q" build "$in/uni3.txt" "$t/uni3_512_c$c" --dim 3 --block-length 512 --cache "$c"
  done

  # Updates on copies of stored trees.
  for L in 256 1024; do
    cp "$t/gau2_$L" "$t/gau2_${L}_ins"; run "insert_gau2_$L" "$q" insert "$t/gau2_${L}_ins" "$in/more2.txt"
    cp "$t/gau2_$L" "$t/gau2_${L}_del"; run "delete_gau2_$L" "$q" delete "$t/gau2_${L}_del" "$in/del2.txt"
    cp "$t/gau2_$L" "$t/gau2_${L}_del0"; run "delete0_gau2_$L" "$q" delete "$t/gau2_${L}_del0" "$in/del2.txt" --cache 0
    # Deletion and reinsertion among equal keys.
    cp "$t/ties2_$L" "$t/ties2_${L}_del"; run "delete_ties2_$L" "$q" delete "$t/ties2_${L}_del" "$in/tdel2.txt"
    cp "$t/ties2_${L}_del" "$t/ties2_${L}_reins"; run "insert_ties2_$L" "$q" insert "$t/ties2_${L}_reins" "$in/tdel2.txt"
    for c in 10 3000; do
      cp "$t/gau2_$L" "$t/gau2_${L}_ins_c$c"; run "insert_gau2_${L}_c$c" "$q" insert "$t/gau2_${L}_ins_c$c" "$in/more2.txt" --cache "$c"
      cp "$t/gau2_$L" "$t/gau2_${L}_del_c$c"; run "delete_gau2_${L}_c$c" "$q" delete "$t/gau2_${L}_del_c$c" "$in/del2.txt" --cache "$c"
    done
  done

  # Queries with several cache sizes and every search discipline.
  for c in 0 10 250 3000; do
    for tr in gau2_256 clu2_1024 ties2_512 gau2_1024_del; do
      run "range_${tr}_c$c" "$q" range "$t/$tr" "$in/win2.txt" --cache "$c" --ids
      for s in bf df hb; do
        for k in 1 20; do run "knn_${tr}_${s}_k${k}_c$c" "$q" knn "$t/$tr" "$in/pts2.txt" --k "$k" --search "$s" --cache "$c"; done
      done
    done
    run "range_uni3_512_c$c" "$q" range "$t/uni3_512" "$in/win3.txt" --cache "$c" --ids
    run "knn_uni3_512_c$c" "$q" knn "$t/uni3_512" "$in/pts3.txt" --k 10 --cache "$c"
    run "knn_ties3_256_c$c" "$q" knn "$t/ties3_256" "$in/pts3.txt" --k 10 --cache "$c"
    run "knn_pts5_512_c$c" "$q" knn "$t/pts5_512" "$in/q5.txt" --k 10 --search df --cache "$c"
    for tr in gau2_1024 clu2_1024 ties2_1024; do
      run "ww_${tr}_c$c" "$q" window_workload "$in/mw.txt" "$t/$tr" "$c"
      run "iw_${tr}_c$c" "$q" influence_workload "$in/mp.txt" "$t/$tr" "$c"
      run "rw_${tr}_c$c" "$q" range_workload "$in/mw.txt" "$t/$tr" "$c"
    done
  done
  run knn_hb_small_heap "$q" knn "$t/gau2_1024" "$in/pts2.txt" --k 20 --search hb --heap 40
  for f in "$t"/*; do
    case $f in *.tmp|*-journal) continue ;; esac
    b=$(basename "$f")
    run "check_$b" "$q" check "$f"
    run "stats_$b" "$q" stats "$f"
  done

  # The entry point and the drivers, from the folders their fixed paths expect.
  local fx=$out/fixed
  rm -rf "$fx"; mkdir -p "$fx/ds" "$fx/qs/gau" "$fx/run/a/trees" "$fx/run/a/b" "$fx/run/d/trees"
  cp "$t/gau2_1024" "$fx/run/a/trees/gau"
  cp "$in/mw.txt" "$fx/qs/gau/w2.txt"
  run_in "$fx/run/a/b" entry_point "$q"
  cp "$t/clu2_1024" "$fx/run/d/trees/clugau1m"
  cp "$t/gau2_1024" "$fx/run/d/trees/test"
  cp "$t/pts5_1024" "$fx/run/d/trees/dim5"
  cp "$in/uni2.txt" "$fx/ds/uniform.txt"
  for d in point_query_test face_overtake_test window_test influence_test dim5_test build_uniform_tree; do
    run_in "$fx/run/d" "driver_$d" "$q" "$d"
  done
  cp "$fx/run/d/trees/uniform" "$t/driver_uniform" 2>/dev/null || true

  # The shell: build, queries, flush, free, load, query, free, quit.
  printf '%s\n' BUILD "$t/shell_tree" "$in/gau2.txt" "" 512 30 y \
      QRYSNGL 4000 4600 4000 4600 NNSNGL 5000 5000 FLUSH QRYSNGL 1000 9000 4900 5100 FREE \
      LOAD "$t/clu2_1024" 1024 5 y QRYSNGL 2000 3000 2000 3000 NNSNGL 100 9900 FREE EXIT y \
      >"$out/shell.in"
  local status=0
  "$q" shell <"$out/shell.in" >"$out/shell.out" 2>"$out/shell.err" || status=$?
  echo "$status" >"$out/shell.status"
  normalise shell
  # Again with caches of 0, 10 and 3000 blocks over a deep 256-byte tree.
  for c in 0 10 3000; do
    printf '%s\n' BUILD "$t/shell_tree_c$c" "$in/clu2.txt" "" 256 "$c" y \
        QRYSNGL 4000 6000 4000 6000 NNSNGL 5000 5000 QRYSNGL 100 9900 100 9900 FLUSH NNSNGL 2500 7500 FREE \
        LOAD "$t/gau2_256" 256 "$c" y QRYSNGL 3000 7000 3000 7000 NNSNGL 4000 6000 FREE EXIT y \
        >"$out/shell_c$c.in"
    status=0
    "$q" shell <"$out/shell_c$c.in" >"$out/shell_c$c.out" 2>"$out/shell_c$c.err" || status=$?
    echo "$status" >"$out/shell_c$c.status"
    normalise "shell_c$c"
  done
  # The shell's build progress rewrites itself with backspaces; keep its final state comparable as it is.
  rm -rf "$fx"
  echo "recorded $(ls "$out"/*.status | wc -l) runs and $(ls "$t" | wc -l) tree files in $out"
}

diff_dirs() {
  local a=$1 b=$2 bad=0 f name
  for f in "$a"/trees/*; do
    name=trees/$(basename "$f")
    if [ ! -f "$b/$name" ]; then echo "missing in $b: $name"; bad=1
    elif ! cmp -s "$f" "$b/$name"; then echo "tree file differs: $name ($(cmp "$f" "$b/$name" 2>&1 | head -1))"; bad=1; fi
  done
  for f in "$b"/trees/*; do [ -f "$a/trees/$(basename "$f")" ] || { echo "extra in $b: trees/$(basename "$f")"; bad=1; }; done
  for f in "$a"/*.status; do
    name=$(basename "$f" .status)
    for ext in status out; do
      if [ ! -f "$b/$name.$ext" ]; then echo "missing in $b: $name.$ext"; bad=1
      elif ! cmp -s "$a/$name.$ext" "$b/$name.$ext"; then
        echo "differs: $name.$ext"; { diff "$a/$name.$ext" "$b/$name.$ext" || true; } | head -6 | sed 's/^/    /'; bad=1
      fi
    done
    if [ "${COMPARE_STDERR:-0}" = 1 ] && ! cmp -s "$a/$name.err" "$b/$name.err"; then echo "stderr differs: $name"; bad=1; fi
  done
  local runs; runs=$(ls "$a"/*.status | wc -l)
  if [ "$bad" = 0 ]; then echo "identical: $runs runs (standard output, exit status) and $(ls "$a/trees" | wc -l) tree files"; fi
  return "$bad"
}

case ${1:-} in
  record) [ $# = 3 ] || { usage; exit 2; }; record "$2" "$3" ;;
  diff) [ $# = 3 ] || { usage; exit 2; }; diff_dirs "$2" "$3" ;;
  inputs) [ $# = 3 ] || { usage; exit 2; }; make_inputs "$2" "$3" ;;
  -h|--help) usage ;;
  *)
    root=$(cd "$(dirname "$0")/.." && pwd)
    rev=${1:-$(git -C "$root" merge-base HEAD main 2>/dev/null || echo HEAD~1)}
    [ "$(git -C "$root" rev-parse "$rev")" = "$(git -C "$root" rev-parse HEAD)" ] && rev=HEAD~1
    bin=${2:-$root/build/quillon}
    sha=$(git -C "$root" rev-parse --short "$rev")
    work=${COMPARE_WORK:-/tmp/quillon-compare}
    base=$work/base-$sha
    mkdir -p "$work"
    exec 9>"$base.lock"
    flock 9  # several checkouts may ask for the same base build at once
    if [ ! -x "$base/build/quillon" ]; then
      rm -rf "$base"
      git -C "$root" worktree prune
      git -C "$root" worktree add --detach "$base" "$sha" >/dev/null
      cmake -S "$base" -B "$base/build" -DCMAKE_BUILD_TYPE=Release -DQUILLON_BUILD_TESTS=OFF >/dev/null
      cmake --build "$base/build" -j 4 --target quillon >/dev/null
    fi
    flock -u 9
    run_dir=$work/run-$$
    mkdir -p "$run_dir"
    COMPARE_INPUTS=$run_dir/inputs record "$base/build/quillon" "$run_dir/before"
    COMPARE_INPUTS=$run_dir/inputs record "$bin" "$run_dir/after"
    echo "comparing $sha (before) with $bin (after):"
    diff_dirs "$run_dir/before" "$run_dir/after"
    ;;
esac
