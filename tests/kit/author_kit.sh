#!/bin/sh
# The module author's kit as an outside author meets it: install this
# build's kit alone (pxhost, the modules, px_sdk2, the template) to a fresh
# prefix, configure each module project out of tree against the installed
# package alone (the module template, and our VCA, which is
# written as such a project), build it and run its tests (pxhost validate
# and its scenarios' renders).
#   author_kit.sh native  BUILD WORK PROJECTS CMAKE CTEST
#   author_kit.sh windows BUILD WORK PROJECTS CMAKE CTEST OBJDUMP CHECK_PE EMULATOR...
# PROJECTS: DIR=MODULE pairs, separated by "|": the project's folder and
# the module target it builds (MODULE.pxp).
# windows: BUILD is the 32-bit Windows build (its install brings pxhost.exe);
# each module is built with the installed toolchain file, its DLL checked
# as a file (PE32, two exports, system DLLs only, no x87 arithmetic), and
# its tests run pxhost.exe under the emulator (Wine).
set -eu
[ $# -ge 6 ] || { echo "usage: author_kit.sh native|windows BUILD WORK PROJECTS CMAKE CTEST [OBJDUMP CHECK_PE EMULATOR...]" >&2; exit 2; }
kind=$1 build=$2 work=$3 projects=$4 cmake=$5 ctest=$6
shift 6

rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
log=$work/log.txt

step() {
  what=$1
  shift
  if ! "$@" >"$log" 2>&1; then
    cat "$log"
    echo "author kit: $what failed (the lines above)" >&2
    exit 1
  fi
}

case $kind in
  native) ;;
  windows)
    [ $# -ge 3 ] || { echo "author_kit.sh windows: OBJDUMP, CHECK_PE and the emulator are needed" >&2; exit 2; }
    objdump=$1 check_pe=$2
    shift 2
    # The emulator is the one this build's tests use, so that Wine's
    # prefix is made once.
    old_ifs=$IFS; IFS=';'; emulator="$*"; IFS=$old_ifs
    ;;
  *) echo "author_kit.sh: unknown kind $kind (native or windows)" >&2; exit 2 ;;
esac

# The kit-only install (the build's install-kit), which is all an author needs.
step "installing the kit from $build" "$cmake" -DPREFIX="$prefix" -P "$build/px_install_kit.cmake"

built=""
old_ifs=$IFS; IFS='|'; set -f; set -- $projects; set +f; IFS=$old_ifs
for pair in "$@"; do
  source=${pair%=*} name=${pair##*=}
  out=$work/$name
  case $kind in
    native)
      step "configuring $name" "$cmake" -S "$source" -B "$out" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_PREFIX_PATH="$prefix"
      ;;
    windows)
      # The toolchain finds the package it was installed with.
      step "configuring $name for Windows" "$cmake" -S "$source" -B "$out" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$prefix/lib/cmake/px_sdk2/toolchain-mingw-i686.cmake" \
        "-DCMAKE_CROSSCOMPILING_EMULATOR=$emulator"
      ;;
  esac
  module=$out/$name.pxp
  step "building $name" "$cmake" --build "$out" -j 4
  [ -f "$module" ] || { echo "author kit: the build made no $module" >&2; exit 1; }

  if [ "$kind" = windows ]; then
    objects=$(find "$out" -name '*.obj' | tr '\n' '|' | sed 's/|$//')
    step "checking the DLL $name.pxp" "$cmake" -DOBJDUMP="$objdump" -DFILE="$module" \
      "-DEXPORTS=getModuleProperties|makeModule" "-DALLOWED_DLLS=KERNEL32.dll|msvcrt.dll" "-DSSE_OBJECTS=$objects" \
      -P "$check_pe"
  fi

  # The project registers a test per check and at least one render.
  "$ctest" --test-dir "$out" -N >"$log" 2>&1 || true
  for check in module-info matches-reference; do
    grep -q "$name.validate.$check\$" "$log" ||
      { cat "$log"; echo "author kit: $name registered no test $name.validate.$check" >&2; exit 1; }
  done
  grep -q "$name.render." "$log" || { cat "$log"; echo "author kit: $name registered no render test" >&2; exit 1; }
  if ! "$ctest" --test-dir "$out" --output-on-failure >"$log" 2>&1; then
    cat "$log"
    echo "author kit: the tests of $name failed (the lines above)" >&2
    exit 1
  fi
  # The slew limiter: its copy in its build's modules folder, and its model
  # holding it (a PASS, not a SKIP); its render test holds the scenario to
  # its expected CSV.
  if [ "$name" = slew ]; then
    [ -f "$out/modules/slew.pxp" ] || { echo "author kit: COPY_TO made no $out/modules/slew.pxp" >&2; exit 1; }
    "$ctest" --test-dir "$out" -R 'slew[.]validate[.]matches-reference' -V >"$log" 2>&1 || true
    grep -q "PASS matches-reference" "$log" ||
      { cat "$log"; echo "author kit: the model did not hold the slew limiter (no PASS matches-reference)" >&2; exit 1; }
  fi
  built="$built $name"
done
echo "author kit ($kind): installed, built$built out of tree, validated and rendered them"
