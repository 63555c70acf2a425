#!/usr/bin/env bash
# Checks the naming rule of docs/naming.md on the project's own sources: clang-tidy's
# readability-identifier-naming check with the options of .clang-tidy (tests/.clang-tidy adds the
# tests' allowances), over every translation unit of src/, hosts/, tools/, bench/, fuzz/ and tests/
# listed in the build's compile_commands.json, and the project headers they include.
# Prints each naming warning once and exits non-zero when there is one (or clang-tidy fails).
# Usage: scripts/check-names.sh <build-dir>   (a configured and built tree: generated headers)
# JOBS=<n> sets the parallelism (default: the number of processors).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
build=$(cd "${1:?usage: scripts/check-names.sh <build-dir>}" && pwd)
db=$build/compile_commands.json
[ -f "$db" ] || { echo "check-names: $db is missing; configure the build first" >&2; exit 2; }
folders='src|hosts|tools|bench|fuzz|tests'
jobs=${JOBS:-$(nproc)}
tidy=$(command -v clang-tidy-14 || command -v clang-tidy)

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# The project's translation units (CMake writes one '"file": "<path>"' line per entry).
sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$db" | grep -E "^$top/($folders)/" | sort -u > "$out/units"
[ -s "$out/units" ] || { echo "check-names: no project sources in $db" >&2; exit 2; }

# One clang-tidy per unit, in parallel; each writes its own report (and a failure mark).
export tidy build out top folders
xargs -a "$out/units" -P "$jobs" -I{} sh -c '
  report="$out/$(printf %s "$1" | cksum | cut -d" " -f1)"
  "$tidy" -p "$build" --quiet --header-filter="^$top/($folders)/" "$1" > "$report.txt" 2> "$report.err" \
    || { echo "$1" >> "$report.failed"; cat "$report.err" >> "$report.txt"; }
' sh {}

# Every warning once (a header's warnings come from each unit that includes it). Warnings with no
# source position come from the compiler's invented names (C++20 requirements) and are skipped.
cat "$out"/*.txt | grep -E "^$top/[^:]+:[0-9]+:[0-9]+: (warning|error):" | sed "s|^$top/||" | sort -u -t: -k1,1 -k2,2n -k3,3n > "$out/warnings" || true
count=$(wc -l < "$out/warnings")
failed=$(find "$out" -name "*.failed" | wc -l)
if [ "$count" -gt 0 ] || [ "$failed" -gt 0 ]; then
  cat "$out/warnings"
  [ "$failed" -eq 0 ] || { echo "clang-tidy failed on:"; cat "$out"/*.failed; }
  echo "check-names: $count naming warning(s) in $(wc -l < "$out/units") units; the rule is docs/naming.md" >&2
  exit 1
fi
echo "check-names: $(wc -l < "$out/units") units, no naming warning"
