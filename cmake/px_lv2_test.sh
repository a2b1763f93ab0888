#!/bin/sh
# The LV2 bundles of a module checked in hosts nobody here wrote.
#   px_lv2_test.sh check WORK BUNDLE...
#       lv2_validate finds no error in each bundle's TTL, and lv2info loads
#       each plugin without a word of error or warning (lilv reports gaps
#       and faults on stderr and still exits 0).
#   px_lv2_test.sh apply WORK PXHOST MODULE BUNDLE PORTS WAV_TOOL SETTINGS BLOCK_SIZE...
#       lv2apply renders the audio bundle's plugin on test signals (one
#       channel per signal input the bundle's PORTS list names, gates as
#       gates), and pxhost renders the module with the same signals and
#       settings ("symbol=value ..."); both must be the same bits, at each
#       module block size (the bundle's px_lv2.conf).
set -eu
[ $# -ge 2 ] || { echo "usage: px_lv2_test.sh check|apply WORK ..." >&2; exit 2; }
mode=$1 work=$2
shift 2
rm -rf "$work"
mkdir -p "$work/lv2"
log=$work/log.txt
tab=$(printf '\t')

case $mode in
  check)
    for bundle in "$@"; do
      cp -R "$bundle" "$work/lv2/"
      copy=$work/lv2/$(basename "$bundle")
      lv2_validate "$copy"/*.ttl >"$log" 2>&1 || { cat "$log"; echo "lv2_validate failed on $bundle" >&2; exit 1; }
      grep -q "Found 0 errors" "$log" || { cat "$log"; echo "lv2_validate found errors in $bundle" >&2; exit 1; }
    done
    for uri in $(sed -n 's/^<\([^>]*\)>$/\1/p' "$work"/lv2/*/manifest.ttl); do
      LV2_PATH=$work/lv2 lv2info "$uri" >"$log" 2>&1 || { cat "$log"; echo "lv2info $uri failed" >&2; exit 1; }
      if grep -qi "error\|warning" "$log"; then cat "$log"; echo "lv2info $uri reports a fault (above)" >&2; exit 1; fi
      grep -q "^$uri\$" "$log" || { cat "$log"; echo "lv2info does not know $uri" >&2; exit 1; }
    done
    ;;
  apply)
    [ $# -ge 7 ] || { echo "usage: px_lv2_test.sh apply WORK PXHOST MODULE BUNDLE PORTS WAV_TOOL SETTINGS BLOCK_SIZE..." >&2; exit 2; }
    pxhost=$1 module=$2 bundle=$3 ports=$4 wav_tool=$5 settings=$6
    shift 6
    uri=$(sed -n 's/^<\([^>]*\)>$/\1/p' "$bundle/manifest.ttl")
    sizes=$*
    cp -R "$bundle" "$work/lv2/"
    copy=$work/lv2/$(basename "$bundle")
    rate=48000 frames=30000
    # The signals, and the pxhost arguments that feed them and set the
    # same controls: positional parameters, since pin names hold spaces.
    kinds=""
    n=0
    set --
    while IFS=$tab read -r what kind symbol name; do
      [ "$what" = stream ] || continue
      n=$((n + 1))
      kinds="$kinds $kind"
      mark=""
      [ "$kind" = gate ] && mark=":gate"
      set -- "$@" --input "$name=$work/in.wav#$n$mark"
    done <"$ports"
    [ -n "$kinds" ] || kinds=audio
    controls=""
    for setting in $settings; do
      symbol=${setting%%=*} value=${setting#*=}
      name=$(awk -F "$tab" -v s="$symbol" '$1 == "control" && $3 == s { print $4 }' "$ports")
      [ -n "$name" ] || { echo "px_lv2_test.sh: no control port $symbol in $ports" >&2; exit 2; }
      set -- "$@" --set "$name=$value"
      controls="$controls -c $symbol $value"
    done
    # shellcheck disable=SC2086
    "$wav_tool" signals "$work/in.wav" $rate $frames 7 $kinds
    for size in $sizes; do
      printf 'block_size %s\n' "$size" >"$copy/px_lv2.conf"
      # shellcheck disable=SC2086
      LV2_PATH=$work/lv2 lv2apply -i "$work/in.wav" -o "$work/lv2apply.wav" $controls "$uri" >"$log" 2>&1 \
        || { cat "$log"; echo "lv2apply of $uri failed (block size $size)" >&2; exit 1; }
      "$pxhost" render "$module" --sample-rate $rate --frames $frames --block-size "$size" "$@" \
        --audio "$work/pxhost.wav" >"$log" 2>&1 || { cat "$log"; echo "pxhost render failed" >&2; exit 1; }
      "$wav_tool" compare "$work/lv2apply.wav" "$work/pxhost.wav" \
        || { echo "lv2apply of $uri differs from pxhost at block size $size" >&2; exit 1; }
    done
    ;;
  *) echo "px_lv2_test.sh: unknown mode $mode (check or apply)" >&2; exit 2 ;;
esac
