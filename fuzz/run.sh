#!/bin/sh
# Runs every fuzz target for a bounded time and fails on the first finding.
#   sh fuzz/run.sh <fuzz build dir> [seconds per target]
# The seeds in fuzz/corpus/<target> are only read; what a run learns goes to
# <build>/fuzz-corpus/<target>, findings to <build>/fuzz-artifacts/, and the
# executions per target to <build>/fuzz-stats.txt.
set -eu
build=$1
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
stats="$build/fuzz-stats.txt"
: > "$stats"
failed=""
for target in envelope attach_list declared archive_listing zip_dir zip_document tar_dir iso_dir gzip_name ms_compress encoded partitions exfat_dir pkcs7 container ole2 rtf_objects pdf_probe tar_stream expand_record control_line cdb_roundtrip mbox; do
  exe="$build/fuzz/fuzz_$target"
  corpus="$build/fuzz-corpus/$target"
  artifacts="$build/fuzz-artifacts"
  log="$build/fuzz-$target.log"
  mkdir -p "$corpus" "$artifacts"
  echo "fuzz: $target for ${seconds}s"
  if "$exe" -max_total_time="$seconds" -print_final_stats=1 -max_len=8192 -timeout=10 \
       -artifact_prefix="$artifacts/$target-" "$corpus" "$here/corpus/$target" > "$log" 2>&1; then
    result=ok
  else
    result=FAILED
    failed="$failed $target"
    tail -n 40 "$log" >&2
  fi
  units=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  echo "$target ${units:-?} executions $result" | tee -a "$stats"
done
if [ -n "$failed" ]; then
  echo "fuzz: findings in:$failed (inputs in $build/fuzz-artifacts)" >&2
  exit 1
fi
