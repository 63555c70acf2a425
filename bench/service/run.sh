#!/usr/bin/env bash
# The end-to-end check benchmark: CheckAccessRights over JSON through tessarind (embedded
# Firebird with 100,000 rows in ACLData, the development identity service checking every
# session), requests per second and p99 at 16 connections, next to floors measured in the same
# run: "cls=test" on the same server, one identity session check through the identity client,
# and the bare point query on the same database (16 threads each). Then CheckAccessRightsList of
# 1,000 objects and GrantAccessToUser of 10,000 objects over HTTP next to the same work through the
# ACL store in-process and as bare SQL (one prepared statement per object), and the store's check
# and grant next to the same work through Firebird's own client API (bench/floors). Names the
# largest cost on the check path.
# Usage: bash bench/service/run.sh   (BENCH_DURATION=10s, BENCH_BUILD_DIR=build/bench may be set)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${BENCH_BUILD_DIR:-$top/build/bench}
duration=${BENCH_DURATION:-10s}
seconds=${duration%s}
connections=16
rows=100000
session="{5E55104A-0000-4000-8000-0000000000A1}"   # Ann of the example directory
trustee="{0F9E8D7C-6B5A-4938-8271-605F4E3D2C01}"

command -v wrk >/dev/null || { echo "bench: wrk is missing (apt-get install wrk)" >&2; exit 1; }

echo "== building (RelWithDebInfo) in $build" >&2
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARIN_TESTS=OFF >/dev/null
ninja -C "$build" tessarind tessarin resource_file tessarin-dev-identity service_bench >/dev/null

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
declare -A result
collect() { while read -r tag name value _; do [ "$tag" = RESULT ] && result[$name]=$value; done; }

# The identity service.
"$build/tools/dev_identity_service/tessarin-dev-identity" --listen 127.0.0.1:0 \
  --data "$top/tools/dev_identity_service/example-identities.json" >"$work/ids.out" 2>"$work/ids.log" &
pids+=($!)
for _ in $(seq 1 100); do grep -q "listening on" "$work/ids.out" 2>/dev/null && break; sleep 0.1; done
ids_url="http://$(sed -n 's/^listening on //p' "$work/ids.out")/?cls=soap"

# The database and its floors (before tessarind opens the embedded file for itself).
echo "== filling $rows rows and measuring the database floors" >&2
collect < <("$build/bench/service/service_bench" prepare --database "$work/acl.fdb" --rows "$rows" --seconds "$seconds")
echo "== measuring the identity floor" >&2
collect < <("$build/bench/service/service_bench" identity --url "$ids_url" --session "$session" --seconds "$seconds")

# The service.
mkdir -p "$work/app"
cp "$build/Tessarin.Vqr" "$work/app/"
printf '[General]\nServerMode=smPersonal\n[Services]\nIdentityServiceURL=%s\n[DataSource]\nDataSourceType=Firebird\nDatabaseFile=%s\nUser=SYSDBA\n' \
  "$ids_url" "$work/acl.fdb" >"$work/LocalDorrin.ini"
"$build/tessarind" --root "$work/app" --port 0 --port-file "$work/port" >"$work/t.out" 2>"$work/t.log" &
pids+=($!)
for _ in $(seq 1 300); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")

# wrk_case <name> <lua script>: requests per second and p99 into result[<name>_rps/_p99].
wrk_case() {
  local name=$1 script=$2
  cat >>"$script" <<'LUA'
done = function(summary, latency, requests)
  local errors = summary.errors.connect + summary.errors.read + summary.errors.write +
                 summary.errors.status + summary.errors.timeout
  io.write(string.format("RESULT %.0f %.3f %d\n", summary.requests / (summary.duration / 1e6),
                         latency:percentile(99) / 1000, errors))
end
LUA
  wrk -t1 -c2 -d1s -s "$script" "http://127.0.0.1:$port/tessarin" >/dev/null
  read -r rps p99 errors < <(wrk -t2 -c"$connections" -d"$duration" -s "$script" "http://127.0.0.1:$port/tessarin" |
    awk '/^RESULT/ {print $2, $3, $4}')
  result[${name}_rps]=$rps; result[${name}_p99]=$p99; result[${name}_errors]=$errors
}
echo "== measuring through tessarind" >&2
printf 'wrk.path = "/tessarin?cls=test"\n' >"$work/test.lua"
wrk_case test "$work/test.lua"
cat >"$work/check.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
request = function()
  local body = string.format('{"SessionID":"$session","ObjectGUID":"bench-obj-%06d","TrusteeGUID":"$trustee","AccessRights":1}',
                             math.random(0, $rows - 1))
  return wrk.format(nil, "/tessarin?cls=json&jsonmethod=CheckAccessRights", nil, body)
end
response = function(status, headers, body)
  if not string.find(body, '"CheckResult":1', 1, true) then wrk.thread:stop() end
end
LUA
wrk_case check "$work/check.lua"
collect < <("$build/bench/service/service_bench" http --port "$port" --session "$session" --rows "$rows")

