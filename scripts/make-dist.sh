#!/bin/sh
# Builds the Windows module and puts what a user installs in dist/:
#   make-dist.sh [BUILD_DIR] [DIST_DIR]     (defaults build/dist, dist)
# The build is the win32 preset's without the tests and tools, in a folder
# of its own, so it needs the cross compilers alone. The file is checked as
# the host's loader will see it before it is shipped, and dist/ is replaced
# whole only once everything is ready.
set -eu
build=${1:-build/dist}
dist=${2:-dist}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
unset MAKEFLAGS MFLAGS MAKELEVEL

log=$(mktemp)
trap 'rm -f "$log"' EXIT
echo "dist: building the 32-bit Windows module in $build/"
if ! { cmake --preset win32 -B "$build" -DPX_BUILD_TESTS=OFF -DPX_BUILD_TOOLS=OFF &&
       cmake --build "$build" --target eightstage_env1 -j "${JOBS:-2}"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "make-dist.sh: the build failed (its output is above)" >&2
  exit 1
fi
module="$build/8stage_env1.pxp"
[ -f "$module" ] || { echo "make-dist.sh: $module was not built" >&2; exit 1; }

cmake -DOBJDUMP=i686-w64-mingw32-objdump -DFILE="$module" \
  "-DEXPORTS=getModuleProperties|makeModule" "-DALLOWED_DLLS=KERNEL32.dll|msvcrt.dll" \
  -P "$root/tests/windows/check_pe.cmake" >/dev/null

version=$(sed -n 's/^project([^)]*VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || { echo "make-dist.sh: no project version in CMakeLists.txt" >&2; exit 1; }

stage=$(mktemp -d "$build/dist.XXXXXX")
trap 'rm -rf "$stage" "$log"' EXIT
cp "$module" "$stage/8stage_env1.pxp"
# The readme with the pin reference filled in, in Windows line ends: it is
# read on Windows.
cmake -DTEXT="$stage/README.unix.txt" -DVERSION="$version" -P "$root/scripts/pin-reference.cmake"
sed 's/$/\r/' "$stage/README.unix.txt" >"$stage/README.txt"
rm -f "$stage/README.unix.txt"
# The designer page beside the module (make designer builds it).
page="$root/out/designer/8stage-designer.html"
[ -f "$page" ] || { echo "make-dist.sh: $page is missing (run make designer)" >&2; exit 1; }
cp "$page" "$stage/8stage-designer.html"

rm -rf "$dist"
mv "$stage" "$dist"
trap 'rm -f "$log"' EXIT
chmod 755 "$dist"
echo "dist: $dist/8stage_env1.pxp ($(wc -c <"$dist/8stage_env1.pxp") bytes), $dist/README.txt"
echo "dist: $dist/8stage-designer.html, the designer page"
