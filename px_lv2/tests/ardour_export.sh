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
# ardour7-lua 7.3 dies now and then as it tears down after the session is
# closed ("double free or corruption", with blop's plugins as with ours):
# what it did is judged by what it printed and wrote, not by its exit.
status=0
HOME=$work/home LV2_PATH=$lv2:/usr/lib/lv2 ardour7-lua "$work/run.lua" >"$work/log.txt" 2>&1 </dev/null || status=$?
for uri in urn:pyxwerk:lv2:JTB_Vca1 urn:pyxwerk:lv2:JTB_8stageEnv1; do
  grep -qx "loaded $uri" "$work/log.txt" || { cat "$work/log.txt"; echo "Ardour did not load $uri" >&2; exit 1; }
done
grep -qx exported "$work/log.txt" \
  || { cat "$work/log.txt"; echo "Ardour exported nothing (ardour7-lua exit status $status)" >&2; exit 1; }
"$wav_tool" loud "$work/export/session.wav"
