#!/bin/sh
# A new module is a folder at the top of the tree and nothing else. In a
# copy of the tree: the module template copied to gain2/, its target, id
# and project renamed, and no other file touched; then the tree's own
# configure must build it, register its tests (which must pass: validate
# and its scenario's render) and install gain2.pxp with the other modules.
#   new_module.sh SOURCE_DIR WORK CMAKE CTEST
set -eu
[ $# -eq 4 ] || { echo "usage: new_module.sh SOURCE_DIR WORK CMAKE CTEST" >&2; exit 2; }
src=$1 work=$2 cmake=$3 ctest=$4
# Started from make, its flags would reach the make that cmake runs.
unset MAKEFLAGS MFLAGS MAKELEVEL

rm -rf "$work"
mkdir -p "$work/tree"
tree=$work/tree
log=$work/log.txt

step() {
  what=$1
  shift
  if ! "$@" >"$log" 2>&1; then
    cat "$log"
    echo "new module: $what failed (the lines above)" >&2
    exit 1
  fi
}

# The tree's files as they stand: those git tracks or would (new files not
# yet added among them; those deleted but not yet removed from the index
# left out), or, outside a git checkout, everything but what builds make.
if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$src" && git ls-files -z --cached --others --exclude-standard |
    tar --null -T - --ignore-failed-read -cf - 2>/dev/null) | (cd "$tree" && tar -xf -)
else
  (cd "$src" && tar -cf - --exclude=./build --exclude=./out --exclude=./dist --exclude=node_modules .) |
    (cd "$tree" && tar -xf -)
fi

cp -R "$tree/examples/module-template" "$tree/gain2"
sed -i 's/template_gain/gain2/g' "$tree/gain2/CMakeLists.txt"
sed -i 's/"Template_Gain1"/"Gain2"/' "$tree/gain2/gain.cpp"
grep -q '"Gain2"' "$tree/gain2/gain.cpp" || { echo "new module: the template's module id was not found in gain.cpp" >&2; exit 1; }

build=$tree/build/default
step "configuring the copy" "$cmake" -S "$tree" --preset default -DPX_BUILD_BENCH=OFF -DPX_BUILD_FUZZ=OFF
step "building pxhost and gain2" "$cmake" --build "$build" --target pxhost gain2 -j 4
# Beside pxhost, which finds it by its bare name.
step "finding gain2.pxp by name" "$build/pxhost" info gain2.pxp

step "running gain2's tests" "$ctest" --test-dir "$build" -R gain2 --no-tests=error --output-on-failure
for test in gain2.validate.module-info gain2.validate.matches-reference gain2.render.gain_steps; do
  grep -q "$test .*Passed" "$log" || { cat "$log"; echo "new module: $test did not run and pass" >&2; exit 1; }
done

# The module's own component: the whole install would need every target built.
step "installing gain2" "$cmake" --install "$build" --prefix "$work/prefix" --component gain2
module_dir=$(sed -n 's/^PX_MODULE_INSTALL_DIR:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -f "$work/prefix/$module_dir/gain2.pxp" ] || {
  find "$work/prefix" -type f
  echo "new module: the install put no gain2.pxp in $module_dir" >&2
  exit 1
}
echo "new module: gain2/ alone built, tested and installed to $module_dir"
