#!/usr/bin/env bash
# The experiment runner: makes every file the experiment drivers expect, runs the
# eight drivers from the directory their fixed relative names start from, sweeps
# the three query workloads over cache sizes, and writes the figures and a plot.
#
#   tools/experiments.sh [--small]      (also: ./run.sh experiments [--small])
#
# --small (or EXPERIMENTS_SMALL=1) builds "clugau1m" from 100,000 objects instead
# of a million, for a quick run. Everything lands under experiments/out/:
#   ds/           data sets: clugau1m.txt, test.txt, dim5.txt, uniform.txt
#   qs/           query workloads: window.txt, influence.txt, range.txt, points.txt
#   run/drivers/  the drivers' working directory, trees/ inside it
#                 ("./trees/..." and "../../ds/uniform.txt" resolve from here)
#   drivers/      each driver's output, <driver>.txt
#   results.csv   workload,cache_blocks,queries,average_cost
#   io_vs_cache.png
#   build_methods.csv  the uniform, Gaussian and clustered data sets, each built by
#                 insertion, STR packing and Hilbert packing: build time, node counts,
#                 fill, and the average I/O of window queries and 20-NN queries per
#                 cache size (one row per data set, method, workload and cache size)
#   build_methods.png
#   join.csv      the spatial join against the index nested loop: each data set (and a
#                 second, smaller one of the same distribution, 20,000 objects) built by
#                 insertion, STR and Hilbert packing, joined through one cache of 0, 10,
#                 250 and 1000 blocks: pairs and node reads of `quillon join` and of one
#                 window query per object of the smaller set (`quillon range`)
#   join_io.png
#   clugau1m.svg  a picture of the clustered tree (quillon draw)
# Trees and data sets that exist are reused; remove experiments/out/ to start over.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

small=${EXPERIMENTS_SMALL:-0}
for arg in "$@"; do
  case "$arg" in
    --small) small=1 ;;
    -h|--help) sed -n '2,29p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "experiments.sh: unknown argument '$arg'" >&2; exit 2 ;;
  esac
done
[ "$small" = 0 ] || small=1

build_dir=${QUILLON_BUILD_DIR:-build}
jobs=$(nproc 2>/dev/null || echo 2)
caches=(0 10 50 250 1000)

out=$root/experiments/out
ds=$out/ds
qs=$out/qs
run=$out/run/drivers
trees=$run/trees
drivers_out=$out/drivers
logs=$out/logs
mkdir -p "$ds" "$qs" "$trees" "$drivers_out" "$logs"

if [ "$small" = 1 ]; then clugau_n=100000; else clugau_n=1000000; fi
start=$(date +%s)
step() { printf '== %s\n' "$*"; }

