#!/bin/sh
# Runs shellcheck on every shell script of the tree: the *.sh files and the
# CI script. Fails on any finding.
#   sh tools/shellcheck.sh <source dir>
set -eu
cd "$1"
scripts=$(find . -path './build*' -prune -o -path './.git' -prune -o -type f -name '*.sh' -print | sort)
# shellcheck disable=SC2086
shellcheck .ci/run $scripts
echo "$(echo "$scripts" | wc -l) scripts and .ci/run: shellcheck clean"
