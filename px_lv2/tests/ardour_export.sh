#!/bin/sh
# Ardour headless loads the audio bundles of the envelope and the VCA
# (ardour_session.lua) and exports a session that is not silent.
#   ardour_export.sh WORK LV2_DIR WAV_TOOL
set -eu
work=$1 lv2=$(cd "$2" && pwd) wav_tool=$3
rm -rf "$work"
mkdir -p "$work/export"
here=$(cd "$(dirname "$0")" && pwd)
{
  echo "SESSION_DIR = \"$work/session\""
  echo "EXPORT_DIR = \"$work/export\""
  cat "$here/ardour_session.lua"
} >"$work/run.lua"
# Ardour keeps its settings in the home folder: a fresh one of its own.
# ardour7-lua 7.3 dies of a signal now and then, as it tears down after the
# session is closed ("double free or corruption") and, more rarely, in the
# export; a session with no plugin at all does so too. What it did is judged
# by what it printed and wrote, not by its exit, and a run it died in before
# the export is made again, up to five runs, each death said.
status=0
attempt=1
while :; do
  rm -rf "$work/session" "$work/home" "$work/export"
  mkdir -p "$work/export"
  status=0
  HOME=$work/home LV2_PATH=$lv2:/usr/lib/lv2 ardour7-lua "$work/run.lua" >"$work/log.txt" 2>&1 </dev/null || status=$?
  if [ "$status" -gt 128 ] && ! grep -qx exported "$work/log.txt" && [ $attempt -lt 5 ]; then
    echo "ardour_export: ardour7-lua died of signal $((status - 128)) before the export (run $attempt); again" >&2
    attempt=$((attempt + 1))
    continue
  fi
  break
done
for uri in urn:pyxwerk:lv2:JTB_Vca1 urn:pyxwerk:lv2:JTB_8stageEnv1; do
  grep -qx "loaded $uri" "$work/log.txt" || { cat "$work/log.txt"; echo "Ardour did not load $uri" >&2; exit 1; }
done
grep -qx exported "$work/log.txt" \
  || { cat "$work/log.txt"; echo "Ardour exported nothing (ardour7-lua exit status $status)" >&2; exit 1; }
"$wav_tool" loud "$work/export/session.wav"
