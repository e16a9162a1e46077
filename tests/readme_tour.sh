#!/usr/bin/env bash
# The README's command-line tour, run as written: every line succeeds, and every figure
# its comments quote is what the program prints, so the README cannot drift from it.
#
# usage: tests/readme_tour.sh QUILLON_BIN README
set -u
bin=$(realpath "$1") readme=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The first sh block after the tour's heading.
awk '/^## A tour/ { tour = 1 } tour && /^```sh/ { inside = 1; next } inside && /^```/ { exit } inside' \
    "$readme" > "$work/tour.sh"
[ -s "$work/tour.sh" ] || { echo "no sh block under '## A tour' in $readme" >&2; exit 1; }

fail=0 checked=0 n=0
cd "$work" || exit 1
while IFS= read -r line; do
    n=$((n + 1))
    case $line in q=*) continue ;; esac   # the tour's own q= names a build folder
    if ! q=$bin bash -c "$line" > "out.$n" 2> "err.$n"; then
        echo "tour line $n failed: $line" >&2; cat "err.$n" >&2; fail=1; continue
    fi
    comment=${line#*  # }
    [ "$comment" = "$line" ] && continue
    want=
    if [[ $comment =~ ([0-9]+)\ pairs,\ ([0-9]+)\ \+\ ([0-9]+)\ io ]]; then
        want="^${BASH_REMATCH[1]}	${BASH_REMATCH[2]}	${BASH_REMATCH[3]}$"
    elif [[ $comment =~ ([0-9]+)\ records,\ ([0-9]+)\ io ]]; then
        want="^1	${BASH_REMATCH[1]}	${BASH_REMATCH[2]}$"
    elif [[ $comment =~ the\ ([0-9]+)\ nearest.*\ ([0-9]+)\ io$ ]]; then
        k=${BASH_REMATCH[1]}
        want="^1	${BASH_REMATCH[2]}	[0-9]+(,[0-9]+){$((k - 1))}	"
    fi
    [ -n "$want" ] || continue
    checked=$((checked + 1))
    if ! grep -Eq "$want" "out.$n"; then
        echo "tour line $n says '$comment', the program printed:" >&2; cat "out.$n" >&2; fail=1
    fi
done < tour.sh

if [ "$checked" -eq 0 ]; then echo "the tour quotes no figure this test can check" >&2; fail=1; fi
exit $fail
