#!/bin/sh
# Installs the Debian packages that a build needs, and says so. Usage:
#   install-deps.sh native    compilers, CMake, test, tool and benchmark libraries
#   install-deps.sh windows   the mingw-w64 i686 cross compilers and 32-bit Wine
#   install-deps.sh dist      just what the shipped module needs: the cross compilers
#   install-deps.sh designer  emscripten (the page's WebAssembly) and node, to build the page
#   install-deps.sh designer-test  Chromium and npm, for the page's browser tests
#   install-deps.sh lv2       the LV2 headers and the hosts the LV2 bundles are tested in
set -eu

# clang-format checks the sources' layout; pkg-config finds libsndfile;
# llvm brings llvm-symbolizer, which names the functions in the sanitizer's
# and the fuzzer's reports; locales holds the sources localedef builds the
# test of a module's locale from.
native="cmake make g++ clang clang-format libclang-rt-14-dev llvm libgtest-dev googletest libbenchmark-dev
libcli11-dev nlohmann-json3-dev libsndfile1-dev pkg-config binutils
sox locales"
windows="g++-mingw-w64-i686 wine wine32:i386 binutils-mingw-w64-i686"
dist="cmake make g++-mingw-w64-i686 binutils-mingw-w64-i686"
designer="cmake make emscripten binaryen nodejs nlohmann-json3-dev"
designer_test="nodejs chromium"
# lv2-dev: the headers and lv2_validate, which needs sordi's sord_validate;
# lilv-utils: lv2info, lv2apply, lv2bench; liblilv-dev: the benchmark's
# loader; jalv, jackd2, jack-capture, jack-tools (jack-play) and
# jack_midiseq (in jackd2): the CV bundle in a JACK host; ardour: its
# headless ardour7-lua; blop-lv2: the peers the benchmark measures against.
lv2="lv2-dev sordi lilv-utils liblilv-dev jalv jackd2 jack-capture jack-tools ardour blop-lv2"

case "${1:-native}" in
  native) wanted=$native ;;
  windows) wanted=$windows ;;
  dist) wanted=$dist ;;
  # A node from elsewhere brings its own npm; Debian's npm is wanted only without one.
  designer) wanted=$designer ;;
  # A node from elsewhere brings its own npm; Debian's npm is wanted only without one.
  designer-test) wanted=$designer_test; command -v npm >/dev/null 2>&1 || wanted="$wanted npm" ;;
  lv2) wanted=$lv2 ;;
  *) echo "install-deps.sh: unknown set '$1' (native, windows, dist, designer, designer-test or lv2)" >&2; exit 2 ;;
esac

missing=""
for p in $wanted; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then sudo=""; elif command -v sudo >/dev/null 2>&1; then sudo="sudo"; else
  echo "install-deps.sh: missing Debian packages:$missing (run as root or install sudo)" >&2; exit 1
fi

echo "Installing Debian packages:$missing"
case "$missing" in
  *:i386*)
    if ! dpkg --print-foreign-architectures | grep -q i386; then
      echo "Adding the i386 architecture for 32-bit Wine"
      $sudo dpkg --add-architecture i386
    fi ;;
esac
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing >/dev/null
echo "Installed:$missing"
