#!/usr/bin/env bash
# The cost of hostile request bodies: each shape of a hostile caller posted to a fresh tessarind
# (embedded Firebird, the development identity service), its peak resident memory above the start
# as a ratio to the body (goal <= 8); 16 such posts at once and the resident memory after them
# against the start (goal: within 10%); the CPU time of a JSON object of 15k-120k members against
# the 15k one (goal: the time ratio follows the size ratio). See measure.py.
# Usage: bash bench/hardening/run.sh   (BENCH_BUILD_DIR=build/bench may be set)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${BENCH_BUILD_DIR:-$top/build/bench}

echo "== building (RelWithDebInfo) in $build" >&2
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARIN_TESTS=OFF >/dev/null
ninja -C "$build" tessarind tessarin resource_file tessarin-dev-identity >/dev/null

work=$(mktemp -d)
ids_pid=
cleanup() {
  [ -n "$ids_pid" ] && { kill -TERM "$ids_pid" 2>/dev/null || true; wait "$ids_pid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT

"$build/tools/dev_identity_service/tessarin-dev-identity" --listen 127.0.0.1:0 \
  --data "$top/tools/dev_identity_service/example-identities.json" >"$work/ids.out" 2>"$work/ids.log" &
ids_pid=$!
for _ in $(seq 1 100); do grep -q "listening on" "$work/ids.out" 2>/dev/null && break; sleep 0.1; done
ids_url="http://$(sed -n 's/^listening on //p' "$work/ids.out")/?cls=soap"

python3 "$top/bench/hardening/measure.py" --build "$build" --work "$work" --identity "$ids_url"
