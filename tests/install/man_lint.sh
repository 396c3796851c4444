#!/bin/sh
# Both pages must format without a single warning: mandoc's lint at level
# warning, and man-db's groff run with its warnings on where it is installed.
set -u
status=0
for page in "$@"; do
  if ! mandoc -T lint -W warning "$page"; then
    echo "FAIL: mandoc reports warnings in $page"
    status=1
  fi
  if command -v man >/dev/null 2>&1; then
    out=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    if [ -n "$out" ]; then
      echo "$out"
      echo "FAIL: man --warnings reports problems in $page"
      status=1
    fi
  fi
done
[ "$status" -eq 0 ] && echo "man pages lint clean: $*"
exit "$status"
