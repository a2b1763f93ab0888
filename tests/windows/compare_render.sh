#!/bin/sh
# Renders one scenario with the native pxhost and module and with pxhost.exe
# and the PE32 module under Wine, and requires the same output from both:
#   compare_render.sh SCENARIO WORKDIR NATIVE_PXHOST NATIVE_MODULE \
#                     WIN_PXHOST WIN_MODULE EMULATOR...
# The CSV must be byte-identical (each float is its shortest round-trip text, so equal text
# is equal bits). The trace must be identical once two things that differ by
# build and not by behaviour are written alike: each host-call word is taken
# as the 32-bit word that crosses the boundary (a clock past 2^31 is negative
# in a 32-bit intptr_t), and addresses (pin buffers, the process-function
# info, events handed over, call events) show only as null or ADDR.
# Exits 77 (skipped) when the native build is not there.
set -eu
[ $# -ge 7 ] || { echo "usage: compare_render.sh SCENARIO WORKDIR NATIVE_PXHOST NATIVE_MODULE WIN_PXHOST WIN_MODULE EMULATOR..." >&2; exit 2; }
scenario=$1 work=$2 native=$3 native_module=$4 win=$5 win_module=$6
shift 6

for f in "$native" "$native_module"; do
  if [ ! -f "$f" ]; then
    echo "skipped: no native build at $f; build it first (make test does) or set PX_NATIVE_BUILD_DIR"
    exit 77
  fi
done

name=$(basename "$scenario" .json)
rm -rf "$work"
mkdir -p "$work"

# Under Wine, drive Z: is the Unix root; pxhost.exe takes a leading "/" as
# the start of an option, as Windows programs do.
winpath() { case $1 in /*) printf 'Z:%s' "$1" ;; *) printf '%s' "$1" ;; esac; }

if ! "$native" render "$native_module" "$scenario" --csv "$work/native.csv" --trace "$work/native.trace" \
    2>"$work/native.err"; then
  echo "$name: the native render failed: $(cat "$work/native.err")"
  exit 1
fi
if ! "$@" "$win" render "$(winpath "$win_module")" "$(winpath "$scenario")" --csv "$(winpath "$work/win32.csv")" \
    --trace "$(winpath "$work/win32.trace")" 2>"$work/win32.err"; then
  echo "$name: the Windows render failed: $(cat "$work/win32.err")"
  exit 1
fi

status=0
if ! cmp -s "$work/native.csv" "$work/win32.csv"; then
  echo "$name: the CSV outputs differ, first differences (< native, > win32):"
  diff "$work/native.csv" "$work/win32.csv" | head -n 12
  status=1
fi

normalise() {
  awk '
    function word(v) { v += 0; if (v < 0) v += 4294967296; return sprintf("%.0f", v) }
    function addr(v) { return (v + 0 == 0) ? "0" : "ADDR" }
    {
      address_result = ($0 ~ / call hostGetPinBuffer / || $0 ~ / dispatch modGetProcessFunctionInfo/)
      address_ptr = ($0 ~ / call hostAddEvent /)
      # An event carries an address only as a call; a status event holds
      # the pin index there.
      address_pointer = ($0 ~ / EV_CALL /)
      for (i = 1; i <= NF; i++) {
        if ($i ~ /^ptr=-?[0-9]+$/) {
          v = substr($i, 5); $i = "ptr=" (address_ptr ? addr(v) : word(v))
        } else if ($i ~ /^pointer=-?[0-9]+$/) {
          v = substr($i, 9); $i = "pointer=" (address_pointer ? addr(v) : word(v))
        } else if ($i ~ /^function=-?[0-9]+$/) {
          $i = "function=" addr(substr($i, 10))
        } else if ($i == "->" && i < NF && $(i + 1) ~ /^-?[0-9]+$/) {
          $(i + 1) = address_result ? addr($(i + 1)) : word($(i + 1)); i++
        }
      }
      print
    }' "$1"
}
normalise "$work/native.trace" >"$work/native.trace.cmp"
normalise "$work/win32.trace" >"$work/win32.trace.cmp"
if ! cmp -s "$work/native.trace.cmp" "$work/win32.trace.cmp"; then
  echo "$name: the traces differ, first differences (< native, > win32):"
  diff "$work/native.trace.cmp" "$work/win32.trace.cmp" | head -n 12
  status=1
fi

if [ $status -eq 0 ]; then
  echo "$name: $(($(wc -l <"$work/native.csv") - 1)) frames and $(wc -l <"$work/native.trace") trace lines, identical"
  rm -rf "$work"
else
  echo "$name: both outputs are kept in $work"
fi
exit $status
