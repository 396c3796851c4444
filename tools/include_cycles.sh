#!/bin/sh
# Fails when the project headers that the programs' modules include form a
# circle. Includes only point down (driver -> steps -> run-wide state ->
# system layer), so tsort must find an order for every edge.
#   sh tools/include_cycles.sh <source dir>
set -eu
cd "$1"
edges=$(for f in common/*.h common/*.cc readers/*.h readers/*.cc exam/*.h exam/*.cc scanner/*.h scanner/*.cc \
  check/*.h check/*.cc ctlbuild/*.h ctlbuild/*.cc; do
  case $f in *_test.cc|*test_tools.h) continue ;; esac
  self=${f%.*}
  sed -n 's/^#include "\(.*\)\.h"$/\1/p' "$f" | while read -r dep; do
    [ "$dep" = "$self" ] || echo "$self $dep"
  done
done | sort -u)
# The layers: the pure readers include nothing of the examination or the
# driver, and the examination nothing of the driver. quelmar-check runs the
# examination, not the scanner's driver: it may include common, readers and
# exam, never scanner, and nothing includes it.
bad=$(echo "$edges" | awk '($1 ~ /^readers\// && $2 ~ /^(exam|scanner)\//) || ($1 ~ /^exam\// && $2 ~ /^scanner\//) ||
  ($1 ~ /^check\// && $2 ~ /^scanner\//) || ($1 !~ /^check\// && $2 ~ /^check\//)')
if [ -n "$bad" ]; then
  echo "includes pointing up a layer:" >&2
  echo "$bad" >&2
  exit 1
fi
# tsort names the modules of each circle on stderr and fails.
echo "$edges" | tsort > /dev/null
echo "$(echo "$edges" | wc -l) include edges between modules, no circle"
