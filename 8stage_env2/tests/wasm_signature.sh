#!/bin/sh
# Builds env2_signature for WebAssembly with em++ (the module's code, the
# framework and the host core, as the designer page builds the envelope),
# runs it under node with the code linked in, and requires the lines the
# native env2_signature prints: the same bits in WebAssembly as natively.
#   wasm_signature.sh WORKDIR NATIVE_SIGNATURE EMXX NODE SOURCE_DIR
set -eu
[ $# -eq 5 ] || { echo "usage: wasm_signature.sh WORKDIR NATIVE_SIGNATURE EMXX NODE SOURCE_DIR" >&2; exit 2; }
work=$1 native=$2 emxx=$3 node=$4 src=$5
rm -rf "$work"
mkdir -p "$work"
# emscripten's tools run node scripts that need Debian's node modules.
NODE_PATH=/usr/share/nodejs
export NODE_PATH
if ! "$emxx" -std=c++20 -O2 -fno-fast-math -ffp-contract=off -fwasm-exceptions \
    -include "$src/designer/bridge/libcxx_compat.h" -I"$src" -I"$src/px_sdk2" \
    "$src/8stage_env2/tests/env2_signature.cpp" "$src/8stage_env2/eight_stage_env2.cpp" "$src/8stage_env2/envelope2_engine.cpp" "$src"/px_sdk2/*.cpp "$src"/pxhost/core/*.cpp \
    -sALLOW_MEMORY_GROWTH=1 -sNODERAWFS=1 -o "$work/env2_signature.js" >"$work/build.log" 2>&1; then
  cat "$work/build.log"
  echo "em++ could not build env2_signature (the lines above)"
  exit 1
fi
"$native" linked >"$work/native.txt"
# (emscripten's loader would fetch() the .wasm file, which node cannot.)
if ! "$node" --no-experimental-fetch "$work/env2_signature.js" linked >"$work/wasm.txt" 2>"$work/wasm.err"; then
  tail -n 5 "$work/wasm.err"
  echo "env2_signature failed under node"
  exit 1
fi
if ! cmp -s "$work/native.txt" "$work/wasm.txt"; then
  echo "the second envelope's sessions differ (< native, > WebAssembly); both are kept in $work:"
  diff "$work/native.txt" "$work/wasm.txt" | head -n 12
  exit 1
fi
echo "$(wc -l <"$work/native.txt") sessions of the second envelope, identical natively and in WebAssembly"
rm -rf "$work"
