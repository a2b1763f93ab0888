#!/bin/sh
# What a render's inputs cost in memory: the peak resident size (pxhost and
# the process that runs the module, from /usr/bin/time -v) of a one-hour
# render of the VCA fed by a test signal, by a ten-minute WAV, by a 4 KB
# FLAC whose header claims 2^36 - 1 frames, and by that FLAC claiming
# another rate, resampled. Goal: each file within 2x the test signal.
# Usage: sh bench/input_memory.sh [BUILD_DIR]   (make bench runs it)
set -eu
B=${1:-build/default}
PXHOST=$B/pxhost
VCA=$B/vca1.pxp
test -x "$PXHOST" && test -f "$VCA" || { echo "input_memory.sh: no pxhost or vca1.pxp in $B" >&2; exit 1; }
test -x /usr/bin/time || { echo "input_memory.sh: needs /usr/bin/time (the time package)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

# A one-hour render at 48 kHz; its summary only, so that no output file
# weighs in.
render() { # NAME INPUT [FLAGS]
    name=$1 input=$2
    shift 2
    /usr/bin/time -v "$PXHOST" render "$VCA" --sample-rate 48000 --seconds 3600 --input "Audio In=$input" \
        --input 'Gain In=dc:5V' "$@" >/dev/null 2>"$work/$name.time" || { cat "$work/$name.time" >&2; exit 1; }
    kb=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/$name.time")
    echo "$name $kb"
}

"$PXHOST" render "$VCA" --sample-rate 48000 --seconds 600 --input 'Audio In=sine:440Hz:5V' --input 'Gain In=dc:5V' \
    --audio "$work/ten-minutes.wav" >/dev/null
"$PXHOST" render "$VCA" --sample-rate 48000 --seconds 1 --input 'Audio In=sine:440Hz:5V' --input 'Gain In=dc:5V' \
    --audio "$work/one.flac" >/dev/null 2>&1
# STREAMINFO's 36-bit total of frames (bytes 21 to 25, the low nibble of
# 21 on) all ones, then the file cut to 4096 bytes; the second copy also
# claims 96 kHz (bytes 18 and 19; the rate's last nibble is 0 either way).
patch() { printf "$2" | dd of="$1" bs=1 seek="$3" conv=notrunc status=none; }
b21=$(od -An -tu1 -j21 -N1 "$work/one.flac" | tr -d ' ')
cp "$work/one.flac" "$work/lying.flac"
patch "$work/lying.flac" "$(printf '\\%03o' $((b21 | 15)))\377\377\377\377" 21
dd if="$work/lying.flac" of="$work/cut.flac" bs=4096 count=1 status=none
cp "$work/cut.flac" "$work/lying-rate.flac"
patch "$work/lying-rate.flac" '\027\160' 18

{
    render signal sine:440Hz:5V
    render wav-10min "$work/ten-minutes.wav"
    render flac-lying "$work/cut.flac"
    render flac-lying-rate "$work/lying-rate.flac" --resample
} >"$work/peaks"
awk '
    $1 == "signal" { base = $2 }
    { peak[NR] = $2; name[NR] = $1 }
    END {
        bad = 0
        for (i = 1; i <= NR; i++) {
            ratio = peak[i] / base
            printf "%-16s peak %7.1f MB  %4.2fx the test signal%s\n", name[i], peak[i] / 1024, ratio,
                   (ratio > 2 ? "  (goal: at most 2x)" : "")
            if (ratio > 2) bad = 1
        }
        exit bad
    }' "$work/peaks"
