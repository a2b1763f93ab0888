#!/bin/sh
# pxhost.exe under the emulator never destroys a file and leaves nothing
# behind: an output that is an input or another output is refused (exit 2)
# with the file as it was, a module that crashes mid-render ends it with
# exit 1 and only the user's files left (in a patch too, the line naming
# the module), and NUL is written in place.
#   output_safety.sh WORKDIR WIN_PXHOST WIN_MODULE CRASH_MODULE EMULATOR...
set -eu
[ $# -ge 5 ] || { echo "usage: output_safety.sh WORKDIR WIN_PXHOST WIN_MODULE CRASH_MODULE EMULATOR..." >&2; exit 2; }
work=$1 win=$2 module=$3 crash=$4
shift 4

rm -rf "$work"
mkdir -p "$work/sub"
cd "$work"
cp "$module" m.pxp
cp "$crash" crash.pxp
printf '{ "frames": 100 }\n' >s.json
printf 'old\n' >o.csv
printf '{ "patch": 1, "frames": 1000000, "modules": [ { "name": "env", "module": "m.pxp" }, %s ], %s }\n' \
  '{ "name": "bad", "module": "crash.pxp" }' '"wires": [ { "from": "bad/Out", "to": "env/Rate 1" } ]' >p.json

status=0
fail() { echo "$1"; status=1; }
listing() { ls -A | tr '\n' ' '; }
before=$(listing)

# expect STATUS ARGS...: pxhost.exe exits with STATUS and every file is as it was.
expect() {
  want=$1
  shift
  set +e
  "$@" >out.txt 2>err.txt
  got=$?
  set -e
  [ "$got" -eq "$want" ] || fail "$*: exit $got, expected $want: $(cat err.txt)"
  rm -f out.txt err.txt
  [ "$(listing)" = "$before" ] || fail "$*: left $(listing)"
  [ "$(cat s.json)" = '{ "frames": 100 }' ] || fail "$*: the scenario changed"
  [ "$(cat o.csv)" = old ] || fail "$*: o.csv changed"
  cmp -s m.pxp "$module" || fail "$*: the module changed"
}

expect 2 "$@" "$win" render ./m.pxp s.json --csv s.json
expect 2 "$@" "$win" render ./m.pxp s.json --trace sub/../s.json
expect 2 "$@" "$win" render ./m.pxp s.json --plot m.pxp
expect 2 "$@" "$win" render ./m.pxp s.json --csv o.csv --trace ./o.csv
expect 1 "$@" "$win" render ./crash.pxp --frames 1000000 --csv o.csv --audio o.wav --trace o.txt
expect 0 "$@" "$win" render ./m.pxp s.json --csv NUL --audio nul

# A patch whose module crashes ends the same way, the line naming the module.
set +e
"$@" "$win" render p.json --csv o.csv --audio o.wav >out.txt 2>err.txt
got=$?
set -e
{ [ "$got" -eq 1 ] && grep -q "pxhost: bad: the module crashed while running" err.txt; } ||
  fail "the patch with a crashing module: exit $got: $(cat err.txt)"
rm -f out.txt err.txt
[ "$(listing)" = "$before" ] || fail "the patch with a crashing module: left $(listing)"
[ "$(cat o.csv)" = old ] || fail "the patch with a crashing module: o.csv changed"

[ $status -eq 0 ] && echo "every case left the files as they were" && rm -rf "$work"
exit $status
