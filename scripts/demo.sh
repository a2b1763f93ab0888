#!/bin/sh
# make demo: builds just pxhost and the modules, then renders every example
# scenario to WAV, CSV and SVG in one folder, a line for each; each one
# again through the VCA on a tone (the envelope's output into its "Gain In"),
# and the example patches. Usage:
#   demo.sh [PRESET] [OUT_DIR]    (defaults: default, out/demo)
# JOBS sets the build's job count.
set -eu

preset=${1:-default}
out=${2:-out/demo}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build="build/$preset"
# Started from make, its flags would reach the make that cmake runs and
# print a line for every folder it enters; the job count comes in JOBS.
unset MAKEFLAGS MFLAGS MAKELEVEL

log=$(mktemp)
trap 'rm -f "$log"' EXIT
echo "demo: building pxhost, 8stage_env1.pxp and vca1.pxp in $build/"
if ! { cmake --preset "$preset" && cmake --build "$build" --target pxhost eightstage_env1 vca1 -j "${JOBS:-2}"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "demo: the build failed (its output is above)" >&2
  exit 1
fi

pxhost="$build/pxhost"
module="$build/8stage_env1.pxp"
vca="$build/vca1.pxp"
# The tone the envelope shapes: 5 V peak, half of full scale.
tone="sine:220Hz:5V"
mkdir -p "$out"
echo "demo: rendering examples/*.json with $pxhost, then each through the VCA on a $tone tone"
status=0
count=0
for scenario in examples/*.json; do
  [ -f "$scenario" ] || continue
  name=$(basename "$scenario" .json)
  count=$((count + 1))
  if summary=$("$pxhost" render "$module" "$scenario" --summary \
      --wav "$out/$name.wav" --csv "$out/$name.csv" --plot "$out/$name.svg"); then
    printf '  %-26s %s\n' "$name" "$(printf '%s\n' "$summary" | head -n 1)"
  else
    echo "demo: $scenario did not render (the line above says why)" >&2
    status=1
    continue
  fi
  # The same length and rate as the envelope's render: its CSV's rows, and
  # the rate in its WAV header (bytes 24 to 27).
  frames=$(($(wc -l <"$out/$name.csv") - 1))
  rate=$(od -An -t u4 -j 24 -N 4 "$out/$name.wav" | tr -d ' ')
  if ! "$pxhost" render "$vca" --frames "$frames" --sample-rate "$rate" \
      --input "Gain In=$out/$name.csv#Env Out" --input "Audio In=$tone" \
      --wav "$out/$name-tone.wav" --plot "$out/$name-tone.svg"; then
    echo "demo: $scenario did not render through the VCA (the line above says why)" >&2
    status=1
  fi
done
[ "$count" -gt 0 ] || { echo "demo: no scenarios in examples/" >&2; exit 1; }

echo "demo: rendering examples/patches/*.json"
for patch in examples/patches/*.json; do
  [ -f "$patch" ] || continue
  name=patch-$(basename "$patch" .json)
  if summary=$("$pxhost" render "$patch" --summary \
      --wav "$out/$name.wav" --csv "$out/$name.csv" --plot "$out/$name.svg"); then
    printf '  %-26s %s\n' "$name" "$(printf '%s\n' "$summary" | head -n 1)"
  else
    echo "demo: $patch did not render (the line above says why)" >&2
    status=1
  fi
done

dir=$(cd "$out" && pwd)
echo "demo: $count examples in $dir/: NAME.svg is the plot (open it in a web browser),"
echo "      NAME.wav the envelope's control voltage as 32-bit float samples (1.0 is 10 V;"
echo "      a signal to shape a sound with, not a sound itself), NAME.csv its sample values;"
echo "      NAME-tone.wav the sound: a $tone tone through the VCA, its gain the envelope"
echo "      (listen to it), NAME-tone.svg its plot; patch-NAME.* the example patches' output"
exit $status
