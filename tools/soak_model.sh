#!/usr/bin/env bash
# Model soak: random insertions and deletions with window and k-nearest queries checked
# against a brute-force model (tools/soak/model_soak.cpp), first under AddressSanitizer and
# UndefinedBehaviorSanitizer, then a smaller run under valgrind memcheck. Not part of CI.
# usage: tools/soak_model.sh [OPERATIONS [VALGRIND_OPERATIONS]]   (default 1000000 and 20000)
# Environment: SOAK_SEED (default 1), SOAK_DIM (2), SOAK_BLOCK (1024), SOAK_CACHE (100),
# SOAK_CHECK_EVERY (20000). Prints the figures of both runs; exits 1 on any disagreement,
# sanitizer report, memcheck error or leak.
set -euo pipefail
cd "$(dirname "$0")/.."
ops=${1:-1000000}
vg_ops=${2:-20000}
seed=${SOAK_SEED:-1}
dim=${SOAK_DIM:-2}
block=${SOAK_BLOCK:-1024}
cache=${SOAK_CACHE:-100}
every=${SOAK_CHECK_EVERY:-20000}
jobs=${SOAK_JOBS:-4}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake -S . -B build-soak-asan -DCMAKE_BUILD_TYPE=Debug -DQUILLON_SANITIZE=ON -DQUILLON_BUILD_SOAK=ON \
  -DQUILLON_BUILD_TESTS=OFF -DQUILLON_BUILD_PYTHON=OFF >/dev/null
cmake --build build-soak-asan --target model_soak -j "$jobs" >/dev/null
export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
start=$(date +%s)
build-soak-asan/model_soak "$work/asan.tree" "$ops" "$seed" "$dim" "$block" "$cache" "$every" \
  2>"$work/asan.err" >/dev/null || { cat "$work/asan.err" >&2; exit 1; }
echo "ASan+UBSan: $(tail -1 "$work/asan.err") [$(( $(date +%s) - start )) s]"

if ! command -v valgrind >/dev/null; then
  echo "valgrind is not installed (apt-get install -y valgrind); memcheck run skipped" >&2
  exit 1
fi
cmake -S . -B build-soak -DCMAKE_BUILD_TYPE=Debug -DQUILLON_BUILD_SOAK=ON -DQUILLON_BUILD_TESTS=OFF \
  -DQUILLON_BUILD_PYTHON=OFF >/dev/null
cmake --build build-soak --target model_soak -j "$jobs" >/dev/null
start=$(date +%s)
valgrind --tool=memcheck --error-exitcode=99 --leak-check=full --show-leak-kinds=definite,indirect,possible \
  --errors-for-leak-kinds=definite,indirect,possible \
  build-soak/model_soak "$work/vg.tree" "$vg_ops" "$seed" "$dim" 256 10 $(( vg_ops / 10 )) \
  2>"$work/vg.err" >/dev/null || { tail -40 "$work/vg.err" >&2; exit 1; }
echo "valgrind: $(grep '^model_soak:' "$work/vg.err" | tail -1) [$(( $(date +%s) - start )) s]"
echo "valgrind: $(grep -E 'ERROR SUMMARY' "$work/vg.err" | sed 's/^==[0-9]*== //'); $(grep -E 'definitely lost|in use at exit' "$work/vg.err" | sed 's/^==[0-9]*== *//' | tr '\n' ' ')"
