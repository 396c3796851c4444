#!/bin/sh
# The cost of the documents step on messages it reads but finds nothing in:
# a 100 KB message with an ordinary PDF (no embedded file: the in-process
# probe starts no lister) and one with a .doc (a compound file without a
# Package object), each timed with the scanner as built from this tree and
# from a reference before the step (default: the commit the step was added
# onto),
# in turns. Goal: at most 1.05 for each. The control is the reference
# against itself under a second name: what the machine's noise alone gives.
#
# usage: bench/documents.sh [runs [reference]]
# Needs cmake, g++, git, /usr/bin/ripmime and /usr/bin/bsdtar. Everything
# lives under $BENCH_DIR (default /tmp/quelmar-bench-documents).
set -eu
runs=${1:-101}
src=$(cd "$(dirname "$0")/.." && pwd)
ref=${2:-$(git -C "$src" log --diff-filter=A --format=%H -- scanner/documents.cc | tail -n 1)^}
bench=${BENCH_DIR:-${TMPDIR:-/tmp}/quelmar-bench-documents}
root=$bench/root
ripmime=/usr/bin/ripmime
cxx=${CXX:-g++}
mkdir -p "$bench"

build() { # build source_dir build_dir
  if ! { cmake -S "$1" -B "$2" -DQMAIL_HOME="$root/var/qmail" -DRIPMIME="$ripmime" >"$bench/cmake.log" 2>&1 &&
    cmake --build "$2" -j2 --target quelmar >>"$bench/cmake.log" 2>&1; }; then
    cat "$bench/cmake.log"
    exit 1
  fi
}
echo "== building quelmar from this tree and from $ref"
rm -rf "$bench/ref-src" && mkdir -p "$bench/ref-src"
git -C "$src" archive "$ref" | tar -x -C "$bench/ref-src"
build "$src" "$bench/build-new"
build "$bench/ref-src" "$bench/build-ref"
new=$bench/build-new/scanner/quelmar
old=$bench/build-ref/scanner/quelmar
"$cxx" -std=c++20 -O2 -Wall -Wextra -o "$bench/bench_timer" "$src/bench/bench_timer.cc"
"$cxx" -std=c++20 -O2 -Wall -Wextra -o "$bench/queue_sink" "$src/bench/queue_sink.cc"
"$cxx" -std=c++20 -O2 -Wall -Wextra -I"$src" -o "$bench/make_documents" "$src/bench/make_documents.cc"

rm -rf "$root"
mkdir -p "$root/var/qmail/bin" "$root/var/qmail/control" "$root/var/qmail/quelmar"
cp "$bench/queue_sink" "$root/var/qmail/bin/qmail-queue"
cp "$src/doc/qlattach.example" "$root/var/qmail/control/qlattach"
printf 'Fbench@example.com\000Tpostmaster@example.org\000\000' >"$bench/envelope"
"$bench/make_documents" 72000 "$bench/invoice.pdf" "$bench/report.doc"

make_message() { # file name type
  {
    printf 'From: bench@example.com\nTo: postmaster@example.org\nSubject: report\n'
    printf 'MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary="b0undary"\n\n'
    printf -- '--b0undary\nContent-Type: text/plain; charset=us-ascii\n\nThe report is attached.\n\n'
    printf -- '--b0undary\nContent-Type: %s; name="%s"\n' "$3" "$2"
    printf 'Content-Transfer-Encoding: base64\nContent-Disposition: attachment; filename="%s"\n\n' "$2"
    base64 -w 76 "$bench/$2"
    printf -- '\n--b0undary--\n'
  } >"$1"
}
make_message "$bench/msg-pdf" invoice.pdf application/pdf
make_message "$bench/msg-doc" report.doc application/msword

for kind in pdf doc; do
  msg=$bench/msg-$kind
  echo "== 100k message with a $kind ($(wc -c <"$msg") bytes), $runs runs each, alternating"
  "$bench/bench_timer" "$runs" "$msg" "$bench/envelope" \
    -- documents "$new" -- before "$old" -- before-again "$old"
  left=$(find "$root/var/qmail/quelmar" -mindepth 1 | wc -l)
  [ "$left" -eq 0 ] || { echo "documents.sh: $left work files left behind" >&2; exit 1; }
done
