#!/bin/sh
# Holds the C and C++ sources to .clang-format (Debian's clang-format):
#   check-format.sh          says which files differ, and fails if any does
#   check-format.sh --fix    rewrites them in place
set -eu
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null 2>&1 || {
  echo "check-format.sh: clang-format is missing (sh scripts/install-deps.sh native installs it)" >&2; exit 1; }
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  files=$(git ls-files '*.c' '*.cpp' '*.h' '*.inc')
else
  files=$(find . -path ./build -prune -o -path ./out -prune -o -path '*/node_modules' -prune -o \
          \( -name '*.c' -o -name '*.cpp' -o -name '*.h' -o -name '*.inc' \) -print)
fi
if [ "${1:-}" = "--fix" ]; then
  # shellcheck disable=SC2086
  clang-format -i $files
  exit 0
fi
bad=""
for f in $files; do
  clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || bad="$bad $f"
done
if [ -n "$bad" ]; then
  n=$(echo $bad | wc -w)
  echo "check-format.sh: $n file(s) not as .clang-format lays them out:$bad (make format rewrites them)" >&2
  exit 1
fi
