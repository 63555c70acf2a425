#!/usr/bin/env bash
# Runs every libFuzzer target in a build folder briefly, from its seed corpus, as a smoke test.
set -euo pipefail
dir=${1:?usage: run-fuzz-smoke.sh build-dir}
shopt -s nullglob
for target in "$dir"/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus=$(mktemp -d)
  seeds="$(dirname "$0")/../fuzz/corpus/${name#fuzz_}"
  [ -d "$seeds" ] && cp -r "$seeds"/. "$corpus"/
  echo "fuzzing $name for 10 s"
  "$target" -max_total_time=10 -rss_limit_mb=1024 "$corpus" >"$corpus.log" 2>&1 || { tail -40 "$corpus.log"; exit 1; }
  rm -rf "$corpus" "$corpus.log"
done
