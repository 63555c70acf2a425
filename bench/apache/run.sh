#!/usr/bin/env bash
# The Apache host next to tessarind: the same JSON CheckAccessRights (a granted check: the
# development identity service checks the session, embedded Firebird answers the point query)
# through Apache httpd 2.4 with mod_tessarin and through tessarind, in one run, with "cls=test" on
# each as its floor. Each host has its own service folder and database file with the same rows
# (an embedded database serves one process), both run at once and are measured one after the
# other with wrk (16 connections, 2 threads, BENCH_DURATION, default 10 s, after a 1 s warm-up).
# Prints requests per second, p99 and errors per case, and the ratios Apache/tessarind.
# Usage: bash bench/apache/run.sh   (BENCH_DURATION=10s and BENCH_BUILD_DIR=build/bench may be set)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${BENCH_BUILD_DIR:-$top/build/bench}
duration=${BENCH_DURATION:-10s}
connections=16
session="{5E55104A-0000-4000-8000-0000000000A1}"   # Ann of the example directory
public="044927FF-D489-11E1-A429-385E32E0CE67"
object="bench-apache-object"
user=www-data

command -v wrk >/dev/null || { echo "bench: wrk is missing (apt-get install wrk)" >&2; exit 1; }
command -v apxs >/dev/null || { echo "bench: apxs is missing (apt-get install apache2 apache2-dev)" >&2; exit 1; }

echo "== building (RelWithDebInfo) in $build" >&2
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARIN_TESTS=OFF >/dev/null
ninja -C "$build" tessarind tessarin resource_file mod_tessarin resource_file_apache tessarin-dev-identity \
  tessarin_dbtool >/dev/null

work=$(mktemp -d)
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# A free port below the ephemeral range (as scripts/test-databases.sh picks one).
free_port() {
  local low p
  low=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
  [ "$low" -gt 12000 ] || low=32768
  for _ in $(seq 1 200); do
    p=$((10000 + RANDOM % (low - 10000)))
    ss -Hltn "sport = :$p" | grep -q . || { echo "$p"; return; }
  done
  echo "bench: no free port" >&2; exit 1
}

wait_serving() {  # wait_serving <port> <name> <log>
  for _ in $(seq 1 600); do
    curl -s -o /dev/null "http://127.0.0.1:$1/tessarin?cls=test" && return
    sleep 0.1
  done
  echo "bench: $2 did not serve:" >&2; cat "$3" >&2; exit 1
}

# The identity service.
"$build/tools/dev_identity_service/tessarin-dev-identity" --listen 127.0.0.1:0 \
  --data "$top/tools/dev_identity_service/example-identities.json" >"$work/ids.out" 2>"$work/ids.log" &
pids+=($!)
for _ in $(seq 1 100); do grep -q "listening on" "$work/ids.out" 2>/dev/null && break; sleep 0.1; done
ids_url="http://$(sed -n 's/^listening on //p' "$work/ids.out")/?cls=soap"

# service_folder <name> <resource file>: root, configuration and database of one host.
service_folder() {
  mkdir -p "$work/$1/app" "$work/$1/data"
  cp "$2" "$work/$1/app/Tessarin.Vqr"
  "$build/tools/acl_database/tessarin_dbtool" create-firebird "$work/$1/data/acl.fdb" >/dev/null
  printf '[General]\nServerMode=smPersonal\n[Services]\nIdentityServiceURL=%s\n[DataSource]\nDataSourceType=Firebird\nDatabaseFile=%s\nUser=SYSDBA\n' \
    "$ids_url" "$work/$1/data/acl.fdb" >"$work/$1/LocalDorrin.ini"
}

# tessarind.
service_folder tessarind "$build/Tessarin.Vqr"
"$build/tessarind" --root "$work/tessarind/app" --port 0 --port-file "$work/tessarind.port" \
  >"$work/tessarind.out" 2>"$work/tessarind.log" &
pids+=($!)
for _ in $(seq 1 300); do [ -s "$work/tessarind.port" ] && break; sleep 0.1; done
declare -A port
port[tessarind]=$(cat "$work/tessarind.port")
wait_serving "${port[tessarind]}" tessarind "$work/tessarind.log"

