#!/bin/sh
# make demo: builds just pxhost and the modules, then renders every example
# scenario to WAV, CSV and SVG in one folder, a line for each; each one
# again through the VCA on a tone (the envelope's output into its "Gain In"),
# the second envelope's examples (8stage_env2/scenarios/, one for each of its
# features, as env2-NAME) the same way, and the example patches. Usage:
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
echo "demo: building pxhost, 8stage_env1.pxp, 8stage_env2.pxp and vca1.pxp in $build/"
if ! { cmake --preset "$preset" && cmake --build "$build" --target pxhost eightstage_env1 eightstage_env2 vca1 -j "${JOBS:-2}"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "demo: the build failed (its output is above)" >&2
  exit 1
fi

pxhost="$build/pxhost"
module="$build/8stage_env1.pxp"
module2="$build/8stage_env2.pxp"
vca="$build/vca1.pxp"
# The tone the envelope shapes: 5 V peak, half of full scale.
tone="sine:220Hz:5V"
mkdir -p "$out"
# render_one MODULE SCENARIO NAME [OUTPUT]: the module's render, then OUTPUT
# (default "Env Out") as the VCA's gain on the tone.
render_one() {
  count=$((count + 1))
  if summary=$("$pxhost" render "$1" "$2" --summary \
      --wav "$out/$3.wav" --csv "$out/$3.csv" --plot "$out/$3.svg"); then
    printf '  %-34s %s\n' "$3" "$(printf '%s\n' "$summary" | head -n 1)"
  else
    echo "demo: $2 did not render (the line above says why)" >&2
    status=1
    return
  fi
  # The same length and rate as the envelope's render: its CSV's rows, and
  # the rate in its WAV header (bytes 24 to 27).
  frames=$(($(wc -l <"$out/$3.csv") - 1))
  rate=$(od -An -t u4 -j 24 -N 4 "$out/$3.wav" | tr -d ' ')
  if ! "$pxhost" render "$vca" --frames "$frames" --sample-rate "$rate" \
      --input "Gain In=$out/$3.csv#${4:-Env Out}" --input "Audio In=$tone" \
      --wav "$out/$3-tone.wav" --plot "$out/$3-tone.svg"; then
    echo "demo: $2 did not render through the VCA (the line above says why)" >&2
    status=1
  fi
}

echo "demo: rendering examples/*.json with $pxhost, then each through the VCA on a $tone tone"
status=0
count=0
for scenario in examples/*.json; do
  [ -f "$scenario" ] || continue
  render_one "$module" "$scenario" "$(basename "$scenario" .json)"
done
echo "demo: rendering 8stage_env2/scenarios/*.json with 8stage_env2.pxp, the same way"
for scenario in 8stage_env2/scenarios/*.json; do
  [ -f "$scenario" ] || continue
  render_one "$module2" "$scenario" "env2-$(basename "$scenario" .json)"
done
# The triggers heard: each stage's end as a click of the tone.
render_one "$module2" 8stage_env2/scenarios/stage_and_end_triggers.json env2-stage-out "Stage Out"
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
echo "      (listen to it), NAME-tone.svg its plot; env2-NAME.* the second envelope's"
echo "      examples (curves, loops, free run, retrigger, velocity, triggers); patch-NAME.*"
echo "      the example patches' output"
exit $status
