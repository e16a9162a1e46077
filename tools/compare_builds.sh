#!/usr/bin/env bash
# Checks that two builds of the program (another compiler, standard library or
# processor) write byte-identical tree files and print identical answers, I/O
# counts and diagnostics on the same data. Both generators make the inputs of
# tools/compare_outputs.sh (data with many ties, 2-d and 3-d, and data with none),
# which must come out the same; then both programs are recorded on the first one's
# inputs and compared, standard error included.
#
# Usage: tools/compare_builds.sh BIN_A BIN_B
#   BIN_A, BIN_B   the two programs; either may be a command with a prefix, such as
#                  "qemu-aarch64 -L /usr/aarch64-linux-gnu build-aarch64/quillon"
# Environment: COMPARE_SMALL=1 uses smaller data (for emulated runs).
# Exits 0 when everything agrees, 1 otherwise.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 BIN_A BIN_B" >&2
  exit 2
fi
tools=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/quillon-builds.XXXXXX")
trap 'rm -rf "$work"' EXIT

# program NAME COMMAND: a script that runs COMMAND with its arguments, relative
# paths made absolute, since the recordings run in other directories.
program() {
  local words w line="exec"
  read -r -a words <<<"$2"
  for w in "${words[@]}"; do
    if [ -e "$w" ] && [ "${w#/}" = "$w" ]; then w=$PWD/$w; fi
    line="$line $(printf '%q' "$w")"
  done
  printf '#!/bin/sh\n%s "$@"\n' "$line" >"$work/$1"
  chmod +x "$work/$1"
}
program quillon_a "$1"
program quillon_b "$2"
echo "compare_builds: $1 against $2"

"$tools/compare_outputs.sh" inputs "$work/quillon_a" "$work/inputs"
"$tools/compare_outputs.sh" inputs "$work/quillon_b" "$work/inputs_b"
if ! diff -r -q "$work/inputs" "$work/inputs_b" >&2; then
  echo "compare_builds: the two generators write different inputs" >&2
  exit 1
fi

export COMPARE_INPUTS=$work/inputs COMPARE_STDERR=1
"$tools/compare_outputs.sh" record "$work/quillon_a" "$work/a" >/dev/null
"$tools/compare_outputs.sh" record "$work/quillon_b" "$work/b" >/dev/null
if ! "$tools/compare_outputs.sh" diff "$work/a" "$work/b"; then
  echo "compare_builds: '$1' and '$2' differ" >&2
  exit 1
fi