step "building quillon (Release) in $build_dir/"
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release >"$logs/cmake.log" 2>&1 || { cat "$logs/cmake.log" >&2; exit 1; }
fi
cmake --build "$build_dir" -j "$jobs" --target quillon >"$logs/cmake.log" 2>&1 || { cat "$logs/cmake.log" >&2; exit 1; }
case "$build_dir" in /*) quillon=$build_dir/quillon ;; *) quillon=$root/$build_dir/quillon ;; esac

# make_data FILE GENERATE-ARGS...: generates FILE unless it exists, made with
# the same arguments (FILE.args remembers them).
make_data() {
  local file=$1; shift
  local want="$*"
  if [ -s "$file" ] && [ "$(cat "$file.args" 2>/dev/null)" = "$want" ]; then
    echo "   reusing ${file#$out/}"
    return
  fi
  echo "   generating ${file#$out/}: $want"
  "$quillon" generate "$@" -o "$file.tmp"
  mv "$file.tmp" "$file"
  printf '%s' "$want" >"$file.args"
}

# make_tree TREE DATA DIM [BUILD-OPTIONS...]: builds TREE from DATA (by insertion, or as the
# options say) unless it was built from the same data the same way; TREE.seconds keeps
# the build's wall-clock time.
make_tree() {
  local tree=$1 data=$2 dim=$3
  shift 3
  local want
  want="$(cat "$data.args") --dim $dim $*"
  if [ -s "$tree" ] && [ -s "$tree.seconds" ] && [ "$(cat "$tree.args" 2>/dev/null)" = "$want" ]; then
    echo "   reusing ${tree#$out/}"
    return
  fi
  echo "   building ${tree#$out/} from ${data#$out/} (d = $dim${*:+, $*})"
  local t0 name
  t0=$(date +%s.%N)
  name=$(basename "$tree")
  rm -f "$tree.tmp"
  if ! "$quillon" build "$data" "$tree.tmp" --dim "$dim" --block-length 1024 --verbose "$@" </dev/null \
       >"$logs/build-$name.log" 2>&1; then
    cat "$logs/build-$name.log" >&2
    echo "experiments.sh: building $name failed" >&2
    exit 1
  fi
  awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }' >"$tree.seconds"
  mv "$tree.tmp" "$tree"
  printf '%s' "$want" >"$tree.args"
  echo "   $(grep -o 'This R-Tree contains.*' "$logs/build-$name.log" | tail -1) ($(cat "$tree.seconds") s)"
}

step "data sets and workloads"
make_data "$ds/clugau1m.txt" data --dist clustered --count "$clugau_n" --clusters 100 --sigma 250 --seed 11
make_data "$ds/test.txt" data --dist gaussian --count 100000 --seed 12
make_data "$ds/dim5.txt" data --dist uniform --dim 5 --count 100000 --seed 13
make_data "$ds/uniform.txt" data --dist uniform --count 100000 --seed 14
make_data "$qs/window.txt" workload --kind moving-window --count 50 --seed 21
make_data "$qs/influence.txt" workload --kind moving-point --count 50 --seed 22
make_data "$qs/range.txt" workload --kind window --count 200 --seed 23
make_data "$qs/points.txt" workload --kind point --count 50 --seed 22

step "trees"
make_tree "$trees/clugau1m" "$ds/clugau1m.txt" 2
make_tree "$trees/test" "$ds/test.txt" 2
make_tree "$trees/dim5" "$ds/dim5.txt" 5

# run_driver NAME ARGS...: runs one driver in the drivers' directory, keeps its output.
run_driver() {
  local name=$1; shift
  local t0 status=0
  t0=$(date +%s)
  (cd "$run" && "$quillon" "$name" "$@" </dev/null) >"$drivers_out/$name.txt" 2>"$logs/$name.err" || status=$?
  printf -- '-- %s %s (%d s)\n' "$name" "$*" "$(( $(date +%s) - t0 ))"
  if [ "$(wc -l <"$drivers_out/$name.txt")" -gt 12 ]; then
    head -n 5 "$drivers_out/$name.txt"
    echo "   ... ($(wc -l <"$drivers_out/$name.txt") lines in experiments/out/drivers/$name.txt)"
    tail -n 2 "$drivers_out/$name.txt"
  else
    tr '\b' '\n' <"$drivers_out/$name.txt" | grep -v '^$' | tail -n 12
  fi
  if [ "$status" != 0 ]; then
    cat "$logs/$name.err" >&2
    echo "experiments.sh: $name ended with status $status" >&2
    exit 1
  fi
}

step "experiment drivers (in experiments/out/run/drivers)"
run_driver point_query_test
run_driver face_overtake_test
run_driver window_test
run_driver influence_test
rm -f "$trees/uniform"  # the driver builds it anew; an old file would keep its blocks
run_driver build_uniform_tree
run_driver dim5_test
run_driver influence_workload ../../qs/influence.txt trees/clugau1m 250
run_driver range_workload ../../qs/range.txt trees/clugau1m 250

# workload_line MODE QUERY_FILE CACHE: the driver's "%d queries, average cost:%f" line, or nothing.
workload_line() {
  (cd "$run" && "$quillon" "$1" "$2" trees/clugau1m "$3" </dev/null 2>>"$logs/sweep.err") |
    grep -E '^[0-9]+ queries, average cost:' || true
}

# knn_line TREE CACHE ERRFILE: "%d queries, average cost:%f" for the 20 nearest neighbours
# of each point, best-first; the knn mode's summary (--stats) holds the queries and their io.
knn_line() {
  local stats
  stats=$logs/knn-$(basename "$1")-$2.json
  rm -f "$stats"
  (cd "$run" && "$quillon" knn "$1" ../../qs/points.txt --k 20 --search bf --cache "$2" \
     --stats "$stats" </dev/null >/dev/null 2>>"$3") || true
  local n io micro
  n=$(sed -n 's/.*"records": \([0-9]*\).*/\1/p' "$stats" 2>/dev/null)
  io=$(sed -n 's/.*"io": \([0-9]*\).*/\1/p' "$stats" 2>/dev/null)
  if [ -n "$n" ] && [ "$n" -gt 0 ]; then
    micro=$(( (io * 1000000 + n / 2) / n ))
    printf '%d queries, average cost:%d.%06d\n' "$n" $((micro / 1000000)) $((micro % 1000000))
  fi
}

