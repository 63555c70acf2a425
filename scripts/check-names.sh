#!/usr/bin/env bash
# Checks the naming rule of docs/naming.md on the project's own sources: clang-tidy's
# readability-identifier-naming check with the options of .clang-tidy (tests/ and fuzz/ add the
# test code's allowances), over every translation unit of src/, hosts/, tools/, bench/, fuzz/ and tests/
# listed in the build's compile_commands.json, and the project headers they include.
# Prints each naming warning once and exits non-zero when there is one (or clang-tidy fails).
#
# Usage: scripts/check-names.sh <build-dir> [<folder>...]
#   <build-dir>  a configured and built tree (generated headers exist, ninja knows the includes)
#   <folder>...  only the units under these top-level folders (default: all of the above)
# JOBS=<n> sets the parallelism (default: the number of processors).
#
# A unit that passed is remembered under a digest of the rule files, the clang-tidy version, the
# unit's compile command and the text of the unit and of every project file it includes (ninja's
# dependency log); it is checked again when any of them changes. The record is kept outside the
# build tree (TESSARIN_CACHE, default ~/.cache/tessarin) with paths relative to the checkout, so a
# clean clone anywhere on the same machine reuses it.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
build=$(cd "${1:?usage: scripts/check-names.sh <build-dir> [<folder>...]}" && pwd)
shift
db=$build/compile_commands.json
[ -f "$db" ] || { echo "check-names: $db is missing; configure the build first" >&2; exit 2; }
all='src|hosts|tools|bench|fuzz|tests'
folders=$all
[ $# -eq 0 ] || folders=$(IFS='|'; echo "$*")
jobs=${JOBS:-$(nproc)}
tidy=$(command -v clang-tidy-14 || command -v clang-tidy)
cache=${TESSARIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tessarin}
mkdir -p "$cache"
passed=$cache/check-names.$(basename "$build").passed

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# The project's translation units (CMake writes one '"file": "<path>"' line per entry).
sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$db" | grep -E "^$top/($folders)/" | sort -u > "$out/units" || true
[ -s "$out/units" ] || { echo "check-names: no units of ($folders) in $db" >&2; exit 2; }

# Digest of each unit ("<digest> <unit>"), for the units ninja has a valid dependency list of.
rules=$( { find .clang-tidy src hosts tools bench fuzz tests -name .clang-tidy -exec cat {} +; "$tidy" --version; } \
  | sha1sum | cut -c1-40)
ninja -C "$build" -t deps 2>/dev/null | awk -v build="$build" -v top="$top/" '
  /^[^ ].*: #deps/ { valid = ($0 ~ /\(VALID\)$/); first = 1; next }
  /^    / { if (!valid) next; p = substr($0, 5); if (p !~ /^\//) p = build "/" p;
            while (sub(/\/[^\/]*[^\/.][^\/]*\/\.\.\//, "/", p)) {}
            if (first) { unit = p; first = 0 } if (index(p, top) == 1) print unit "\t" p }' \
  > "$out/deps" || true
python3 "$top/scripts/check-names-digest.py" "$top" "$build" "$db" "$rules" "$out/units" "$out/deps" > "$out/digests"
touch "$passed"
awk -v top="$top/" 'FILENAME == ARGV[1] { old[$0] = 1; next } FILENAME == ARGV[2] { if ($0 in old) skip[top substr($0, 42)] = 1; next }
     !($0 in skip)' "$passed" "$out/digests" "$out/units" > "$out/todo"
echo "check-names: $(wc -l < "$out/todo") of $(wc -l < "$out/units") units to check (the others are unchanged since they passed)"

# One clang-tidy per unit, in parallel; each writes its own report (and a failure mark).
export tidy build out top all
xargs -a "$out/todo" -r -P "$jobs" -I{} sh -c '
  report="$out/$(printf %s "$1" | cksum | cut -d" " -f1)"
  "$tidy" -p "$build" --quiet --header-filter="^$top/($all)/" "$1" > "$report.txt" 2> "$report.err" \
    || { echo "$1" > "$report.failed"; cat "$report.err" >> "$report.txt"; }
  grep -q "^$top/[^:]*:[0-9]*:[0-9]*: \(warning\|error\):" "$report.txt" || [ -e "$report.failed" ] || echo "$1" > "$report.clean"
' sh {}

# Remember the units that passed now or before, under their digests; the records of units this run
# did not look at (other folders, another checkout's files) are kept as they were.
cat "$out"/*.clean 2>/dev/null | sed "s|^$top/||" > "$out/clean" || true
sed "s|^$top/||" "$out/units" > "$out/looked-at"
awk 'FILENAME == ARGV[1] { clean[$0] = 1; next } FILENAME == ARGV[2] { current[$0] = 1; next }
     FILENAME == ARGV[3] { old[$0] = 1; if (!(substr($0, 42) in current)) print; next }
     ($0 in old) || (substr($0, 42) in clean)' "$out/clean" "$out/looked-at" "$passed" "$out/digests" \
  | sort -u > "$passed.new.$$"
mv "$passed.new.$$" "$passed"

# Every warning once (a header's warnings come from each unit that includes it). Warnings with no
# source position come from the compiler's invented names (C++20 requirements) and are skipped.
cat "$out"/*.txt 2>/dev/null | grep -E "^$top/[^:]+:[0-9]+:[0-9]+: (warning|error):" | sed "s|^$top/||" \
  | sort -t: -k1,1 -k2,2n -k3,3n -k4 | uniq > "$out/warnings" || true
count=$(wc -l < "$out/warnings")
failed=$(find "$out" -name "*.failed" | wc -l)
if [ "$count" -gt 0 ] || [ "$failed" -gt 0 ]; then
  cat "$out/warnings"
  [ "$failed" -eq 0 ] || { echo "clang-tidy failed on:"; cat "$out"/*.failed; }
  echo "check-names: $count naming warning(s); the rule is docs/naming.md" >&2
  exit 1
fi
echo "check-names: no naming warning in $(wc -l < "$out/units") units"
