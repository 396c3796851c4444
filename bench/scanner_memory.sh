#!/bin/sh
# The scanner's peak memory against the message size: a 1 KB and a 100 MB
# message, each with a small attachment that passes the list, through the
# real ripmime to a qmail-queue stand-in. The scanner becomes the stand-in
# by exec; the stand-in records its process's ru_maxrss once the whole
# message has been read: the larger of the scanner's peak and
# its own so far (and of the shell the process was forked from), never
# ripmime's. Goal: the two peaks within a few hundred KB of each other.
#
# usage: bench/scanner_memory.sh [runs]
# Needs cmake, g++ and /usr/bin/ripmime (tools/deps.sh installs them).
# Everything lives under $BENCH_DIR (default /tmp/quelmar-memory); nothing
# outside it is touched.
set -eu
runs=${1:-3}
src=$(cd "$(dirname "$0")/.." && pwd)
bench=${BENCH_DIR:-${TMPDIR:-/tmp}/quelmar-memory}
root=$bench/root
ripmime=/usr/bin/ripmime

[ -x "$ripmime" ] || { echo "scanner_memory.sh: $ripmime missing (apt-get install ripmime)" >&2; exit 1; }
mkdir -p "$bench"

echo "== building quelmar with qmail home $root/var/qmail"
cmake -S "$src" -B "$bench/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQMAIL_HOME="$root/var/qmail" \
  -DRIPMIME="$ripmime" >"$bench/cmake.log" 2>&1 || { cat "$bench/cmake.log"; exit 1; }
cmake --build "$bench/build" -j2 --target quelmar >>"$bench/cmake.log" 2>&1 || { cat "$bench/cmake.log"; exit 1; }
scanner=$(find "$bench/build" -type f -name quelmar -perm -u+x | head -n 1)
g++ -std=c++20 -O2 -I "$src" -o "$bench/standin" "$src/tests/e2e/standin_qmail_queue.cc"

rm -rf "$root"
mkdir -p "$root/var/qmail/bin" "$root/var/qmail/control" "$root/var/qmail/quelmar"
cp "$bench/standin" "$root/var/qmail/bin/qmail-queue"
printf '.exe\n.scr\n.pif\n' >"$root/var/qmail/control/qlattach"
printf 'Fbench@example.com\000Tpostmaster@example.org\000\000' >"$bench/envelope"

# message file filler_bytes: a text part of filler_bytes and a small attachment.
make_message() {
  {
    printf 'From: bench@example.com\nTo: postmaster@example.org\nSubject: memory\n'
    printf 'MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary="b0undary"\n\n'
    printf -- '--b0undary\nContent-Type: text/plain; charset=us-ascii\n\n'
    head -c "$2" /dev/urandom | base64 -w 76
    printf -- '\n--b0undary\nContent-Type: application/pdf; name="report.pdf"\n'
    printf 'Content-Transfer-Encoding: base64\n\naGVsbG8K\n--b0undary--\n'
  } >"$1"
}
make_message "$bench/msg-1k" 420
make_message "$bench/msg-100m" 74000000

# peak <message>: the scanner's VmHWM in kB for one run.
peak() {
  rm -rf "$bench/rec"
  STANDIN_DIR=$bench/rec "$scanner" <"$1" 1<"$bench/envelope" || { echo "scanner failed: $?" >&2; exit 1; }
  cmp -s "$1" "$bench/rec/msg" || { echo "the stand-in did not get the message whole" >&2; exit 1; }
  cat "$bench/rec/peak"
}

for size in 1k 100m; do
  msg=$bench/msg-$size
  best=""
  i=0
  while [ "$i" -lt "$runs" ]; do
    kb=$(peak "$msg")
    # The largest of the runs: a peak, not a typical value.
    if [ -z "$best" ] || [ "$kb" -gt "$best" ]; then best=$kb; fi
    i=$((i + 1))
  done
  eval "peak_$size=$best"
  printf '%-5s message %10d bytes: scanner peak RSS %6d kB (largest of %d runs)\n' \
    "$size" "$(wc -c <"$msg")" "$best" "$runs"
done
# shellcheck disable=SC2154
diff=$((peak_100m - peak_1k))
printf 'difference 100 MB - 1 KB: %d kB (goal: a few hundred kB at most)\n' "$diff"
[ "$diff" -le 512 ] || { echo "peak memory grows with the message size" >&2; exit 1; }
