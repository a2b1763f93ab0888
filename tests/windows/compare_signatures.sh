#!/bin/sh
# Runs a module's signature program natively on the native library and,
# under the emulator, the Windows build's program on the PE32 DLL, and
# requires the same lines from both: every output sample, sleep request,
# function change and status of the same sessions. WHAT names the module in
# what it says ("the VCA").
#   compare_signatures.sh WORKDIR WHAT NATIVE_SIGNATURE NATIVE_MODULE WIN_SIGNATURE WIN_MODULE EMULATOR...
# Exits 77 (skipped) when the native build is not there.
set -eu
[ $# -ge 7 ] || { echo "usage: compare_signatures.sh WORKDIR WHAT NATIVE_SIGNATURE NATIVE_MODULE WIN_SIGNATURE WIN_MODULE EMULATOR..." >&2; exit 2; }
work=$1 what=$2 native=$3 native_module=$4 win=$5 win_module=$6
shift 6
program=$(basename "$native")

for f in "$native" "$native_module"; do
  if [ ! -f "$f" ]; then
    echo "skipped: no native build at $f; build it first (make test does) or set PX_NATIVE_BUILD_DIR"
    exit 77
  fi
done
rm -rf "$work"
mkdir -p "$work"
winpath() { case $1 in /*) printf 'Z:%s' "$1" ;; *) printf '%s' "$1" ;; esac; }

if ! "$native" "$native_module" >"$work/native.txt" 2>"$work/native.err"; then
  echo "the native $program failed: $(cat "$work/native.err")"
  exit 1
fi
if ! "$@" "$win" "$(winpath "$win_module")" >"$work/win32.raw" 2>"$work/win32.err"; then
  echo "the Windows $program failed: $(cat "$work/win32.err")"
  exit 1
fi
tr -d '\r' <"$work/win32.raw" >"$work/win32.txt"
if ! cmp -s "$work/native.txt" "$work/win32.txt"; then
  echo "the sessions of $what differ (< native, > win32); both are kept in $work:"
  diff "$work/native.txt" "$work/win32.txt" | head -n 12
  exit 1
fi
echo "$(wc -l <"$work/native.txt") sessions of $what, identical in the native library and the 32-bit DLL"
rm -rf "$work"
