#!/bin/sh
# Per-message cost of the scanner against a minimal filter that does only the
# unavoidable work (bench/minimal_filter.cc), both with the real ripmime and
# the same qmail-queue stand-in, on a 100 KB and a 5 MB message with an
# attachment that passes the list. Goal: median ratio at most 1.05 at 100 KB.
# Two last rows time the scanner on a 100 KB message whose attachment is a
# zip (its directory read in-process; its members are deflated, so the
# expander looks into them) and one whose zip holds a deflated zip (the
# expander opens it), each against the same size with a pdf, for which no
# child but ripmime is started. Goal: median ratio at most 1.10.
# "minimal" copies in 64 KiB pieces; "minimal-2k" is the same program with
# the scanner's 2048-byte pieces, which separates the cost of the piece size
# from the cost of everything else the scanner does.
#
# usage: bench/scanner.sh [runs_100k [runs_5m]]
# Needs cmake, g++, /usr/bin/ripmime and /usr/bin/bsdtar (tools/deps.sh
# installs them);
# /usr/bin/time and strace, if installed, show where the time goes at 5 MB.
# Everything lives under $BENCH_DIR (default /tmp/quelmar-bench); nothing
# outside it is touched.
set -eu
runs_small=${1:-41}
runs_large=${2:-15}
src=$(cd "$(dirname "$0")/.." && pwd)
bench=${BENCH_DIR:-${TMPDIR:-/tmp}/quelmar-bench}
root=$bench/root
ripmime=/usr/bin/ripmime
bsdtar=/usr/bin/bsdtar
cxx=${CXX:-g++}

[ -x "$ripmime" ] || { echo "scanner.sh: $ripmime missing (apt-get install ripmime)" >&2; exit 1; }
[ -x "$bsdtar" ] || { echo "scanner.sh: $bsdtar missing (apt-get install libarchive-tools)" >&2; exit 1; }
mkdir -p "$bench"

# The scanner as shipped, built with the bench root as its qmail home.
echo "== building quelmar with qmail home $root/var/qmail"
# A build left by another source tree cannot be reused.
if [ -f "$bench/build/CMakeCache.txt" ] &&
  ! grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$src" "$bench/build/CMakeCache.txt"; then
  rm -rf "$bench/build"
fi
cmake -S "$src" -B "$bench/build" -DQMAIL_HOME="$root/var/qmail" -DRIPMIME="$ripmime" -DBSDTAR="$bsdtar" \
  >"$bench/cmake.log" 2>&1 ||
  { cat "$bench/cmake.log"; exit 1; }
cmake --build "$bench/build" -j2 --target quelmar quelmar-expand >>"$bench/cmake.log" 2>&1 ||
  { cat "$bench/cmake.log"; exit 1; }
scanner=$(find "$bench/build" -type f -name quelmar -perm -u+x | head -n 1)
for p in minimal_filter queue_sink bench_timer; do
  "$cxx" -std=c++20 -O2 -Wall -Wextra -o "$bench/$p" "$src/bench/$p.cc"
done

rm -rf "$root"
mkdir -p "$root/var/qmail/bin" "$root/var/qmail/control" "$root/var/qmail/quelmar" "$root/minimal"
cp "$bench/queue_sink" "$root/var/qmail/bin/qmail-queue"
cp "$(find "$bench/build" -type f -name quelmar-expand -perm -u+x | head -n 1)" "$root/var/qmail/bin/quelmar-expand"
cp "$src/doc/qlattach.example" "$root/var/qmail/control/qlattach"
printf 'Fbench@example.com\000Tpostmaster@example.org\000\000' >"$bench/envelope"

# message file binary_bytes [name type]: a text part and a base64 attachment,
# a PDF of that many random bytes unless a file of that name in $bench is
# given (and its content type).
make_message() {
  name=${3:-report.pdf}
  {
    printf 'From: bench@example.com\nTo: postmaster@example.org\nSubject: report\n'
    printf 'MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary="b0undary"\n\n'
    printf -- '--b0undary\nContent-Type: text/plain; charset=us-ascii\n\nThe report is attached.\n\n'
    printf -- '--b0undary\nContent-Type: %s; name="%s"\n' "${4:-application/pdf}" "$name"
    printf 'Content-Transfer-Encoding: base64\nContent-Disposition: attachment; filename="%s"\n\n' "$name"
    if [ -n "${3:-}" ]; then base64 -w 76 "$bench/$name"; else head -c "$2" /dev/urandom | base64 -w 76; fi
    printf -- '\n--b0undary--\n'
  } >"$1"
}
make_message "$bench/msg-100k" 73000
make_message "$bench/msg-5m" 3800000
# The zip holds a pdf and a text of together 73000 bytes that do not shrink,
# so both messages are about the same size.
rm -rf "$bench/zip" && mkdir "$bench/zip"
head -c 72000 /dev/urandom >"$bench/zip/report.pdf"
head -c 1000 /dev/urandom | base64 >"$bench/zip/notes.txt"
(cd "$bench/zip" && "$bsdtar" --format zip -cf "$bench/reports.zip" report.pdf notes.txt)
make_message "$bench/msg-100k-zip" 0 reports.zip application/zip
# The same two files zipped, that zip deflated in another: what the
# scanner cannot see in process, so the expander is started for it.
(cd "$bench/zip" && "$bsdtar" --format zip -cf inner.zip report.pdf notes.txt &&
  "$bsdtar" --format zip --options zip:compression=deflate -cf "$bench/nested.zip" inner.zip)