step "cache-size sweep over trees/clugau1m: ${caches[*]} blocks"
csv=$out/results.csv
echo "workload,cache_blocks,queries,average_cost" >"$csv.tmp"
: >"$logs/sweep.err"
for workload in window influence range point; do
  for cache in "${caches[@]}"; do
    line=""
    if [ "$workload" = point ]; then
      line=$(knn_line trees/clugau1m "$cache" "$logs/sweep.err")
    else
      line=$(workload_line "${workload}_workload" "../../qs/$workload.txt" "$cache")
    fi
    if [ -z "$line" ]; then
      echo "experiments.sh: the $workload workload printed no cost line at cache $cache" >&2
      cat "$logs/sweep.err" >&2
      exit 1
    fi
    n=${line%% queries*}
    cost=${line##*average cost:}
    printf '   %-9s cache %4d: %s\n' "$workload" "$cache" "$line"
    echo "$workload,$cache,$n,$cost" >>"$csv.tmp"
  done
done
mv "$csv.tmp" "$csv"

step "build methods: insertion, STR packing, Hilbert packing"
# Each data set by insertion (the trees above where they exist) and packed in both orders,
# all with 1024-byte blocks; every tree answers the same windows and points at every cache size.
make_tree "$trees/uniform-insert" "$ds/uniform.txt" 2
for set in uniform:uniform test:gaussian clugau1m:clustered; do
  file=${set%%:*}
  make_tree "$trees/$file-str" "$ds/$file.txt" 2 --pack str
  make_tree "$trees/$file-hilbert" "$ds/$file.txt" 2 --pack hilbert
done
mcsv=$out/build_methods.csv
columns=dataset,method,objects,build_seconds,data_nodes,internal_nodes,height,leaf_fill_percent,dir_fill_percent
echo "$columns,workload,cache_blocks,queries,average_cost" >"$mcsv.tmp"
for set in uniform:uniform test:gaussian clugau1m:clustered; do
  file=${set%%:*}
  name=${set##*:}
  for method in insert str hilbert; do
    tree=trees/$file-$method
    if [ "$method" = insert ] && [ "$file" != uniform ]; then tree=trees/$file; fi
    # Node counts and fill from the tree's own statistics: leaves, and every level above.
    figures=$( (cd "$run" && "$quillon" stats "$tree" 2>>"$logs/methods.err") | awk -F'\t' '
      { v[$1] = $2 }
      END {
        cap = v["capacity"]; n = 0; e = 0
        for (l = 1; l < v["height"]; l++) { n += v["level_" l "_nodes"]; e += v["level_" l "_entries"] }
        printf "%s,%s,%s,%s,%.2f,%.2f", v["data_count"], v["data_node_count"], v["internal_node_count"], v["height"],
               v["level_0_fill_percent"], n ? 100 * e / (n * cap) : 0
      }')
    seconds=$(cat "$run/$tree.seconds")
    objects=${figures%%,*}
    nodes=${figures#*,}
    for cache in "${caches[@]}"; do
      window=$( (cd "$run" && "$quillon" range_workload ../../qs/range.txt "$tree" "$cache" </dev/null 2>>"$logs/methods.err") |
                grep -E '^[0-9]+ queries, average cost:' || true)
      knn=$(knn_line "$tree" "$cache" "$logs/methods.err")
      if [ -z "$window" ] || [ -z "$knn" ]; then
        echo "experiments.sh: $tree printed no cost line at cache $cache" >&2
        cat "$logs/methods.err" >&2
        exit 1
      fi
      echo "$name,$method,$objects,$seconds,$nodes,window,$cache,${window%% queries*},${window##*average cost:}" >>"$mcsv.tmp"
      echo "$name,$method,$objects,$seconds,$nodes,knn,$cache,${knn%% queries*},${knn##*average cost:}" >>"$mcsv.tmp"
    done
    printf '   %-9s %-7s %6s s  %s\n' "$name" "$method" "$seconds" "$(echo "$nodes" |
      awk -F, '{ printf "%s data nodes, %s internal, height %s, leaf fill %s %%", $1, $2, $3, $4 }')"
  done
done
mv "$mcsv.tmp" "$mcsv"

step "spatial join against the index nested loop"
# B: 20,000 objects of each data set's distribution; A: the data set's trees above.
make_data "$ds/uniform-b.txt" data --dist uniform --count 20000 --seed 41
make_data "$ds/test-b.txt" data --dist gaussian --count 20000 --seed 42
make_data "$ds/clugau1m-b.txt" data --dist clustered --count 20000 --clusters 100 --sigma 250 --seed 43
for file in uniform test clugau1m; do
  make_tree "$trees/$file-b-insert" "$ds/$file-b.txt" 2
  make_tree "$trees/$file-b-str" "$ds/$file-b.txt" 2 --pack str
  make_tree "$trees/$file-b-hilbert" "$ds/$file-b.txt" 2 --pack hilbert
done
jcsv=$out/join.csv
echo "dataset,method,cache_blocks,pairs,join_io_a,join_io_b,join_io,nested_loop_io" >"$jcsv.tmp"
: >"$logs/join.err"
for set in uniform:uniform test:gaussian clugau1m:clustered; do
  file=${set%%:*}
  name=${set##*:}
  for method in insert str hilbert; do
    a=trees/$file-$method
    if [ "$method" = insert ] && [ "$file" != uniform ]; then a=trees/$file; fi
    b=trees/$file-b-$method
    for cache in 0 10 250 1000; do
      # The join reads both trees through one cache; the nested loop reads A through it.
      joined=$( (cd "$run" && "$quillon" join "$a" "$b" --cache "$cache" --count </dev/null 2>>"$logs/join.err") |
                sed -n 2p)
      stats=$logs/join-range.json
      rm -f "$stats"
      (cd "$run" && "$quillon" range "$a" "../../ds/$file-b.txt" --cache "$cache" --stats "$stats" </dev/null \
         >/dev/null 2>>"$logs/join.err") || true
      loop=$(sed -n 's/.*"io": \([0-9]*\).*/\1/p' "$stats" 2>/dev/null)
      if [ -z "$joined" ] || [ -z "$loop" ]; then
        echo "experiments.sh: joining $a with $b printed no counts at cache $cache" >&2
        cat "$logs/join.err" >&2
        exit 1
      fi
      echo "$joined" | awk -F'\t' -v p="$name,$method,$cache" -v loop="$loop" \
        '{ print p "," $1 "," $2 "," $3 "," $2 + $3 "," loop }' >>"$jcsv.tmp"
    done
    printf '   %-9s %-7s %s\n' "$name" "$method" "$(awk -F, -v d="$name" -v m="$method" '
      $1 == d && $2 == m { printf "cache %s: join %s, nested loop %s; ", $3, $7, $8; pairs = $4 }
      END { printf "%s pairs", pairs }' "$jcsv.tmp")"
  done
done
mv "$jcsv.tmp" "$jcsv"

step "plot"
png=$out/io_vs_cache.png
if ! command -v gnuplot >/dev/null 2>&1; then
  if [ -n "${CI:-}" ]; then
    echo "   gnuplot is not installed; no plot in CI"
  elif [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "   installing gnuplot-nox"
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y gnuplot-nox >"$logs/apt.log" 2>&1 ||
      { apt-get update >>"$logs/apt.log" 2>&1 && apt-get install -y gnuplot-nox >>"$logs/apt.log" 2>&1; } ||
      echo "   installing gnuplot-nox failed (see experiments/out/logs/apt.log)"
  else
    echo "   gnuplot is not installed (apt-get install gnuplot-nox); no plot"
  fi
fi
if command -v gnuplot >/dev/null 2>&1; then
  title="Average I/O per query on clugau1m ($(echo "$clugau_n" | sed ':a;s/\B[0-9]\{3\}\>/,&/;ta') objects, 1024-byte blocks)"
  gnuplot -e "csv='$csv'; png='$png'; plot_title='$title'" "$root/tools/io_vs_cache.gp"
  echo "   experiments/out/io_vs_cache.png"
  gnuplot -e "csv='$mcsv'; png='$out/build_methods.png'" "$root/tools/build_methods.gp"
  echo "   experiments/out/build_methods.png"
  gnuplot -e "csv='$jcsv'; png='$out/join_io.png'" "$root/tools/join_io.gp"
  echo "   experiments/out/join_io.png"
fi

step "picture"
if "$quillon" draw "$trees/clugau1m" -o "$out/clugau1m.svg" >"$logs/draw.log" 2>&1; then
  echo "   experiments/out/clugau1m.svg"
else
  cat "$logs/draw.log" >&2
  echo "experiments.sh: drawing clugau1m failed" >&2
  exit 1
fi

step "done in $(( $(date +%s) - start )) s"
column -s, -t "$csv" 2>/dev/null || cat "$csv"
echo
echo "build methods (average I/O per query at cache sizes 0 and 250; full table in build_methods.csv):"
awk -F, 'NR > 1 {
    key = $1 "," $2
    if (!(key in seen)) { seen[key] = 1; order[++n] = key; build[key] = $4 "," $5 "," $6 "," $8 "," $9 }
    if ($11 == 0 || $11 == 250) io[key "," $10 "," $11] = sprintf("%.2f", $13)
  }
  END {
    print "dataset,method,build_s,data_nodes,internal_nodes,leaf_fill_%,dir_fill_%,window_io_0,window_io_250,knn_io_0,knn_io_250"
    for (i = 1; i <= n; i++) {
      k = order[i]
      print k "," build[k] "," io[k ",window,0"] "," io[k ",window,250"] "," io[k ",knn,0"] "," io[k ",knn,250"]
    }
  }' "$mcsv" | (column -s, -t 2>/dev/null || cat)
