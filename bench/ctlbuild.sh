#!/bin/sh
# Benchmark: quelmar-ctlbuild against freecdb's cdbmake on the same records.
#
#   sh bench/ctlbuild.sh [build-dir] [lines] [pairs]
#
# Builds quelmar-ctlbuild in its own build directory (default build-bench)
# with its qmail home inside that directory, so the runs touch neither
# /var/qmail nor a test sandbox; both programs read and write there. Give a
# directory on a tmpfs (sh bench/ctlbuild.sh /dev/shm/ctlbench) to time the
# programs' own work: both flush their database to disk before the rename,
# which on a disk costs more than the rest. The programs run in turns, pairs
# times each (default 31) after 3 rounds not counted; prints the median,
# minimum and maximum wall and CPU time of each, the ratio ours/cdbmake
# taken round by round (median, smallest-largest), and each one's peak
# resident memory.
set -eu

src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-bench}
lines=${2:-1000000}
pairs=${3:-31}
case $build in /*) ;; *) build=$(pwd)/$build ;; esac
home=$build/root/var/qmail
control=$home/control
work=$build/work

for tool in cdbmake /usr/bin/time awk cmp c++; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (sh tools/deps.sh)" >&2; exit 1; }
done

cmake -S "$src" -B "$build" -DQMAIL_HOME="$home" >/dev/null
cmake --build "$build" -j2 --target quelmar-ctlbuild >/dev/null
prog=$build/ctlbuild/quelmar-ctlbuild
mkdir -p "$control" "$work"
c++ -std=c++20 -O2 -Wall -Wextra -o "$build/bench_timer" "$src/bench/bench_timer.cc"

# Keys like a mail control table's (addresses and domains), values of a few
# words; already lowercase and free of separators, so both programs get the
# very same records.
awk -v n="$lines" 'BEGIN {
  for (i = 0; i < n; i++) {
    if (i % 3 == 0) k = "user" i "@host" (i % 997) ".example.org"
    else if (i % 3 == 1) k = "mail" (i * 7919 % 1000003) ".example.net"
    else k = "10." (i % 256) "." (int(i / 256) % 256) "." i % 251
    print k ":allow relay " i
  }
}' >"$control/qelcontrol"
awk -F: '{ v = substr($0, length($1) + 2); printf "+%d,%d:%s->%s\n", length($1), length(v), $1, v }
  END { print "" }' "$control/qelcontrol" >"$work/records"

# peak NAME INPUT COMMAND...: one run reading INPUT; appends its peak
# resident memory in KB to $work/NAME.
peak() {
  name=$1
  input=$2
  shift 2
  /usr/bin/time -f '%M' -o "$work/rss" "$@" <"$input" >/dev/null
  cat "$work/rss" >>"$work/$name"
}

# anon_kb COMMAND...: anonymous memory of the process when it ends, in KB.
# Neither program frees anything before its end, so this is the peak of its
# own data, without the shared library pages that max RSS also counts.
anon_kb() {
  gdb -q -batch -ex 'set pagination off' -ex 'break exit' -ex 'break _exit' -ex run \
    -ex 'python import gdb; print("smaps", sum(int(l.split()[1]) for l in open("/proc/%d/smaps" % gdb.selected_inferior().pid) if l.startswith("Anonymous:")))' \
    -ex kill --args "$@" 2>/dev/null </dev/null | awk '$1 == "smaps" { print $2 }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

rm -f "$work/ours" "$work/theirs"
# One untimed run each, and the two databases must be the same.
"$prog" >/dev/null
cdbmake "$work/theirs.cdb" "$work/theirs.tmp" <"$work/records"
cmp "$control/qelcontrol.cdb" "$work/theirs.cdb" || { echo "bench: databases differ" >&2; exit 1; }

fs=$(stat -f -c %T "$control")
echo "records: $lines, table $(wc -c <"$control/qelcontrol") bytes, database $(wc -c <"$work/theirs.cdb") bytes, on $fs"
echo "$pairs rounds, in turns (milliseconds; ratio quelmar-ctlbuild/cdbmake per round: median (smallest-largest)):"
"$build/bench_timer" "$pairs" /dev/null /dev/null \
  -- quelmar-ctlbuild "$prog" \
  -- "cdbmake=$work/records" "$(command -v cdbmake)" "$work/theirs.cdb" "$work/theirs.tmp"

for _ in 1 2 3 4 5; do
  peak ours /dev/null "$prog"
  peak theirs "$work/records" cdbmake "$work/theirs.cdb" "$work/theirs.tmp"
done

anon_ours=""
anon_theirs=""
if command -v gdb >/dev/null; then
  anon_ours=$(anon_kb "$prog")
  anon_theirs=$(cd "$work" && anon_kb sh -c 'exec cdbmake theirs.cdb theirs.tmp <records')
fi

# The fixed cost of the program: an empty table.
: >"$control/qelcontrol"
/usr/bin/time -f %M -o "$work/rss" "$prog" >/dev/null
read -r base_kb <"$work/rss"

ours_kb=$(median <"$work/ours")
theirs_kb=$(median <"$work/theirs")
range() { sort -n "$work/$1" | awk 'NR == 1 { lo = $1 } { hi = $1 } END { print lo "-" hi }'; }

awk -v n="$lines" -v ok="$ours_kb" -v tk="$theirs_kb" \
    -v bk="$base_kb" -v orange="$(range ours)" -v trange="$(range theirs)" 'BEGIN {
  printf "median peak RSS of 5 runs: quelmar-ctlbuild %d KB (runs %s), cdbmake %d KB (runs %s)\n", ok, orange, tk, trange
  printf "quelmar-ctlbuild with an empty table: %d KB\n", bk
  printf "quelmar-ctlbuild above its empty-table baseline: %d KB = %.1f bytes per record\n", ok - bk, (ok - bk) * 1024 / n
}'
[ -z "$anon_ours" ] || echo "anonymous memory at the end: quelmar-ctlbuild $anon_ours KB, cdbmake $anon_theirs KB"
