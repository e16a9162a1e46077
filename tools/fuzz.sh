#!/usr/bin/env bash
# Runs one libFuzzer target for a bounded time: tools/fuzz.sh TARGET SECONDS [libFuzzer options]
# TARGET is one of: tree_file data_set workload shell arguments (or "all", one after the other).
# Builds the targets with clang in build-fuzz/ first (QUILLON_BUILD_FUZZ=ON). Starts from the
# seeds in fuzz/corpus/TARGET and keeps what it learns in build-fuzz/corpus/TARGET; a finding
# (crash, sanitizer report, leak, hang beyond 30 s) is written to build-fuzz/findings/TARGET/
# and makes the script exit 1. Reproduce one with: build-fuzz/fuzz/TARGET_fuzz FILE
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
targets=(tree_file data_set workload shell arguments)
if [ $# -lt 2 ]; then
  echo "usage: tools/fuzz.sh TARGET SECONDS [libFuzzer options]   (TARGET: ${targets[*]} | all)" >&2
  exit 2
fi
target=$1
seconds=$2
shift 2
if [ "$target" = all ]; then
  for t in "${targets[@]}"; do "$0" "$t" "$seconds" "$@"; done
  exit 0
fi
case " ${targets[*]} " in *" $target "*) ;; *) echo "tools/fuzz.sh: unknown target '$target'" >&2; exit 2 ;; esac

# clang with its libFuzzer runtime; a fresh Debian machine may lack either.
fuzzer_links() {
  printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' |
    "${FUZZ_CXX:-clang++}" -x c++ - -fsanitize=fuzzer,address,undefined -o /dev/null 2>/dev/null
}
if ! fuzzer_links; then
  if command -v apt-get >/dev/null && [ "$(id -u)" -eq 0 ]; then
    command -v clang++ >/dev/null || { apt-get update -qq && apt-get install -y -qq clang >/dev/null; }
    major=$(clang++ --version | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -1)
    fuzzer_links || { apt-get update -qq && apt-get install -y -qq "libclang-rt-$major-dev" >/dev/null; }
  fi
  fuzzer_links || { echo "tools/fuzz.sh: clang++ cannot link -fsanitize=fuzzer (install clang and its runtime)" >&2; exit 1; }
fi

build=$root/build-fuzz
if [ ! -f "$build/CMakeCache.txt" ]; then
  CC=${FUZZ_CC:-clang} CXX=${FUZZ_CXX:-clang++} cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUILLON_BUILD_FUZZ=ON -DQUILLON_BUILD_TESTS=OFF -DQUILLON_BUILD_PYTHON=OFF >/dev/null
fi
cmake --build "$build" --target "${target}_fuzz" -j "${FUZZ_JOBS:-4}" >/dev/null

corpus=$build/corpus/$target
findings=$build/findings/$target
mkdir -p "$corpus" "$findings"
log=$build/fuzz-$target.log
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:halt_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
started=$SECONDS
# close_fd_mask=3: the program's own output goes to /dev/null; libFuzzer and the sanitizers
# keep a private copy of the error stream.
"$build/fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -max_len=16384 \
  -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$findings/" "$@" "$corpus" "$root/fuzz/corpus/$target" \
  >"$log" 2>&1 || status=$?
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
found=$(find "$findings" -type f | wc -l)
echo "$target: ${runs:-?} runs in $((SECONDS - started)) s (at most $seconds), $found finding(s) in $findings (log $log)"
if [ "$status" -ne 0 ] || [ "$found" -ne 0 ]; then
  grep -m1 -A12 -E "ERROR|runtime error|deadly signal|timeout" "$log" >&2 || tail -20 "$log" >&2
  exit 1
fi
