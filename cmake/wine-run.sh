#!/bin/sh
# Runs a Windows program under Wine in the given prefix:
#   wine-run.sh PREFIX PROGRAM.exe [ARGS...]
#   wine-run.sh PREFIX --prepare      only create the prefix
# Headless and quiet: no display is needed, Wine's own messages are off, and
# the Mono and Gecko installers are never offered. The first run creates the
# prefix, under a lock so that parallel tests do not race to make it.
set -eu
[ $# -ge 2 ] || { echo "usage: wine-run.sh PREFIX PROGRAM [ARGS...]" >&2; exit 2; }
prefix=$1
shift

WINEPREFIX=$prefix
WINEDEBUG=-all
WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
WINEARCH=win32
export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES WINEARCH
unset DISPLAY WAYLAND_DISPLAY

if [ ! -f "$prefix/.px-ready" ]; then
  mkdir -p "$(dirname "$prefix")"
  (
    flock 9
    if [ ! -f "$prefix/.px-ready" ]; then
      rm -rf "$prefix"
      wineboot --init >/dev/null 2>&1 || true
      wineserver -w
      [ -f "$prefix/system.reg" ] || { echo "wine-run.sh: cannot create the Wine prefix $prefix" >&2; exit 1; }
      : >"$prefix/.px-ready"
    fi
  ) 9>"$prefix.lock"
fi

[ "$1" = --prepare ] && exit 0
exec wine "$@"
