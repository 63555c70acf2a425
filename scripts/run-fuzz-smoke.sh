#!/usr/bin/env bash
# Runs every libFuzzer target in a build folder briefly, from its seed corpus, as a smoke test.
set -euo pipefail
dir=${1:?usage: run-fuzz-smoke.sh build-dir}
. "$(dirname "$0")/fuzz-seeds.sh"
shopt -s nullglob
for target in "$dir"/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus=$(mktemp -d)
  fuzz_seed_corpus "$name" "$corpus"
  echo "fuzzing $name for 10 s"
  "$target" -max_total_time=10 -rss_limit_mb=2048 -max_len="$(fuzz_max_len "$corpus")" $FUZZ_SCHEDULE "$corpus" \
    >"$corpus.log" 2>&1 || { tail -40 "$corpus.log"; exit 1; }
  rm -rf "$corpus" "$corpus.log"
done
