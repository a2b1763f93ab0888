#!/bin/sh
# make demo: builds just pxhost and the module, then renders every example
# scenario to WAV, CSV and SVG in one folder, a line for each. Usage:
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
echo "demo: building pxhost and 8stage_env1.pxp in $build/"
if ! { cmake --preset "$preset" && cmake --build "$build" --target pxhost eightstage_env1 -j "${JOBS:-2}"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "demo: the build failed (its output is above)" >&2
  exit 1
fi

pxhost="$build/pxhost"
module="$build/8stage_env1.pxp"
mkdir -p "$out"
echo "demo: rendering examples/*.json with $pxhost"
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
  fi
done
[ "$count" -gt 0 ] || { echo "demo: no scenarios in examples/" >&2; exit 1; }

dir=$(cd "$out" && pwd)
echo "demo: $count examples in $dir/: NAME.svg is the plot (open it in a web browser),"
echo "      NAME.wav the envelope's control voltage as 32-bit float samples (1.0 is 10 V;"
echo "      a signal to shape a sound with, not a sound itself), NAME.csv its sample values"
exit $status
