#!/usr/bin/env bash
# The ACL store benchmark: per database (embedded Firebird, Firebird server, MariaDB) the store's
# operations through the ACL manager next to the same work through the database's own client API
# (the floors) or as bare SQL, with ratios (see StoreBench.cpp), and the machine's load before
# and after. Uses running test databases when $TESSARIN_TEST_DATABASES names their settings;
# otherwise starts them with scripts/test-databases.sh and stops them afterwards. Takes a few
# minutes (it fills 1,000,000 rows per database).
# Usage: bash bench/store/run.sh [--backend EmbeddedFirebird|FirebirdServer|MariaDB ...] [--quick]
#        (BENCH_BUILD_DIR=build/bench and BENCH_SECONDS=2 may be set)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${BENCH_BUILD_DIR:-$top/build/bench}
seconds=${BENCH_SECONDS:-2}

echo "== building acl_store_bench (RelWithDebInfo) in $build" >&2
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARIN_TESTS=OFF >/dev/null
ninja -C "$build" acl_store_bench >/dev/null

if [ -z "${TESSARIN_TEST_DATABASES:-}" ]; then
  state="$build/bench-databases"
  bash "$top/scripts/test-databases.sh" start "$state"
  trap 'bash "$top/scripts/test-databases.sh" stop "$state"' EXIT
  export TESSARIN_TEST_DATABASES="$state/env"
fi
echo "load: $(uptime)"
"$build/bench/store/acl_store_bench" --seconds "$seconds" "$@"
echo "load: $(uptime)"
