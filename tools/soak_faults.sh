#!/usr/bin/env bash
# Fault-injection sweep over commits and rollbacks: an error (EIO) at each system call
# that changes a file during an insert run with --commit-every (every write, fsync,
# ftruncate, unlink and rename, the folder syncs included), and then at each one of
# the rollback that the next opening makes after a run killed half-way (a SIGKILL
# delivered at a chosen write, so the kill lands exactly where it is meant to). After
# every run the tree is reopened and checked, and its objects are compared with the
# model: a whole number of committed batches of the run (the first ones), all of them
# when the run reported success.
# Zero objects may be lost or duplicated. Needs strace (its syscall fault injection).
# Not part of CI.
# usage: tools/soak_faults.sh [STRIDE]   (every STRIDE-th call of the frequent ones,
#        writes and fsyncs; the rare ones, ftruncate, unlink and rename, every time;
#        default 1: all of them)
# Environment: QUILLON (program, default build/quillon, built when missing).
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
stride=${1:-1}
q=${QUILLON:-build/quillon}
command -v strace >/dev/null || { echo "soak_faults: needs strace" >&2; exit 2; }
if [ ! -x "$q" ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null && cmake --build build --target quillon -j4 >/dev/null
fi
q=$(realpath "$q")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

every=50
"$q" generate data --dist uniform --count 3000 --seed 1 -o base.txt
"$q" build base.txt base.tree --block-length 512 --cache 0 >/dev/null 2>&1
"$q" generate data --dist uniform --count 200 --seed 2 | awk '{ $1 += 1000000; print }' > batch
printf '1 -1e30 1e30 -1e30 1e30\n' > everything
cut -d' ' -f1 base.txt | sort > base.ids
cut -d' ' -f1 batch > batch.ids
syscalls=(pwrite64 fsync ftruncate unlink rename)
run_args=(insert tree batch --commit-every "$every" --cache 0)

count_calls() {  # count_calls SYSCALL CMD...: how often a run of CMD makes it
  local sc=$1; shift
  cp base.tree tree
  strace -f -qq -o trace.txt -e trace="$sc" "$@" >/dev/null 2>&1 || true
  grep -c "^[0-9]* *$sc(" trace.txt || true
}

runs=0 failures_seen=0 committed_errors=0 rollbacks=0
fail() { echo "soak_faults: $*" >&2; exit 1; }

# The tree now against the model; $1: the run's exit status.
judge() {
  local status=$1
  "$q" check tree > check.out 2> check.err || fail "$case: check fails: $(cat check.out check.err)"
  if grep -q 'rolled back' check.err; then rollbacks=$((rollbacks + 1)); fi
  "$q" range tree everything --ids 2>/dev/null | awk -F'\t' 'NR == 2 { n = split($4, a, ","); for (i = 1; i <= n; i++) print a[i] }' | sort > now
  [ -z "$(uniq -d now)" ] || fail "$case: objects stored twice"
  comm -23 base.ids now | grep -q . && fail "$case: $(comm -23 base.ids now | wc -l) objects of the starting tree lost"
  local added
  added=$(comm -13 base.ids now | wc -l)
  comm -13 base.ids now > added.ids
  head -n "$added" batch.ids | sort | cmp -s - added.ids || fail "$case: the added objects are not a first part of the run"
  [ $((added % every)) -eq 0 ] || [ "$added" -eq 200 ] || fail "$case: $added objects added, not whole batches"
  if [ "$status" -eq 0 ] && [ "$added" -ne 200 ]; then fail "$case: the run succeeded, but $added of 200 are stored"; fi
}

# Part 1: an error at each changing call of an insert run with commits.
for sc in "${syscalls[@]}"; do
  n=$(count_calls "$sc" "$q" "${run_args[@]}")
  step=1
  case $sc in pwrite64|fsync) step=$stride ;; esac
  for ((k = 1; k <= n; k += step)); do
    case="insert, EIO at $sc #$k of $n"
    cp base.tree tree
    rm -f tree-journal*
    status=0
    strace -f -qq -o /dev/null -e inject="$sc":error=EIO:when="$k" "$q" "${run_args[@]}" >run.out 2>run.err || status=$?
    runs=$((runs + 1))
    if [ "$status" -ne 0 ]; then
      failures_seen=$((failures_seen + 1))
      grep -q "Input/output error" run.err || fail "$case: failed without naming the error: $(cat run.err)"
      if grep -q 'is committed' run.err; then committed_errors=$((committed_errors + 1)); fi
    fi
    judge "$status"
  done
done

insert_runs=$runs
# Part 2: a run killed at a write in the middle of its second batch leaves a journal;
# the opening that rolls it back meets an error at each of its changing calls, and a
# later opening finishes the rollback.
writes=$(count_calls pwrite64 "$q" "${run_args[@]}")
kill_at=$((writes * 3 / 8))
for sc in "${syscalls[@]}"; do
  cp base.tree tree
  rm -f tree-journal*
  (strace -f -qq -o /dev/null -e inject=pwrite64:signal=SIGKILL:when="$kill_at" "$q" "${run_args[@]}" >/dev/null 2>&1) 2>/dev/null || true
  cp tree killed.tree
  [ -e tree-journal ] || fail "the run killed at write $kill_at left no journal"
  cp tree-journal killed.journal
  strace -f -qq -o trace.txt -e trace="$sc" "$q" check tree >/dev/null 2>&1 || true
  n=$(grep -c "^[0-9]* *$sc(" trace.txt || true)
  for ((k = 1; k <= n; k++)); do
    case="rollback, EIO at $sc #$k of $n"
    # In place, as the killed run left them: the journal belongs to this very file.
    cat killed.tree > tree
    cat killed.journal > tree-journal
    status=0
    strace -f -qq -o /dev/null -e inject="$sc":error=EIO:when="$k" "$q" check tree >run.out 2>run.err || status=$?
    runs=$((runs + 1))
    [ "$status" -eq 0 ] || failures_seen=$((failures_seen + 1))
    judge 1
  done
done

echo "soak_faults: $runs runs with an injected error ($insert_runs in commits, $((runs - insert_runs)) in" \
     "rollbacks; $failures_seen failed with it, $committed_errors after the commit point), $rollbacks reopenings" \
     "rolled back; lost 0, duplicated 0"
