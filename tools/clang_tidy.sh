#!/bin/sh
# Runs clang-tidy with the checks in .clang-tidy over the programs' own
# sources (not the tests), from a build tree's compile_commands.json.
# Fails on any finding.
#   sh tools/clang_tidy.sh <source dir> <build dir>
set -eu
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
[ -f "$build/compile_commands.json" ] || {
  echo "clang_tidy: $build/compile_commands.json missing (configure with -DCMAKE_EXPORT_COMPILE_COMMANDS=ON)" >&2
  exit 1
}
cd "$src"
set --
# Every folder of the programs' sources, a new one included without naming
# it here: each top-level folder but those of the tests, the benchmarks,
# the fuzz targets (built apart, with clang) and build trees.
for f in */*.cc; do
  case $f in tests/* | bench/* | fuzz/* | build*/* | *_test.cc) ;; *) set -- "$@" "$f" ;; esac
done
clang-tidy -p "$build" --quiet "$@"
echo "$# sources: clang-tidy clean"
