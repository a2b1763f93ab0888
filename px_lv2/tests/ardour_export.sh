#!/bin/sh
# Ardour headless (ardour7-lua, ardour_session.lua) keeps our plugins'
# settings in a saved session, and its export is what our modules make of
# the same input. One process makes the session: a track for the VCA and
# one for each envelope, each plugin set to values other than its
# defaults, saved. The tracks' input files (Ardour's Lua cannot import)
# are then filled with test signals, and a second process opens the
# session, reads the settings back, which must be the values set, and
# exports the master bus: the VCA's output alone in its first channel, the
# envelope's in its second; a third process exports the second envelope
# alone. Each channel must be pxhost's render of the same input with the
# same settings, bit for bit: a mono track's samples reach the plugin and the
# master bus unchanged (unity gains, no panner or one bypassed, float export at the
# session's rate), and a wrong setting would show (each test's settings
# are checked to change its output).
#   ardour_export.sh WORK LV2_DIR WAV_TOOL PXHOST VCA ENVELOPE ENVELOPE2
set -eu
work=$1 lv2=$(cd "$2" && pwd) wav_tool=$3 pxhost=$4 vca=$5 envelope=$6 envelope2=$7
here=$(cd "$(dirname "$0")" && pwd)
rate=48000 frames=48000
preset=6c0f3f5e-8a3e-4b43-9d4e-70785b5f2a10
float_format=20b4ab09-6452-4cb3-bd66-b921cdbd2942
# The settings, "Label=value" a line (the label is the pin's name): values
# a float holds exactly, so that what comes back must be them to the bit.
vca_settings="Response=1
Level=7.5"
env_settings="Sustain Point=5
Release Stage=7
Rate 1=6
Level 2=3.5
Rate Scale (Secs)=1"
env2_settings="Sustain Point=4
Curve 1=4
Rate 2=-2"
nl='
'

# A Lua table of the settings $1: { ["Label"] = value, ... }.
lua_settings() {
  printf '%s\n' "$1" | awk -F= 'BEGIN { printf "{" } { printf " [\"%s\"] = %s,", $1, $2 } END { printf " }" }'
}

rm -rf "$work"
mkdir -p "$work"
# Ardour keeps its settings in the home folder: a fresh one of its own,
# with the export preset: float WAV at the session's rate (Ardour's own
# format of that kind), no dither, no normalizing.
mkdir -p "$work/home/.config/ardour7/export"
cat >"$work/home/.config/ardour7/export/px_lv2_float.preset" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<ExportPreset id="$preset" name="px_lv2 float WAV at the session rate">
  <ExportFormat id="$float_format"/>
  <ExportFilename>
    <Folder relative="1" path="export"/>
    <Field name="timespan" enabled="1"/>
  </ExportFilename>
</ExportPreset>
EOF
format="/usr/share/ardour7/export/BWAV 32float Export.format"
grep -q "id=\"$float_format\"" "$format" && grep -q SF_Float "$format" && grep -q '<SampleRate rate="1"/>' "$format" \
  || { echo "ardour_export: Ardour has no float WAV export format at the session's rate ($format)" >&2; exit 1; }
# The processes: save, reopen (the VCA and the envelope exported), and
# reroute (the session opened once more, the second envelope exported
# alone: Ardour exports once a process).
for step in save reopen reroute; do
  {
    [ $step = save ] && echo "STEP = \"save\"" || echo "STEP = \"reopen\""
    [ $step = reroute ] && echo "REROUTE = { env2 = 1 }"
    echo "SESSION_DIR = \"$work/session\""
    echo "EXPORT_DIR = \"$work/export-$step\""
    echo "EXPORT_PRESET = \"$preset\""
    echo "FRAMES = $frames"
    echo "PLUGINS = {"
    echo "  { track = \"vca\", uri = \"urn:pyxwerk:lv2:JTB_Vca1\", input = \"level\", master = 1,"
    echo "    settings = $(lua_settings "$vca_settings") },"
    echo "  { track = \"env\", uri = \"urn:pyxwerk:lv2:JTB_8stageEnv1\", input = \"gate\", master = 2,"
    echo "    settings = $(lua_settings "$env_settings") },"
    echo "  { track = \"env2\", uri = \"urn:pyxwerk:lv2:JTB_8stageEnv2\", input = \"gate\", strict = true,"
    echo "    settings = $(lua_settings "$env2_settings") },"
    echo "}"
    cat "$here/ardour_session.lua"
  } >"$work/$step.lua"
done

# ardour7-lua 7.3 dies of a signal now and then, as it tears down after the
# session is closed ("double free or corruption") and, more rarely, before;
# a session with no plugin at all does so too. What it did is judged by
# what it printed and wrote, not by its exit, and a run it died in before
# its work was done is made again, up to five runs, each death said.
#   ardour STEP DONE: runs STEP until it prints DONE.
ardour() {
  attempt=1
  while :; do
    [ "$1" = save ] && rm -rf "$work/session"
    rm -rf "$work/export-$1"
    mkdir -p "$work/export-$1"
    status=0
    HOME=$work/home LV2_PATH=$lv2:/usr/lib/lv2 ardour7-lua "$work/$1.lua" >"$work/$1.log" 2>&1 </dev/null || status=$?
    if [ "$status" -gt 128 ] && ! grep -qx "$2" "$work/$1.log" && [ $attempt -lt 5 ]; then
      echo "ardour_export: ardour7-lua died of signal $((status - 128)) before it $2 the session (run $attempt); again" >&2
      attempt=$((attempt + 1))
      continue
    fi
    grep -qx "$2" "$work/$1.log" \
      || { cat "$work/$1.log"; echo "ardour_export: Ardour $2 nothing (ardour7-lua exit status $status)" >&2; exit 1; }
    if [ "$status" -gt 128 ]; then
      echo "ardour_export: ardour7-lua died of signal $((status - 128)) after it $2 the session (run $attempt); its work stands" >&2
    fi
    return 0
  done
}

