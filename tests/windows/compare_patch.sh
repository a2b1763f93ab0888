#!/bin/sh
# Renders the patch of the envelope into the VCA and, by hand, the two
# modules one after the other (the envelope's CSV fed into the VCA's Gain
# In with --input), with pxhost.exe and the PE32 modules under Wine and
# with the native build, and requires the same samples every way:
#   compare_patch.sh WORKDIR NATIVE_PXHOST NATIVE_ENVELOPE NATIVE_VCA \
#                    WIN_PXHOST WIN_ENVELOPE WIN_VCA EMULATOR...
# Each float in a CSV is its shortest round-trip text, so equal text is
# equal bits. Exits 77 (skipped) when the native build is not there.
set -eu
[ $# -ge 8 ] || { echo "usage: compare_patch.sh WORKDIR NATIVE_PXHOST NATIVE_ENVELOPE NATIVE_VCA WIN_PXHOST WIN_ENVELOPE WIN_VCA EMULATOR..." >&2; exit 2; }
work=$1 native=$2 native_env=$3 native_vca=$4 win=$5 win_env=$6 win_vca=$7
shift 7

for f in "$native" "$native_env" "$native_vca"; do
  if [ ! -f "$f" ]; then
    echo "skipped: no native build at $f; build it first (make test does) or set PX_NATIVE_BUILD_DIR"
    exit 77
  fi
done

rm -rf "$work"
mkdir -p "$work/native" "$work/win32"
cp "$native_env" "$work/native/8stage_env1.pxp"
cp "$native_vca" "$work/native/vca1.pxp"
cp "$win_env" "$work/win32/8stage_env1.pxp"
cp "$win_vca" "$work/win32/vca1.pxp"

# Blocks that do not divide the render, so that the copy meets a short one;
# a sustain in which the envelope sleeps until the gate's fall wakes it.
settings='"sample_rate": 48000, "block_size": 100, "frames": 144050'
envelope='"pins": { "Rate Scale (Secs)": 0.5, "Sustain Point": 3 },
  "events": [ { "at": 0, "pin": "Gate In", "value": 10 }, { "at": "2s", "pin": "Gate In", "value": 0 } ]'
for side in native win32; do
  cat >"$work/$side/patch.json" <<JSON
{ "patch": 1, $settings,
  "modules": [ { "name": "env", "module": "8stage_env1.pxp", $envelope },
               { "name": "vca", "module": "vca1.pxp", "inputs": { "Audio In": "sine:220Hz:5V" } } ],
  "wires": [ { "from": "env/Env Out", "to": "vca/Gain In" } ],
  "outputs": [ "vca/Audio Out", "env/Env Out" ] }
JSON
  printf '{ "format": 3, %s, %s }\n' "$settings" "$envelope" >"$work/$side/env.json"
  printf '{ "format": 3, %s, "inputs": { "Audio In": "sine:220Hz:5V" } }\n' "$settings" >"$work/$side/vca.json"
done

# The three renders in the side's folder, so that every path is relative.
renders() { # SIDE COMMAND...
  side=$1
  shift
  (cd "$work/$side" &&
    "$@" render patch.json --csv patch.csv 2>patch.err &&
    "$@" render ./8stage_env1.pxp env.json --csv env.csv 2>env.err &&
    "$@" render ./vca1.pxp vca.json --input 'Gain In=env.csv#Env Out' --csv vca.csv 2>vca.err) || {
    echo "the $side renders failed: $(cat "$work/$side"/*.err)"
    exit 1
  }
}
renders native "$native"
renders win32 "$@" "$win"

# The column named NAME of a CSV pxhost wrote.
column() { # FILE NAME
  awk -F, -v name="$2 (sample; 1.0 = 10 V)" '
    NR == 1 { for (i = 1; i <= NF; i++) if ($i == name) c = i; if (!c) exit 1; next }
    { print $c }' "$1"
}

status=0
same() { # WHAT A B
  if ! cmp -s "$2" "$3"; then
    echo "$1 differ, first differences:"
    diff "$2" "$3" | head -n 8
    status=1
  fi
}
for side in native win32; do
  d="$work/$side"
  column "$d/patch.csv" "vca/Audio Out" >"$d/patch.vca"
  column "$d/vca.csv" "Audio Out" >"$d/hand.vca"
  column "$d/patch.csv" "env/Env Out" >"$d/patch.env"
  column "$d/env.csv" "Env Out" >"$d/hand.env"
  same "$side: the patch's vca/Audio Out and the VCA rendered by hand" "$d/patch.vca" "$d/hand.vca"
  same "$side: the patch's env/Env Out and the envelope rendered by hand" "$d/patch.env" "$d/hand.env"
done
same "the native and the Windows patch CSVs" "$work/native/patch.csv" "$work/win32/patch.csv"

if [ $status -eq 0 ]; then
  echo "envelope into VCA: $(wc -l <"$work/native/patch.vca") frames, the patch equals the modules by hand, natively and under Wine"
  rm -rf "$work"
else
  echo "the outputs are kept in $work"
fi
exit $status
