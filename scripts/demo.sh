#!/bin/sh
# Renders every example scenario with pxhost to WAV, CSV and SVG in one
# folder and prints a summary line for each. Usage:
#   demo.sh BUILD_DIR [OUT_DIR]    (OUT_DIR defaults to out/demo)
set -eu

build=${1:?usage: demo.sh BUILD_DIR [OUT_DIR]}
out=${2:-out/demo}
root=$(cd "$(dirname "$0")/.." && pwd)
pxhost="$build/pxhost"
module="$build/8stage_env1.pxp"

for f in "$pxhost" "$module"; do
  [ -f "$f" ] || { echo "demo.sh: $f is missing; build first (make build)" >&2; exit 2; }
done
mkdir -p "$out"

status=0
for scenario in "$root"/examples/*.json; do
  name=$(basename "$scenario" .json)
  if summary=$("$pxhost" render "$module" "$scenario" --summary \
      --wav "$out/$name.wav" --csv "$out/$name.csv" --plot "$out/$name.svg"); then
    printf '%-26s %s\n' "$name" "$summary"
  else
    echo "demo.sh: $name failed" >&2
    status=1
  fi
done

echo "Rendered $(ls "$root"/examples/*.json | wc -l | tr -d ' ') examples to $(cd "$out" && pwd)/ (NAME.wav, NAME.csv, NAME.svg)"
exit $status
