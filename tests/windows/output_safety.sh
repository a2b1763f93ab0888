#!/bin/sh
# pxhost.exe under the emulator never destroys a file and leaves nothing
# behind: an output that is an input or another output is refused (exit 2)
# with the file as it was, a module that crashes mid-render ends it with
# exit 1 and only the user's files left (in a patch too, the line naming
# the module), one that hangs is killed at --timeout the same way, and NUL
# is written in place. The module runs in a process of its own: its lines
# are those of the POSIX build, its crash named by the exception.
#   output_safety.sh WORKDIR WIN_PXHOST WIN_MODULE CRASH_MODULE HANG_MODULE EMULATOR...
set -eu
[ $# -ge 6 ] || { echo "usage: output_safety.sh WORKDIR WIN_PXHOST WIN_MODULE CRASH_MODULE HANG_MODULE EMULATOR..." >&2; exit 2; }
work=$1 win=$2 module=$3 crash=$4 hang=$5
shift 5

rm -rf "$work"
mkdir -p "$work/sub"
cd "$work"
cp "$module" m.pxp
cp "$crash" crash.pxp
cp "$hang" hang.pxp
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
expect 0 "$@" "$win" render ./m.pxp s.json --csv NUL --audio nul

# expect_line WHAT LINE ARGS...: pxhost.exe exits with 1, says LINE (a
# grep pattern) on stderr and leaves every file as it was.
expect_line() {
  what=$1 line=$2
  shift 2
  set +e
  "$@" >out.txt 2>err.txt
  got=$?
  set -e
  { [ "$got" -eq 1 ] && grep -q "$line" err.txt; } || fail "$what: exit $got: $(cat err.txt)"
  rm -f out.txt err.txt
  [ "$(listing)" = "$before" ] || fail "$what: left $(listing)"
  [ "$(cat o.csv)" = old ] || fail "$what: o.csv changed"
}

expect_line "the crashing module" \
  "^pxhost: the module crashed while processing the block from frame [0-9]* ([0-9.]* s): exception 0xc0000005 (access violation); no output file was written" \
  "$@" "$win" render ./crash.pxp --frames 1000000 --csv o.csv --audio o.wav --trace o.txt
# A patch whose module crashes ends the same way, the line naming the module.
expect_line "the patch with a crashing module" "^pxhost: bad: the module crashed while processing the block from frame" \
  "$@" "$win" render p.json --csv o.csv --audio o.wav
expect_line "the hanging module" \
  "^pxhost: the module did not finish within the time limit of 1 s (--timeout): it was processing the block from frame [0-9]* ([0-9.]* s); it was killed; no output file was written" \
  "$@" "$win" render ./hang.pxp --frames 1000000 --timeout 1 --csv o.csv --audio o.wav

[ $status -eq 0 ] && echo "every case left the files as they were" && rm -rf "$work"
exit $status