make_message "$bench/msg-100k-nested" 0 nested.zip application/zip

for size in 100k 5m; do
  msg=$bench/msg-$size
  runs=$runs_small
  [ "$size" = 5m ] && runs=$runs_large
  echo "== $size message ($(wc -c <"$msg") bytes), $runs runs each, alternating"
  "$bench/bench_timer" "$runs" "$msg" "$bench/envelope" \
    -- quelmar "$scanner" \
    -- minimal-2k "$bench/minimal_filter" "$root/minimal" "$ripmime" "$root/var/qmail/bin/qmail-queue" 2048 \
    -- minimal "$bench/minimal_filter" "$root/minimal" "$ripmime" "$root/var/qmail/bin/qmail-queue"
  left=$(find "$root/var/qmail/quelmar" "$root/minimal" -mindepth 1 | wc -l)
  [ "$left" -eq 0 ] || { echo "scanner.sh: $left work files left behind" >&2; exit 1; }
done

# The archive check's cost: the same scanner on a zip of 100 KB's message
# and on the pdf message, in turns.
echo "== 100k message with a zip attachment ($(wc -c <"$bench/msg-100k-zip") bytes) against the pdf one," \
  "$runs_small runs each, alternating"
"$bench/bench_timer" "$runs_small" "$bench/msg-100k" "$bench/envelope" \
  -- "quelmar-zip=$bench/msg-100k-zip" "$scanner" \
  -- quelmar-pdf "$scanner"

# The expander's cost: a zip holding a deflated zip against the pdf message.
echo "== 100k message with a zip in a zip ($(wc -c <"$bench/msg-100k-nested") bytes) against the pdf one," \
  "$runs_small runs each, alternating"
"$bench/bench_timer" "$runs_small" "$bench/msg-100k" "$bench/envelope" \
  -- "quelmar-nested=$bench/msg-100k-nested" "$scanner" \
  -- quelmar-pdf "$scanner"

# Where the time goes at 5 MB: ripmime alone, and the system calls the two
# filters make themselves (children not followed).
msg=$bench/msg-5m
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
if [ -x /usr/bin/time ]; then
  : >"$bench/rip-times"
  for _ in 1 2 3 4 5 6 7; do
    rm -rf "$bench/rip" && mkdir "$bench/rip"
    t0=$(date +%s%N)
    /usr/bin/time -f '%U %S' -o "$bench/rip-time" \
      "$ripmime" --disable-qmail-bounce -i "$msg" -d "$bench/rip" >/dev/null 2>&1
    t1=$(date +%s%N)
    # time(1) gives CPU in hundredths of a second only.
    awk -v ns=$((t1 - t0)) '{ printf "%.0f %.0f\n", ns / 1e6, ($1 + $2) * 1000 }' "$bench/rip-time" >>"$bench/rip-times"
  done
  echo "== 5m: ripmime alone, 7 runs: wall median $(cut -d' ' -f1 "$bench/rip-times" | median) ms," \
    "cpu median $(cut -d' ' -f2 "$bench/rip-times" | median) ms"
  rm -rf "$bench/rip"
fi
if command -v strace >/dev/null 2>&1; then
  BENCH_EXPECT_BYTES=$(wc -c <"$msg")
  export BENCH_EXPECT_BYTES
  for f in quelmar minimal; do
    if [ $f = quelmar ]; then set -- "$scanner"
    else set -- "$bench/minimal_filter" "$root/minimal" "$ripmime" "$root/var/qmail/bin/qmail-queue"; fi
    strace -c -S calls -o "$bench/strace-$f.txt" "$@" <"$msg" 1<"$bench/envelope"
    echo "== 5m: system calls of $f itself (strace -c, top 6 by count)"
    sed -n '1,2p;3,8p;$p' "$bench/strace-$f.txt" | sed 's/^/  /'
  done
fi
