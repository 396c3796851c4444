#!/bin/sh
# quelmar-check's speed over 2,000 stored messages: messages per second at
# -j 1 and -j 2, and its per-message time at -j 1 against the scanner's on
# the same messages, each run as qmail-smtpd runs it (message on fd 0,
# envelope on fd 1, the qmail-queue stand-in of bench/queue_sink.cc).
# Goal: -j 1 per message at most 1.1 times the scanner's: the examination
# is the same work. The messages are the real-message corpus, taken in turn
# until there are 2,000, as the files of a Maildir; the programs take turns,
# round after round, and the medians are shown.
#
# usage: bench/check.sh [rounds [messages]]
# Needs cmake, g++, ripmime, bsdtar and tnef (tools/deps.sh installs them)
# and the corpus at ../shared/corpus beside the repository (or CORPUS=dir).
# Everything lives under $BENCH_DIR (default /tmp/quelmar-check-bench).
set -eu
rounds=${1:-3}
count=${2:-2000}
src=$(cd "$(dirname "$0")/.." && pwd)
corpus=${CORPUS:-$src/../shared/corpus}
bench=${BENCH_DIR:-${TMPDIR:-/tmp}/quelmar-check-bench}
root=$bench/root
cxx=${CXX:-g++}

[ -d "$corpus" ] || { echo "check.sh: no corpus at $corpus (set CORPUS)" >&2; exit 1; }
mkdir -p "$bench"
echo "== building quelmar and quelmar-check with qmail home $root/var/qmail"
if [ -f "$bench/build/CMakeCache.txt" ] &&
  ! grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$src" "$bench/build/CMakeCache.txt"; then
  rm -rf "$bench/build"
fi
cmake -S "$src" -B "$bench/build" -DQMAIL_HOME="$root/var/qmail" -DRIPMIME=/usr/bin/ripmime \
  >"$bench/cmake.log" 2>&1 || { cat "$bench/cmake.log"; exit 1; }
cmake --build "$bench/build" -j2 --target quelmar quelmar-check >>"$bench/cmake.log" 2>&1 ||
  { cat "$bench/cmake.log"; exit 1; }
scanner=$bench/build/scanner/quelmar
checker=$bench/build/check/quelmar-check
for p in queue_sink run_each; do
  "$cxx" -std=c++20 -O2 -Wall -Wextra -o "$bench/$p" "$src/bench/$p.cc"
done

rm -rf "$root" "$bench/mail" "$bench/tmp"
mkdir -p "$root/var/qmail/bin" "$root/var/qmail/control" "$root/var/qmail/quelmar" \
  "$bench/mail/cur" "$bench/mail/new" "$bench/tmp"
cp "$bench/queue_sink" "$root/var/qmail/bin/qmail-queue"
cp "$src/doc/qlattach.example" "$root/var/qmail/control/qlattach"
printf 'Fbench@example.com\000Tpostmaster@example.org\000\000' >"$bench/envelope"

# The corpus in turn until there are $count messages.
find "$corpus" -type f ! -name README.md ! -name names.jsonl ! -name make-names.py | sort >"$bench/sources"
n=0
while [ "$n" -lt "$count" ]; do
  while read -r f && [ "$n" -lt "$count" ]; do
    n=$((n + 1))
    cp "$f" "$bench/mail/cur/$n"
  done <"$bench/sources"
done
ls -d "$bench/mail/cur/"* >"$bench/list"
echo "== $count messages, $(du -sk "$bench/mail" | cut -f1) KB"

# check_run jobs: wall and CPU seconds of one quelmar-check run over them.
check_run() {
  /usr/bin/time -f '%e %U %S' -o "$bench/time" env TMPDIR="$bench/tmp" "$checker" -j "$1" "$bench/mail" \
    >"$bench/check.out" 2>"$bench/check.err" || [ $? -le 2 ]
  awk '{printf "%s %.3f\n", $1, $2 + $3}' "$bench/time"
}

: >"$bench/rows"
r=0
while [ "$r" -lt "$rounds" ]; do
  r=$((r + 1))
  s=$("$bench/run_each" "$bench/envelope" "$bench/list" "$scanner")
  c1=$(check_run 1)
  c2=$(check_run 2)
  echo "round $r: scanner $s | check -j 1: $c1 | check -j 2: $c2 | $(tail -n 1 "$bench/check.err")"
  echo "$s $c1 $c2" >>"$bench/rows"
done

# Medians of the per-round figures.
awk -v n="$count" '
  { sw[NR] = $2; sc[NR] = $3; w1[NR] = $(NF - 3); c1[NR] = $(NF - 2); w2[NR] = $(NF - 1); c2[NR] = $NF
    rw[NR] = $(NF - 3) / $2; rc[NR] = $(NF - 2) / $3 }
  function med(a, k,   i, j, t) {
    for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return k % 2 ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2 }
  END {
    k = NR
    printf "\n| | wall | messages/s | ms per message | CPU ms per message |\n|---|---|---|---|---|\n"
    printf "| scanner, one run per message | %.1f s | %.1f | %.2f | %.2f |\n", med(sw, k), n / med(sw, k), 1000 * med(sw, k) / n, 1000 * med(sc, k) / n
    printf "| quelmar-check -j 1 | %.1f s | %.1f | %.2f | %.2f |\n", med(w1, k), n / med(w1, k), 1000 * med(w1, k) / n, 1000 * med(c1, k) / n
    printf "| quelmar-check -j 2 | %.1f s | %.1f | %.2f | %.2f |\n", med(w2, k), n / med(w2, k), 1000 * med(w2, k) / n, 1000 * med(c2, k) / n
    printf "\n-j 1 per message / scanner per message (median of per-round ratios): wall %.3f, CPU %.3f (goal: at most 1.1)\n", med(rw, k), med(rc, k)
  }' "$bench/rows"