# Apache: its workers own the service folder (log, cache, database, Firebird lock files).
service_folder apache "$build/apache/Tessarin.Vqr"
mkdir -p "$work/apache/lock" "$work/httpd/logs"
[ "$(id -u)" -eq 0 ] && chown -R "$user:$(id -gn "$user")" "$work/apache"
port[apache]=$(free_port)
bash "$top/hosts/apache/write-config.sh" "$build" "$work/apache/app" "$work/httpd" "${port[apache]}" "$user" \
  >"$work/httpd/httpd.conf"
FIREBIRD_LOCK=$work/apache/lock "$(apxs -q SBINDIR)/$(apxs -q TARGET)" -f "$work/httpd/httpd.conf" -D FOREGROUND \
  2>"$work/httpd/stderr.txt" &
pids+=($!)
wait_serving "${port[apache]}" Apache "$work/httpd/logs/error.log"

# The same rows on both: the public may read the object.
for host in tessarind apache; do
  reply=$(curl -s "http://127.0.0.1:${port[$host]}/tessarin?cls=json&jsonmethod=GrantAccessToPublic" \
    -d "{\"SessionID\":\"$session\",\"Objects\":[\"$object\"],\"ObjectType\":\"Doc\",\"AccessRights\":1}")
  [ "$reply" = "{}" ] || { echo "bench: the grant through $host failed: $reply" >&2; exit 1; }
done

cat >"$work/test.lua" <<'LUA'
wrk.path = "/tessarin?cls=test"
LUA
cat >"$work/check.lua" <<LUA
wrk.method = "POST"
wrk.path = "/tessarin?cls=json&jsonmethod=CheckAccessRights"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"SessionID":"$session","ObjectGUID":"$object","TrusteeGUID":"$public","AccessRights":1}'
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) wrong = 0 end
function response(status, headers, body)
  if status ~= 200 or body ~= '{"CheckResult":1}' then wrong = wrong + 1 end
end
LUA
for script in "$work/test.lua" "$work/check.lua"; do
  cat >>"$script" <<'LUA'
done = function(summary, latency, requests)
  local errors = summary.errors.connect + summary.errors.read + summary.errors.write +
                 summary.errors.status + summary.errors.timeout
  for _, thread in ipairs(threads or {}) do errors = errors + thread:get("wrong") end
  io.write(string.format("RESULT %.0f %.3f %d\n", summary.requests / (summary.duration / 1e6),
                         latency:percentile(99) / 1000, errors))
end
LUA
done

declare -A rps p99 errors
measure() {  # measure <host> <case>
  local url="http://127.0.0.1:${port[$1]}/tessarin"
  wrk -t1 -c2 -d1s -s "$work/$2.lua" "$url" >/dev/null
  read -r rps[$1.$2] p99[$1.$2] errors[$1.$2] < <(wrk -t2 -c"$connections" -d"$duration" -s "$work/$2.lua" "$url" |
    awk '/^RESULT/ {print $2, $3, $4}')
}
for case in test check; do
  for host in tessarind apache; do
    echo "== $case through $host" >&2
    measure "$host" "$case"
  done
done

echo
echo "JSON CheckAccessRights: Apache httpd (mod_tessarin, mpm_event, one child with 32 threads) next to"
echo "tessarind (32 worker threads); embedded Firebird, wrk -t2 -c$connections -d$duration, $(nproc) cores"
printf '%-34s %-10s %10s %10s %8s\n' "case" "host" "req/s" "p99 ms" "errors"
for case in check test; do
  name=$([ "$case" = check ] && echo "CheckAccessRights over JSON" || echo "floor: cls=test")
  printf '%-34s %-10s %10s %10s %8s\n' "$name" tessarind "${rps[tessarind.$case]}" "${p99[tessarind.$case]}" \
    "${errors[tessarind.$case]}"
  printf '%-34s %-10s %10s %10s %8s\n' "" apache "${rps[apache.$case]}" "${p99[apache.$case]}" "${errors[apache.$case]}"
  awk -v a="${rps[apache.$case]}" -v t="${rps[tessarind.$case]}" -v ap="${p99[apache.$case]}" \
      -v tp="${p99[tessarind.$case]}" 'BEGIN {
    printf "%-34s apache/tessarind: %.2f of the req/s, %.2fx the p99\n", "", (t > 0 ? a / t : 0), (tp > 0 ? ap / tp : 0) }'
done
if grep -E ':(error|crit|alert|emerg)\]|\[tessarin:' "$work/httpd/logs/error.log" >&2; then
  echo "bench: Apache's error log above shows errors" >&2
fi
