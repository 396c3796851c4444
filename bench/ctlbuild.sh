#!/bin/sh
# Benchmark: quelmar-ctlbuild against freecdb's cdbmake on the same records.
#
#   sh bench/ctlbuild.sh [build-dir] [lines] [runs]
#
# Builds quelmar-ctlbuild in its own build directory (default build-bench)
# with its qmail home inside that directory, so the runs touch neither
# /var/qmail nor a test sandbox. Prints the median wall time of each program,
# the ratio ours/cdbmake, and each one's peak resident memory.
set -eu

src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-bench}
lines=${2:-1000000}
runs=${3:-5}
case $build in /*) ;; *) build=$(pwd)/$build ;; esac
home=$build/root/var/qmail
control=$home/control
work=$build/work

for tool in cdbmake /usr/bin/time awk cmp; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (sh tools/deps.sh)" >&2; exit 1; }
done

cmake -S "$src" -B "$build" -DQMAIL_HOME="$home" >/dev/null
cmake --build "$build" -j2 --target quelmar-ctlbuild >/dev/null
prog=$build/ctlbuild/quelmar-ctlbuild
mkdir -p "$control" "$work"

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

now() { date +%s%N; }

# run NAME INPUT COMMAND...: one timed run reading INPUT; appends
# "wall-nanoseconds peak-kilobytes cpu-seconds" to $work/NAME.
run() {
  name=$1
  input=$2
  shift 2
  t0=$(now)
  /usr/bin/time -f '%M %U %S' -o "$work/rss" "$@" <"$input" >/dev/null
  t1=$(now)
  read -r kb user sys <"$work/rss"
  echo "$((t1 - t0)) $kb $(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')" >>"$work/$name"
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
# One untimed run each warms the page cache.
"$prog" >/dev/null
cdbmake "$work/theirs.cdb" "$work/theirs.tmp" <"$work/records"
cmp "$control/qelcontrol.cdb" "$work/theirs.cdb" || { echo "bench: databases differ" >&2; exit 1; }

i=0
while [ "$i" -lt "$runs" ]; do
  run ours /dev/null "$prog"
  run theirs "$work/records" cdbmake "$work/theirs.cdb" "$work/theirs.tmp"
  i=$((i + 1))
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

ours_ns=$(cut -d' ' -f1 "$work/ours" | median)
theirs_ns=$(cut -d' ' -f1 "$work/theirs" | median)
ours_cpu=$(cut -d' ' -f3 "$work/ours" | median)
theirs_cpu=$(cut -d' ' -f3 "$work/theirs" | median)
ours_kb=$(cut -d' ' -f2 "$work/ours" | median)
theirs_kb=$(cut -d' ' -f2 "$work/theirs" | median)
range() { cut -d' ' -f2 "$work/$1" | sort -n | awk 'NR == 1 { lo = $1 } { hi = $1 } END { print lo "-" hi }'; }

awk -v n="$lines" -v r="$runs" -v o="$ours_ns" -v t="$theirs_ns" -v oc="$ours_cpu" -v tc="$theirs_cpu" -v ok="$ours_kb" -v tk="$theirs_kb" \
    -v bk="$base_kb" -v orange="$(range ours)" -v trange="$(range theirs)" 'BEGIN {
  printf "records: %d, runs: %d each\n", n, r
  printf "median wall time: quelmar-ctlbuild %.3f s, cdbmake %.3f s, ratio %.3f\n", o / 1e9, t / 1e9, o / t
  printf "median CPU time (user+sys): quelmar-ctlbuild %.2f s, cdbmake %.2f s, ratio %.3f\n", oc, tc, (tc > 0 ? oc / tc : 0)
  printf "median peak RSS: quelmar-ctlbuild %d KB (runs %s), cdbmake %d KB (runs %s)\n", ok, orange, tk, trange
  printf "quelmar-ctlbuild with an empty table: %d KB\n", bk
  printf "quelmar-ctlbuild above its empty-table baseline: %d KB = %.1f bytes per record\n", ok - bk, (ok - bk) * 1024 / n
}'
[ -z "$anon_ours" ] || echo "anonymous memory at the end: quelmar-ctlbuild $anon_ours KB, cdbmake $anon_theirs KB"
