#!/usr/bin/env bash
# Several tessarind instances on a MariaDB Galera cluster (scripts/galera-cluster.sh), proven under
# faults. Runs, in this order, on one set-up:
#   1. mixed conflicting grants, revokes and sets through the balancer for GALERA_SECONDS (default
#      20), checked against the serial model of the acknowledged calls (bench/galera/galera_load.py);
#   2. the same with database node 2 killed (kill -9) at 30% and started again at 50%;
#   3. the same with instance 2 killed (kill -9) and started again;
#   4. read-your-writes across instances: grant and revoke through instance 1, each checked through
#      instance 2 right after (GALERA_TRIES, default 200);
#   5. checks per second through one instance and through two (the balancer), in the same run.
# Throughput of each second is printed so that the recovery after a fault is visible.
# Usage: bash bench/galera/run.sh   (GALERA_SECONDS, GALERA_THREADS (default 6, at most 8),
#        GALERA_TRIES, GALERA_INSTANCES (default 2), BENCH_BUILD_DIR (default build/bench))
# Needs mariadb-server, galera-4, rsync, haproxy (Debian); the set-up script says what is missing.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${BENCH_BUILD_DIR:-$top/build/bench}
seconds=${GALERA_SECONDS:-20}
threads=${GALERA_THREADS:-6}
tries=${GALERA_TRIES:-200}

echo "== building (RelWithDebInfo) in $build" >&2
[ -f "$build/CMakeCache.txt" ] ||
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARIN_TESTS=OFF >/dev/null
ninja -C "$build" tessarind tessarin resource_file tessarin-dev-identity tessarin_dbtool >/dev/null

work=$(mktemp -d)
chmod 755 "$work"
cleanup() {
  bash "$top/scripts/galera-cluster.sh" stop "$work/cluster" || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "== starting 3 Galera nodes, HAProxy, ${GALERA_INSTANCES:-2} instances" >&2
GALERA_BUILD_DIR=$build bash "$top/scripts/galera-cluster.sh" start "$work/cluster"

load="python3 $top/bench/galera/galera_load.py"
status=0
for fault in "" node instance; do
  echo "== mixed changes, ${seconds} s, $threads threads${fault:+, fault: $fault}"
  GALERA_BUILD_DIR=$build $load mixed --dir "$work/cluster" --seconds "$seconds" --threads "$threads" \
    ${fault:+--fault "$fault"} || status=1
done
echo "== read-your-writes across instances"
$load ryw --dir "$work/cluster" --tries "$tries" --threads 4 || status=1
echo "== checks: one instance vs two"
$load ratio --dir "$work/cluster" --seconds 5 --threads 8 || status=1
[ "$status" -eq 0 ] && echo "galera: passed" || echo "galera: FAILED" >&2
exit "$status"