ardour save saved
# Ardour saves the plugin's own state (its LV2 state interface) with the
# session, a state.ttl for each plugin: each setting must be in it, under
# URI#symbol, the symbol made from the label as the bundle makes it.
own_state() { # $1 URI, $2 settings
  printf '%s\n' "$2" | while IFS= read -r setting; do
    symbol=$(printf '%s' "${setting%%=*}" | tr 'A-Z' 'a-z' | sed 's/[^a-z0-9][^a-z0-9]*/_/g; s/^_//; s/_$//')
    cat "$work"/session/plugins/*/state*/state.ttl | awk -v key="<$1#$symbol>" -v want="${setting#*=}" '
      $1 == key { split($2, v, "\""); if (v[2] + 0 == want + 0) found = 1 }
      END { exit !found }' \
      || { echo "ardour_export: the session's own state of $1 holds no $setting" >&2; exit 1; }
  done
}
for plugin in "urn:pyxwerk:lv2:JTB_Vca1|$vca_settings" "urn:pyxwerk:lv2:JTB_8stageEnv1|$env_settings" \
  "urn:pyxwerk:lv2:JTB_8stageEnv2|$env2_settings"; do
  uri=${plugin%%|*}
  grep -qx "loaded $uri" "$work/save.log" || { cat "$work/save.log"; echo "Ardour did not load $uri" >&2; exit 1; }
  own_state "$uri" "${plugin#*|}"
done

# The inputs: the VCA's a level that holds, then jumps (its audio and its
# gain, both fed by its track's one channel), the envelopes' a gate.
"$wav_tool" signals "$work/level.wav" $rate $frames 3 cv
"$wav_tool" signals "$work/gate.wav" $rate $frames 5 gate
for input in level gate; do
  file=$(sed -n "s/^source $input //p" "$work/save.log")
  [ -f "$file" ] || { echo "ardour_export: no input file $input in the session" >&2; exit 1; }
  cp "$work/$input.wav" "$file"
done

ardour reopen exported
if grep "^differs " "$work/reopen.log" >&2; then
  echo "ardour_export: settings came back from the saved session other than they were set" >&2
  exit 1
fi
printf '%s\n' "$vca_settings$nl$env_settings$nl$env2_settings" | while IFS= read -r setting; do
  grep -q "^restored [a-z0-9]* ${setting%%=*} " "$work/reopen.log" \
    || { echo "ardour_export: Ardour did not show $setting after reopening" >&2; exit 1; }
done

# pxhost render MODULE OUT SETTINGS INPUT...: $3 the settings as above.
render() {
  module=$1 out=$2 settings=$3
  shift 3
  while IFS= read -r setting; do
    [ -n "$setting" ] && set -- "$@" --set "$setting"
  done <<EOF
$settings
EOF
  "$pxhost" render "$module" --sample-rate $rate --frames $frames "$@" --audio "$out" >"$work/pxhost.log" 2>&1 \
    || { cat "$work/pxhost.log"; echo "ardour_export: pxhost render failed" >&2; exit 1; }
}
# Channel $2 of export $1 against the first output of pxhost's render
# with the settings, and the settings shown to matter: the render with the
# defaults differs there.
check() { # $1 export, $2 channel, $3 module, $4 settings, $5 name, then pxhost's inputs
  export=$1 channel=$2 module=$3 settings=$4 name=$5
  shift 5
  "$wav_tool" channel "$export" "$channel" "$work/$name-ardour.wav"
  render "$module" "$work/$name-render.wav" "$settings" "$@"
  render "$module" "$work/$name-render-defaults.wav" "" "$@"
  "$wav_tool" channel "$work/$name-render.wav" 1 "$work/$name-pxhost.wav"
  "$wav_tool" channel "$work/$name-render-defaults.wav" 1 "$work/$name-defaults.wav"
  if "$wav_tool" compare "$work/$name-pxhost.wav" "$work/$name-defaults.wav" >/dev/null 2>&1; then
    echo "ardour_export: the $name's settings do not change its output here; choose others" >&2
    exit 1
  fi
  "$wav_tool" compare "$work/$name-ardour.wav" "$work/$name-pxhost.wav" \
    || { echo "ardour_export: Ardour's export of the $name is not pxhost's render" >&2; exit 1; }
}
exported=$work/export-reopen/session.wav
check "$exported" 1 "$vca" "$vca_settings" vca --input "Audio In=$work/level.wav#1" --input "Gain In=$work/level.wav#1"
check "$exported" 2 "$envelope" "$env_settings" envelope --input "Gate In=$work/gate.wav#1:gate"
ardour reroute exported
check "$work/export-reroute/session.wav" 1 "$envelope2" "$env2_settings" envelope2 --input "Gate In=$work/gate.wav#1:gate"
