#!/bin/sh
# same_env_out.sh PXHOST FIRST.pxp SECOND.pxp SCENARIO...
# Renders each scenario with both modules and fails unless "Env Out" (the
# CSV's third column, printed with every bit) is the same in every frame.
set -eu
pxhost=$1 first=$2 second=$3
shift 3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for scenario in "$@"; do
  for block in 64 1 1000 4096; do
    "$pxhost" render "$first" "$scenario" --block-size "$block" --csv "$tmp/a.csv" >/dev/null
    "$pxhost" render "$second" "$scenario" --block-size "$block" --csv "$tmp/b.csv" >/dev/null
    cut -d, -f3 "$tmp/a.csv" >"$tmp/a"
    cut -d, -f3 "$tmp/b.csv" >"$tmp/b"
    if ! cmp -s "$tmp/a" "$tmp/b"; then
      echo "$scenario, blocks of $block: Env Out differs from the first envelope's" >&2
      diff "$tmp/a" "$tmp/b" | head -5 >&2
      exit 1
    fi
  done
  echo "$scenario: the same Env Out in blocks of 64, 1, 1000 and 4096"
done
