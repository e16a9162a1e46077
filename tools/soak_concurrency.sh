#!/usr/bin/env bash
# Concurrency soak: readers run window and k-nearest workloads on a tree while a writer
# inserts and deletes random batches in it. Every answer a reader gets must equal the
# answer of some committed state of the tree (the writer records each one after its run),
# or the reader must have been refused ("in use by another process"); the tree must pass
# its check at the end. Not part of CI.
# usage: tools/soak_concurrency.sh [SECONDS [READERS [SEED]]]   (default 600 s, 3 readers, seed 1)
# Environment: QUILLON (program, default build/quillon, built when missing),
# SOAK_OBJECTS (objects of the starting tree, default 20000).
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
seconds=${1:-600}
readers=${2:-3}
seed=${3:-1}
objects=${SOAK_OBJECTS:-20000}
q=${QUILLON:-build/quillon}
if [ ! -x "$q" ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null && cmake --build build --target quillon -j4 >/dev/null
fi
q=$(realpath "$q")
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
RANDOM=$seed

"$q" generate data --dist uniform --count "$objects" --seed "$seed" -o model.txt
"$q" build model.txt tree --block-length 1024 >/dev/null 2>&1
"$q" generate workload --kind window --count 20 --seed "$seed" --extent 1500 |
  awk '{ print $1, $2, $3, $4, $5 }' > windows
"$q" generate data --dist uniform --count 10 --seed $((seed + 1)) --points | awk '{ print $1, $2, $4 }' > points

# The two reader workloads; each run of one is one process, so each answer must be the
# answer of one committed state.
workload() {  # range|knn, then options
  local kind=$1
  shift
  if [ "$kind" = range ]; then "$q" range tree windows --ids "$@"; else "$q" knn tree points --k 10 --search hb "$@"; fi
}
state() {
  for kind in range knn; do echo "$kind $(workload "$kind" --wait 2>/dev/null | sha1sum | cut -d' ' -f1)"; done
}
state >> states

reader() {  # NUMBER: loops until stopped, one line per run: answered KIND HASH | refused KIND | failed ...
  local n=$1 i=0 out status kind
  while :; do
    i=$((i + 1))
    kind=range
    [ $((i % 2)) -eq 0 ] && kind=knn
    status=0
    if [ $((i % 5)) -eq 0 ]; then
      out=$(workload "$kind" --wait 2>"r$n.err") || status=$?
    else
      out=$(workload "$kind" 2>"r$n.err") || status=$?
    fi
    if [ "$status" -eq 0 ]; then
      echo "answered $kind $(printf '%s\n' "$out" | sha1sum | cut -d' ' -f1)"
    elif grep -q 'in use by another process' "r$n.err"; then
      echo "refused $kind"
    else
      echo "failed $kind $status $(tr '\n' ' ' < "r$n.err")"
    fi
  done > "reader$n.log"
}
for n in $(seq 1 "$readers"); do
  reader "$n" &
  pids+=($!)
done

next_id=$((objects + 1))
writes=0
end=$(( $(date +%s) + seconds ))
while [ "$(date +%s)" -lt "$end" ]; do
  m=$(( 100 + RANDOM % 1500 ))
  if [ $((RANDOM % 2)) -eq 0 ] || [ "$(wc -l < model.txt)" -lt 5000 ]; then
    "$q" generate data --dist uniform --count "$m" --seed "$RANDOM$seed" | awk -v b=$((next_id - 1)) '{ $1 += b; print }' > batch
    next_id=$((next_id + m))
    "$q" insert tree batch --wait >/dev/null 2>writer.err || { echo "writer failed: $(cat writer.err)" >&2; exit 1; }
    cat batch >> model.txt
  else
    awk -v s="$RANDOM" -v m="$m" 'BEGIN { srand(s) } { a[NR] = $0 }
      END { for (i = NR; i > 1; i--) { j = int(rand() * i) + 1; t = a[i]; a[i] = a[j]; a[j] = t }
            for (i = 1; i <= m && i <= NR; i++) print a[i] }' model.txt > batch
    "$q" delete tree batch --wait >/dev/null 2>writer.err || { echo "writer failed: $(cat writer.err)" >&2; exit 1; }
    awk -v gone_file=batch 'BEGIN { while ((getline r < gone_file) > 0) { split(r, f, " "); gone[f[1]] = 1 } }
      !($1 in gone)' model.txt > model.next && mv model.next model.txt
  fi
  writes=$((writes + 1))
  state >> states
done
for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
wait 2>/dev/null || true
pids=()

sort -u states > states.sorted
answered=0 refused=0 unknown=0 failed=0
for n in $(seq 1 "$readers"); do
  # The last line may be cut by the stop.
  head -n -1 "reader$n.log" > log
  a=$(grep -c '^answered' log || true)
  r=$(grep -c '^refused' log || true)
  f=$(grep -c '^failed' log || true)
  u=$(awk '$1 == "answered" { print $2, $3 }' log | sort -u | comm -23 - states.sorted | wc -l)
  echo "reader $n: $a answers, $r refusals, $f failures, $u answers of no committed state"
  grep -m3 '^failed' log >&2 || true
  answered=$((answered + a)); refused=$((refused + r)); failed=$((failed + f)); unknown=$((unknown + u))
done
"$q" check tree > check.out 2>/dev/null || { echo "final check failed: $(cat check.out)" >&2; exit 1; }
printf '1 -1e30 1e30 -1e30 1e30\n' > everything
ids_now=$("$q" range tree everything 2>/dev/null | awk -F'\t' 'NR == 2 { print $2 }')
echo "soak_concurrency: $seconds s, $writes writer transactions ($(wc -l < states.sorted) distinct answers)," \
     "$readers readers: $answered answers, $refused refusals, $failed failures, $unknown answers of no committed" \
     "state; check passed, $ids_now objects stored, $(wc -l < model.txt) in the model"
[ "$failed" -eq 0 ] && [ "$unknown" -eq 0 ] && [ "$ids_now" -eq "$(wc -l < model.txt)" ]
