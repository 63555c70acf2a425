#!/usr/bin/env bash
# The end-to-end check benchmark: CheckAccessRights over JSON through tessarind (embedded
# Firebird with 100,000 rows in ACLData, the development identity service checking every
# session), requests per second and p99 at 16 connections, next to the floors of a check, each
# measured alone at the same concurrency in the same run:
#   - the bare handler: tessarind --bare (the same HTTP server, parser, keep-alive and worker
#     pool) answering the same request without the library;
#   - the identity floor: the client's session-check request posted raw on a reused connection
#     through the HTTP client library (16 threads);
#   - the database floor: the same lookup through Firebird's own client API (16 threads, one
#     attachment each, the statement prepared once; MeasureDatabaseFloor in ServiceBench.cpp).
# Prints the time per check over HTTP against the sum of the floors' times (goal <= 1.5) and the
# identity client against its raw post (goal >= 0.8 of its throughput). Also: "cls=test" on the
# library's server, the store check in-process, CheckAccessRightsList of 1,000 objects and
# GrantAccessToUser of 10,000 objects over HTTP next to the same work through the ACL store
# in-process and as bare SQL, and the store against Firebird's client API on one thread.
# With the session cache on ([Services] SessionCacheSeconds=30, a second tessarind on a copy of
# the database): the same check, the identity calls per check (from its metrics; goal <= 0.01)
# and its throughput against the bare handler and the database lookup in sequence (goal >= 0.8).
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
echo "== measuring the identity floor and client" >&2
collect < <("$build/bench/service/service_bench" identity --url "$ids_url" --session "$session" --seconds "$seconds")

# The service, and the same server bare.
mkdir -p "$work/app"
cp "$build/Tessarin.Vqr" "$work/app/"
printf '[General]\nServerMode=smPersonal\n[Services]\nIdentityServiceURL=%s\n[DataSource]\nDataSourceType=Firebird\nDatabaseFile=%s\nUser=SYSDBA\n' \
  "$ids_url" "$work/acl.fdb" >"$work/LocalDorrin.ini"
"$build/tessarind" --root "$work/app" --port 0 --port-file "$work/port" >"$work/t.out" 2>"$work/t.log" &
pids+=($!)
"$build/tessarind" --bare --port 0 --port-file "$work/bare-port" >"$work/bare.out" 2>"$work/bare.log" &
pids+=($!)
for _ in $(seq 1 300); do [ -s "$work/port" ] && [ -s "$work/bare-port" ] && break; sleep 0.1; done
port=$(cat "$work/port")
bare_port=$(cat "$work/bare-port")

# wrk_case <name> <lua script> <port>: requests per second and p99 into result[<name>_rps/_p99].
wrk_case() {
  local name=$1 script=$2 target_port=$3
  cat >>"$script" <<'LUA'
done = function(summary, latency, requests)
  local errors = summary.errors.connect + summary.errors.read + summary.errors.write +
                 summary.errors.status + summary.errors.timeout
  io.write(string.format("RESULT %.0f %.3f %d\n", summary.requests / (summary.duration / 1e6),
                         latency:percentile(99) / 1000, errors))
end
LUA
  wrk -t1 -c2 -d1s -s "$script" "http://127.0.0.1:$target_port/tessarin" >/dev/null
  read -r rps p99 errors < <(wrk -t2 -c"$connections" -d"$duration" -s "$script" "http://127.0.0.1:$target_port/tessarin" |
    awk '/^RESULT/ {print $2, $3, $4}')
  result[${name}_rps]=$rps; result[${name}_p99]=$p99; result[${name}_errors]=$errors
}
# The check request; with a reply check (the grant) for the service only.
check_request() {
  cat <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
request = function()
  local body = string.format('{"SessionID":"$session","ObjectGUID":"bench-obj-%06d","TrusteeGUID":"$trustee","AccessRights":1}',
                             math.random(0, $rows - 1))
  return wrk.format(nil, "/tessarin?cls=json&jsonmethod=CheckAccessRights", nil, body)
end
LUA
}
echo "== measuring through tessarind" >&2
check_request >"$work/bare.lua"
wrk_case bare "$work/bare.lua" "$bare_port"
printf 'wrk.path = "/tessarin?cls=test"\n' >"$work/test.lua"
wrk_case test "$work/test.lua" "$port"
check_request >"$work/check.lua"
cat >>"$work/check.lua" <<'LUA'
response = function(status, headers, body)
  if not string.find(body, '"CheckResult":1', 1, true) then wrk.thread:stop() end
end
LUA
wrk_case check "$work/check.lua" "$port"
collect < <("$build/bench/service/service_bench" http --port "$port" --session "$session" --rows "$rows")

# The same check with the session cache on ([Services] SessionCacheSeconds=30): its own tessarind on
# a copy of the database (the embedded file belongs to one process). The identity calls per check
# come from that tessarind's own metrics.
mkdir -p "$work/cached/app"
cp "$build/Tessarin.Vqr" "$work/cached/app/"
cp "$work/acl.fdb" "$work/cached/acl.fdb"
printf '[General]\nServerMode=smPersonal\n[Services]\nIdentityServiceURL=%s\nSessionCacheSeconds=30\n[DataSource]\nDataSourceType=Firebird\nDatabaseFile=%s\nUser=SYSDBA\n' \
  "$ids_url" "$work/cached/acl.fdb" >"$work/cached/LocalDorrin.ini"