r() { echo "${result[$1]:-?}"; }
echo
echo "load: $(uptime)"
echo "CheckAccessRights end to end: tessarind, embedded Firebird ($rows rows), $connections connections/threads, $duration, $(nproc) cores"
printf '%-44s %12s %10s\n' "case" "req/s" "p99 ms"
printf '%-44s %12s %10s\n' "CheckAccessRights over JSON (errors: $(r check_errors))" "$(r check_rps)" "$(r check_p99)"
printf '%-44s %12s %10s\n' "floor: cls=test on the same server" "$(r test_rps)" "$(r test_p99)"
printf '%-44s %12s %10s\n' "floor: identity session check (client)" "$(r identity_rps)" "$(r identity_p99)"
printf '%-44s %12s %10s\n' "floor: bare point query (same database)" "$(r point_query_rps)" "$(r point_query_p99)"
printf '%-44s %12s %10s\n' "floor: lookup through Firebird's client API" "$(r raw_lookup_rps)" "$(r raw_lookup_p99)"
printf '%-44s %12s %10s\n' "in-process: pooled connection + store check" "$(r store_check_rps)" "$(r store_check_p99)"
echo
printf '%-44s %12s\n' "one thread, per check (us)" ""
printf '%-44s %12s\n' "  prepared point query" "$(r single_point_query_us)"
printf '%-44s %12s\n' "  store check on an open connection" "$(r single_store_check_us)"
printf '%-44s %12s\n' "  pooled connection + store check" "$(r single_connection_store_check_us)"
echo
printf '%-44s %12s %12s %12s\n' "bulk operation (median ms)" "HTTP" "ACL store" "bare SQL"
printf '%-44s %12s %12s %12s\n' "CheckAccessRightsList, 1,000 objects" "$(r list_check_http_ms)" "$(r list_check_store_ms)" "$(r list_check_sql_ms)"
printf '%-44s %12s %12s %12s\n' "GrantAccessToUser, 10,000 objects" "$(r grant_http_ms)" "$(r grant_store_ms)" "$(r grant_sql_ms)"
echo
# The store next to the database's own floors: Firebird's client API on the same database, one
# attachment, the statement prepared once (service_bench prepare, bench/floors).
echo "ACL store vs Firebird's client API (same database, one thread; medians of interleaved rounds)"
awk -v store="$(r single_store_check_us)" -v tx="$(r raw_lookup_tx_us)" -v one="$(r raw_lookup_one_tx_us)" \
    -v grant="$(r grant_store_ms)" -v http="$(r grant_http_ms)" -v per="$(r raw_upsert_ms)" \
    -v batched="$(r raw_upsert_batched_ms)" 'BEGIN {
  if (store <= 0 || tx <= 0 || one <= 0 || grant <= 0 || per <= 0 || batched <= 0) { print "a measurement failed: no ratios"; exit }
  raw = per < batched ? per : batched
  printf "  %-58s %10.1f us\n", "store check on an open connection", store
  printf "  %-58s %10.1f us   ratio %5.2f (goal <= 1.5)\n", "raw lookup, a transaction per lookup (read only)", tx, store / tx
  printf "  %-58s %10.1f us   ratio %5.2f\n", "raw lookup, all in one transaction", one, store / one
  printf "  %-58s %10.1f ms\n", "GrantAccessTo of 10,000 objects through the store", grant
  printf "  %-58s %10.1f ms\n", "raw upserts in one transaction, one statement per object", per
  printf "  %-58s %10.1f ms\n", "raw upserts in one transaction, blocks of 75", batched
  printf "  %-58s %10s      ratio %5.2f (goal <= 1.5)\n", "store grant / the faster raw upserts", "", grant / raw
  if (http > 0) printf "  %-58s %10s      ratio %5.2f\n", "GrantAccessToUser over HTTP / the faster raw upserts", "", http / raw }'
echo
# Each stage's time per request at the same concurrency (connections / throughput), and the
# largest of them: the cost that bounds the check.
awk -v c="$connections" -v check="$(r check_rps)" -v test="$(r test_rps)" -v ids="$(r identity_rps)" \
    -v pq="$(r point_query_rps)" -v store="$(r store_check_rps)" 'BEGIN {
  if (check <= 0 || test <= 0 || ids <= 0 || pq <= 0 || store <= 0) { print "a measurement failed: no breakdown"; exit }
  t["HTTP pipeline (cls=test)"] = c / test * 1000; t["identity session check"] = c / ids * 1000;
  t["database point query"] = c / pq * 1000; total = c / check * 1000
  t["store check beyond the point query (connection, prepare)"] = c / store * 1000 - c / pq * 1000
  printf "mean time per check %.3f ms; stages measured alone:", total
  for (k in t) { printf " %s %.3f ms;", k, t[k]; if (t[k] > best) { best = t[k]; name = k } }
  printf "\nlargest cost on the check path: %s (%.0f%% of a check)\n", name, 100 * best / total }'
