#!/usr/bin/env bash
# The man page docs/quillon.1, made from the program's own --help texts, so that it
# says what the program says.
#
#   tools/make_man_page.sh QUILLON_BIN [OUT]        write the page (default docs/quillon.1)
#   tools/make_man_page.sh --check QUILLON_BIN PAGE exit 1 when PAGE is not what the
#                                                   program's help texts make now
set -euo pipefail

check=0
if [ "${1:-}" = --check ]; then check=1; shift; fi
[ $# -ge 1 ] || { sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
q=$1
out=${2:-$(dirname "$0")/../docs/quillon.1}

# The modes in the order of the program's usage; each answers --help.
modes=(shell point_query_test face_overtake_test window_test influence_test build_uniform_tree dim5_test
       window_workload influence_workload range_workload
       "generate data" "generate workload"
       build insert delete range knn join check stats draw)

# Text as roff prints it literally: backslashes escaped, minus signs that stay minus
# signs (options copied from the page work), no line taken for a request.
literal() { sed -e 's/\\/\\e/g' -e 's/-/\\-/g' -e "s/^\([.']\)/\\\\\&\1/"; }

page() {
  local version
  version=$("$q" --version | sed -n 's/^quillon \([^ ]*\).*/\1/p')
  cat <<ROFF
.\\" Made by tools/make_man_page.sh from the program's --help texts; do not edit.
.TH QUILLON 1 "" "quillon $version" "User Commands"
.SH NAME
quillon \\- a disk-resident R*-tree spatial index and its experiment harness
.SH SYNOPSIS
.nf
ROFF
  "$q" --help | literal
  cat <<'ROFF'
.fi
.SH DESCRIPTION
Without arguments, quillon runs its fixed moving-window workload. Otherwise the
first argument names a mode; each mode below prints the text shown with
\fBquillon\fR \fIMODE\fR \fB\-\-help\fR.
Results of the scriptable modes go to standard output as tab-separated lines under a
header line; progress and diagnostics go to standard error.
.SH MODES
ROFF
  local m
  for m in "${modes[@]}"; do
    printf '.SS %s\n.nf\n' "$m"
    # shellcheck disable=SC2086
    "$q" $m --help | literal
    printf '.fi\n'
  done
  cat <<'ROFF'
.SH EXIT STATUS
0 when the run succeeded, 1 when it failed (a missing or damaged file, a malformed
record, output that could not be written, problems found by check), 2 for bad usage.
.SH SEE ALSO
The reference pages in the source tree: docs/cli.md (the modes and their input),
docs/file-formats.md, docs/durability.md, docs/common-mistakes.md.
ROFF
}

if [ "$check" = 1 ]; then
  if ! diff <(page) "$out" >/dev/null; then
    echo "$out is not what the program's --help texts make; run tools/make_man_page.sh $q" >&2
    diff <(page) "$out" | head -20 >&2 || true
    exit 1
  fi
  exit 0
fi
page >"$out"
