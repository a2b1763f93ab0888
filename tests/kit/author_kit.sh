#!/bin/sh
# The module author's kit as an outside author meets it: install this build
# to a fresh prefix, configure the module template out of tree against the
# installed package alone, build it and run its tests (pxhost validate and
# its scenario's render).
#   author_kit.sh native  BUILD WORK TEMPLATE CMAKE CTEST
#   author_kit.sh windows BUILD WORK TEMPLATE CMAKE CTEST OBJDUMP CHECK_PE EMULATOR...
# windows: BUILD is the 32-bit Windows build (its install brings pxhost.exe);
# the template is built with the installed toolchain file, its DLL checked
# as a file (PE32, two exports, system DLLs only, no x87 arithmetic), and
# its tests run pxhost.exe under the emulator (Wine).
set -eu
[ $# -ge 6 ] || { echo "usage: author_kit.sh native|windows BUILD WORK TEMPLATE CMAKE CTEST [OBJDUMP CHECK_PE EMULATOR...]" >&2; exit 2; }
kind=$1 build=$2 work=$3 template=$4 cmake=$5 ctest=$6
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

step "installing $build" "$cmake" --install "$build" --prefix "$prefix"
case $kind in
  native)
    step "configuring the template" "$cmake" -S "$template" -B "$work/build" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_PREFIX_PATH="$prefix"
    module=$work/build/template_gain.pxp
    ;;
  windows)
    [ $# -ge 3 ] || { echo "author_kit.sh windows: OBJDUMP, CHECK_PE and the emulator are needed" >&2; exit 2; }
    objdump=$1 check_pe=$2
    shift 2
    # The toolchain finds the package it was installed with. The emulator
    # is the one this build's tests use, so that Wine's prefix is made once.
    old_ifs=$IFS; IFS=';'; emulator="$*"; IFS=$old_ifs
    step "configuring the template for Windows" "$cmake" -S "$template" -B "$work/build" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$prefix/lib/cmake/px_sdk2/toolchain-mingw-i686.cmake" \
      "-DCMAKE_CROSSCOMPILING_EMULATOR=$emulator"
    module=$work/build/template_gain.pxp
    ;;
  *) echo "author_kit.sh: unknown kind $kind (native or windows)" >&2; exit 2 ;;
esac
step "building the template" "$cmake" --build "$work/build" -j 4
[ -f "$module" ] || { echo "author kit: the build made no $module" >&2; exit 1; }

if [ "$kind" = windows ]; then
  objects=$(find "$work/build" -name '*.obj' | tr '\n' '|' | sed 's/|$//')
  step "checking the DLL" "$cmake" -DOBJDUMP="$objdump" -DFILE="$module" "-DEXPORTS=getModuleProperties|makeModule" \
    "-DALLOWED_DLLS=KERNEL32.dll|msvcrt.dll" "-DSSE_OBJECTS=$objects" -P "$check_pe"
fi

# The template registers validate and one render; both must be there.
"$ctest" --test-dir "$work/build" -N >"$log" 2>&1 || true
grep -q 'template_gain.validate' "$log" || { cat "$log"; echo "author kit: the template registered no validate test" >&2; exit 1; }
grep -q 'template_gain.render.gain_steps' "$log" || { cat "$log"; echo "author kit: the template registered no render test" >&2; exit 1; }
if ! "$ctest" --test-dir "$work/build" --output-on-failure >"$log" 2>&1; then
  cat "$log"
  echo "author kit: the template's tests failed (the lines above)" >&2
  exit 1
fi
echo "author kit ($kind): installed, built the template out of tree, validated and rendered it"