"$build/tessarind" --root "$work/cached/app" --port 0 --port-file "$work/cached-port" >"$work/c.out" 2>"$work/c.log" &
pids+=($!)
for _ in $(seq 1 300); do [ -s "$work/cached-port" ] && break; sleep 0.1; done
cached_port=$(cat "$work/cached-port")
# metric_sum <port> <metric name> [label filter]: the sum of a metric's samples on that tessarind.
metric_sum() {
  curl -s "http://127.0.0.1:$1/tessarin?cls=metrics" | awk -v name="$2" -v filter="${3:-}" \
    '$1 ~ "^" name "[{ ]" || $1 == name { if (filter == "" || index($1, filter)) s += $NF } END { printf "%d\n", s }'
}
check_request >"$work/cached.lua"
cat >>"$work/cached.lua" <<'LUA'
response = function(status, headers, body)
  if not string.find(body, '"CheckResult":1', 1, true) then wrk.thread:stop() end
end
LUA
wrk_case cached "$work/cached.lua" "$cached_port"
result[cached_identity_calls]=$(metric_sum "$cached_port" tessarin_identity_calls_total)
result[cached_checks]=$(metric_sum "$cached_port" tessarin_requests_total 'operation="CheckAccessRights"')

r() { echo "${result[$1]:-?}"; }
echo
echo "load: $(uptime)"
echo "CheckAccessRights end to end: tessarind, embedded Firebird ($rows rows), $connections connections/threads, $duration, $(nproc) cores"
printf '%-58s %12s %10s\n' "case" "req/s" "p99 ms"
printf '%-58s %12s %10s\n' "CheckAccessRights over JSON (errors: $(r check_errors))" "$(r check_rps)" "$(r check_p99)"
printf '%-58s %12s %10s\n' "  the same, session cache on (SessionCacheSeconds=30)" "$(r cached_rps)" "$(r cached_p99)"
printf '%-58s %12s %10s\n' "floor: bare handler (tessarind --bare, same request)" "$(r bare_rps)" "$(r bare_p99)"
printf '%-58s %12s %10s\n' "floor: identity request, raw post, reused connection" "$(r identity_raw_rps)" "$(r identity_raw_p99)"
printf '%-58s %12s %10s\n' "floor: database lookup through Firebird's client API" "$(r db_floor_rps)" "$(r db_floor_p99)"
printf '%-58s %12s %10s\n' "identity session check through the client" "$(r identity_rps)" "$(r identity_p99)"
printf '%-58s %12s %10s\n' "cls=test on the library's server" "$(r test_rps)" "$(r test_p99)"
printf '%-58s %12s %10s\n' "bare point query through our record set" "$(r point_query_rps)" "$(r point_query_p99)"
printf '%-58s %12s %10s\n' "in-process: pooled connection + store check" "$(r store_check_rps)" "$(r store_check_p99)"
echo
printf '%-58s %12s\n' "one thread, per check (us)" ""
printf '%-58s %12s\n' "  prepared point query" "$(r single_point_query_us)"
printf '%-58s %12s\n' "  store check on an open connection" "$(r single_store_check_us)"
printf '%-58s %12s\n' "  pooled connection + store check" "$(r single_connection_store_check_us)"
echo
printf '%-58s %12s %12s %12s\n' "bulk operation (median ms)" "HTTP" "ACL store" "bare SQL"
printf '%-58s %12s %12s %12s\n' "CheckAccessRightsList, 1,000 objects" "$(r list_check_http_ms)" "$(r list_check_store_ms)" "$(r list_check_sql_ms)"
printf '%-58s %12s %12s %12s\n' "GrantAccessToUser, 10,000 objects" "$(r grant_http_ms)" "$(r grant_store_ms)" "$(r grant_sql_ms)"
echo
# Time per request at the same concurrency is connections / throughput.
awk -v c="$connections" -v check="$(r check_rps)" -v bare="$(r bare_rps)" -v raw="$(r identity_raw_rps)" \
    -v db="$(r db_floor_rps)" -v client="$(r identity_rps)" -v test="$(r test_rps)" -v store="$(r store_check_rps)" 'BEGIN {
  if (check <= 0 || bare <= 0 || raw <= 0 || db <= 0 || client <= 0) { print "a measurement failed: no ratios"; exit }
  t = c / check * 1000; b = c / bare * 1000; i = c / raw * 1000; d = c / db * 1000
  printf "time per check %.3f ms; floors alone: bare handler %.3f + identity raw post %.3f + database lookup %.3f = %.3f ms\n", t, b, i, d, b + i + d
  printf "check / sum of floors: %.2f (goal <= 1.5)\n", t / (b + i + d)
  printf "identity client / raw post, throughput: %.2f (goal >= 0.8)\n", client / raw
  if (test > 0) printf "library pipeline beyond the bare handler (cls=test): %.3f ms\n", c / test * 1000 - b
  if (store > 0) printf "store check beyond the database floor (connection, prepare): %.3f ms\n", c / store * 1000 - d }'
awk -v c="$connections" -v cached="$(r cached_rps)" -v bare="$(r bare_rps)" -v db="$(r db_floor_rps)" \
    -v calls="$(r cached_identity_calls)" -v checks="$(r cached_checks)" 'BEGIN {
  if (cached <= 0 || bare <= 0 || db <= 0 || checks <= 0) { print "session cache: a measurement failed: no ratios"; exit }
  printf "session cache on: identity calls per check %.4f (%d calls, %d checks; goal <= 0.01)\n", calls / checks, calls, checks
  # The floors in sequence: a request costs the time of the bare handler plus that of the lookup.
  printf "session cache on: check throughput / (bare handler + database lookup) in sequence: %.2f (goal >= 0.8)\n", \
         cached * (1 / bare + 1 / db) }'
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
