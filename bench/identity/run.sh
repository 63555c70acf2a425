#!/usr/bin/env bash
# Identity session checks per second through the identity client next to raw HTTP posts of the
# same request bytes to the same development identity service, at the same concurrency (see
# IdentitySessionBench.cpp).
# Usage: bash bench/identity/run.sh   (BENCH_BUILD_DIR=build/bench, BENCH_SECONDS=3, BENCH_THREADS=16 and
#        BENCH_ROUNDS=3 may be set)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${BENCH_BUILD_DIR:-$top/build/bench}
seconds=${BENCH_SECONDS:-3}
threads=${BENCH_THREADS:-16}
rounds=${BENCH_ROUNDS:-3}

echo "== building identity_session_bench (RelWithDebInfo) in $build" >&2
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARIN_TESTS=OFF >/dev/null
ninja -C "$build" identity_session_bench tessarin-dev-identity >/dev/null

"$build/bench/identity/identity_session_bench" \
  --program "$build/tools/dev_identity_service/tessarin-dev-identity" \
  --data "$top/tools/dev_identity_service/example-identities.json" --seconds "$seconds" \
  --threads "$threads" --rounds "$rounds"
echo "load: $(uptime)"
