#!/usr/bin/env bash
# A long fuzzing run: every libFuzzer target in a build folder, one after the other, for
# FUZZ_RUNS executions each (default 10,000,000). Each target keeps its corpus in
# <build-dir>/fuzz-corpus/<target>/ (seeded on the first run, growing with every run) and writes
# what it finds to <build-dir>/fuzz-findings/. Prints each target's executions, time and outcome;
# exits non-zero when any target found something. FUZZ_SECONDS, when set, also ends each target
# after that many seconds (a run sized by time on a shared machine).
#   bash scripts/fuzz-long.sh build/fuzz            (FUZZ_RUNS=100000 for a short check)
set -uo pipefail
dir=${1:?usage: fuzz-long.sh build-dir}
runs=${FUZZ_RUNS:-10000000}
time_limit=${FUZZ_SECONDS:+-max_total_time=$FUZZ_SECONDS}
. "$(dirname "$0")/fuzz-seeds.sh"
shopt -s nullglob
findings="$dir/fuzz-findings"
mkdir -p "$findings"
found=0
for target in "$dir"/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus="$dir/fuzz-corpus/$name"
  [ -d "$corpus" ] || fuzz_seed_corpus "$name" "$corpus"
  log="$findings/$name.log"
  echo "== $name: $runs runs (corpus $corpus)"
  start=$(date +%s)
  "$target" -runs="$runs" $time_limit -rss_limit_mb=2048 -timeout=60 -max_len="$(fuzz_max_len "$corpus")" $FUZZ_SCHEDULE \
    -artifact_prefix="$findings/$name-" -print_final_stats=1 "$corpus" >"$log" 2>&1
  status=$?
  seconds=$(( $(date +%s) - start ))
  executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  coverage=$(grep -aoE "cov: [0-9]+ ft: [0-9]+" "$log" | tail -1)
  echo "   ${rate:-?} executions/s, ${coverage:-coverage unknown}, corpus $(find "$corpus" -type f | wc -l) inputs"
  if [ "$status" -eq 0 ]; then
    echo "   ${executed:-?} executions in $seconds s, nothing found"
  else
    found=1
    echo "   ${executed:-?} executions in $seconds s, FOUND something (exit $status), log $log:"
    grep -E "^(==[0-9]+==ERROR|SUMMARY|artifact_prefix|Test unit written)" "$log" | head -10 | sed 's/^/   /'
  fi
done
exit "$found"
