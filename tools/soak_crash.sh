#!/usr/bin/env bash
# Crash soak: insert and delete runs with random data are killed with SIGKILL at random
# moments; after each kill the tree is reopened (which rolls back an unfinished
# transaction), checked, and its objects compared with the model of committed
# transactions: a run stores all of its records or none, or with --commit-every N a
# whole number of batches of N. After one kill in three that left a journal, the
# opening that rolls it back is killed too, at a random moment, before the check.
# Zero objects may be lost or duplicated. Not part of CI.
# usage: tools/soak_crash.sh [KILLS [SEED]]   (default 1000 kills, seed 1)
# Environment: QUILLON (program, default build/quillon, built when missing),
# SOAK_OBJECTS (objects of the starting tree, default 20000).
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
kills_wanted=${1:-1000}
seed=${2:-1}
objects=${SOAK_OBJECTS:-20000}
q=${QUILLON:-build/quillon}
if [ ! -x "$q" ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null && cmake --build build --target quillon -j4 >/dev/null
fi
q=$(realpath "$q")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
RANDOM=$seed

"$q" generate data --dist uniform --count "$objects" --seed "$seed" -o model.txt
"$q" build model.txt tree --block-length 512 >/dev/null 2>&1
printf '1 -1e30 1e30 -1e30 1e30\n' > everything
next_id=$((objects + 1))

stored_ids() {  # the tree's identifiers, one per line, ascending (duplicates kept)
  "$q" range tree everything --ids 2>>reads.err | awk -F'\t' 'NR == 2 { n = split($4, a, ","); for (i = 1; i <= n; i++) print a[i] }' | sort
}
fail() { echo "soak_crash: run $run ($kind of $m records${every:+, --commit-every $every}): $*" >&2; exit 1; }

# How long a run takes here, so the kills fall inside runs.
"$q" generate data --dist uniform --count 3000 --seed 99 | awk -v b=900000000 '{ $1 += b; print }' > probe
cp tree probe.tree
t0=$(date +%s%N)
"$q" insert probe.tree probe >/dev/null 2>&1
span_ms=$(( ( $(date +%s%N) - t0 ) / 1000000 + 1 ))
rm -f probe probe.tree*

kills=0 finished=0 rollbacks=0 checks=0 run=0 lost=0 duplicated=0 rollback_kills=0
start=$(date +%s)
while [ "$kills" -lt "$kills_wanted" ]; do
  run=$((run + 1))
  m=$(( 500 + RANDOM % 2500 ))
  every=""
  if [ $((RANDOM % 2)) -eq 0 ]; then every=$(( 50 + RANDOM % 400 )); fi
  cache=$(( (RANDOM % 3 == 0) ? 0 : (RANDOM % 2 == 0 ? 10 : 250) ))
  if [ $((RANDOM % 2)) -eq 0 ] || [ "$(wc -l < model.txt)" -lt 5000 ]; then
    kind=insert
    "$q" generate data --dist uniform --count "$m" --seed "$run$seed" | awk -v b=$((next_id - 1)) '{ $1 += b; print }' > batch
    next_id=$((next_id + m))
  else
    kind=delete
    awk -v s="$run$seed" -v m="$m" 'BEGIN { srand(s) } { a[NR] = $0 }
      END { for (i = NR; i > 1; i--) { j = int(rand() * i) + 1; t = a[i]; a[i] = a[j]; a[j] = t }
            for (i = 1; i <= m && i <= NR; i++) print a[i] }' model.txt > batch
  fi
  args=("$kind" tree batch --cache "$cache")
  [ -n "$every" ] && args+=(--commit-every "$every")
  "$q" "${args[@]}" >/dev/null 2>run.err &
  pid=$!
  delay_ms=$(( RANDOM * RANDOM % (span_ms * 13 / 10 + 1) ))
  sleep "$(printf '%d.%03d' $((delay_ms / 1000)) $((delay_ms % 1000)))"
  kill -9 "$pid" 2>/dev/null || true
  status=0
  wait "$pid" 2>/dev/null || status=$?
  if [ "$status" -eq 137 ]; then
    kills=$((kills + 1))
  elif [ "$status" -eq 0 ]; then
    finished=$((finished + 1))  # it ended before the kill came
  else
    fail "exited with status $status: $(cat run.err)"
  fi

  # A rollback stopped half-way is finished by the next opening.
  if [ -e tree-journal ] && [ $((RANDOM % 3)) -eq 0 ]; then
    "$q" stats tree >/dev/null 2>&1 &
    pid=$!
    sleep "0.00$(( RANDOM % 10 ))"
    kill -9 "$pid" 2>/dev/null || true
    if ! wait "$pid" 2>/dev/null; then rollback_kills=$((rollback_kills + 1)); fi
  fi

  # Reopen: the check rolls an unfinished transaction back (and says so), then verifies.
  "$q" check tree > check.out 2> check.err || fail "check after the kill: $(cat check.out check.err)"
  checks=$((checks + 1))
  if grep -qi 'roll' check.err; then rollbacks=$((rollbacks + 1)); fi
  stored_ids > now
  dups=$(uniq -d now | wc -l)
  [ "$dups" -eq 0 ] || { duplicated=$((duplicated + dups)); fail "$dups objects stored twice"; }
  cut -d' ' -f1 model.txt | sort > before
  have=$(wc -l < now)
  had=$(wc -l < before)
  if [ "$kind" = insert ]; then done_records=$((have - had)); else done_records=$((had - have)); fi
  batch_size=$(wc -l < batch)
  step=${every:-$batch_size}
  if [ "$done_records" -lt 0 ] || [ "$done_records" -gt "$batch_size" ] ||
     { [ $((done_records % step)) -ne 0 ] && [ "$done_records" -ne "$batch_size" ]; }; then
    fail "$done_records records done: not a whole number of committed batches"
  fi
  head -n "$done_records" batch > committed
  if [ "$kind" = insert ]; then
    cat model.txt committed > model.next
  else
    awk -v gone_file=committed 'BEGIN { while ((getline r < gone_file) > 0) { split(r, f, " "); gone[f[1]] = 1 } }
      !($1 in gone)' model.txt > model.next
  fi
  cut -d' ' -f1 model.next | sort > expected
  if ! cmp -s expected now; then
    lost=$(comm -23 expected now | wc -l)
    fail "$lost committed objects lost, $(comm -13 expected now | wc -l) objects that should not be there"
  fi
  mv model.next model.txt
  if [ $((run % 100)) -eq 0 ]; then echo "soak_crash: $run runs, $kills kills so far, nothing lost" >&2; fi
done
echo "soak_crash: $run runs ($kills killed with SIGKILL, $finished finished first), $rollback_kills" \
     "rollbacks killed, $rollbacks reopenings rolled back, $checks checks passed, $(wc -l < model.txt) objects at the end; lost 0, duplicated 0" \
     "[$(( $(date +%s) - start )) s, runs of about $span_ms ms]"
