#!/usr/bin/env bash
# Log growth under a flood of failing requests: starts tessarind from a build tree (local mode,
# embedded Firebird, an identity service address where nothing listens, an access log), drives it
# with wrk for LOGFLOOD_DURATION (default 5s, 16 connections) with one failing request, and
# prints the requests sent and how many bytes the daily log and the access log grew, in total and
# per request. Two cases: the same request every time (an unauthenticated check, and an unknown
# operation), and a request whose query differs every time (wrk's Lua script), which no collapse
# of repeats can merge and only the daily limit bounds.
# LOGFLOOD_SETTINGS is written as the root's Tessarin.ini (e.g. $'[Log]\nMaxDailySize=1000000\n').
# Usage: bash bench/logflood/run.sh [build dir]   (default build/release; any tree with
# tessarind, libtessarin.so and Tessarin.Vqr, so an older build gives the "before" figures)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$top/build/release}" && pwd)
duration=${LOGFLOOD_DURATION:-5s}
command -v wrk >/dev/null || { echo "logflood: wrk is missing (apt-get install wrk)" >&2; exit 1; }

work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/vary.lua" <<'LUA'
counter = 0
request = function()
  counter = counter + 1
  return wrk.format("POST", "/tessarin?cls=json&jsonmethod=CheckAccessRights&n=" .. counter,
                    {["Content-Type"] = "application/json"}, "{}")
end
LUA

# run_case <name> <wrk arguments...>
run_case() {
  local name=$1; shift
  rm -rf "$work/app" "$work/port" "$work/access.log"
  mkdir -p "$work/app"
  cp "$build/Tessarin.Vqr" "$work/app/"
  printf '%s' "${LOGFLOOD_SETTINGS:-}" >"$work/app/Tessarin.ini"
  printf '[General]\nServerMode=smPersonal\n[Services]\nIdentityServiceURL=http://127.0.0.1:9/?cls=soap\n[DataSource]\nDataSourceType=Firebird\nDatabaseFile=%s\nUser=SYSDBA\n' \
    "$work/acl.fdb" >"$work/LocalDorrin.ini"
  "$build/tessarind" --root "$work/app" --port 0 --port-file "$work/port" --access-log "$work/access.log" \
    >"$work/out.txt" 2>"$work/err.txt" &
  pid=$!
  for _ in $(seq 1 300); do [ -s "$work/port" ] && break; sleep 0.1; done
  local port
  port=$(cat "$work/port")
  local log_dir="$work/app/Log"
  local before
  before=$(cat "$log_dir"/*.log 2>/dev/null | wc -c)
  local requests
  requests=$(wrk -t 2 -c 16 -d "$duration" "$@" "http://127.0.0.1:$port" 2>&1 | awk '/requests in/ {print $1}')
  kill -TERM "$pid"; wait "$pid" 2>/dev/null || true; pid=
  local after access
  after=$(cat "$log_dir"/*.log 2>/dev/null | wc -c)
  access=$(wc -c <"$work/access.log")
  awk -v n="$name" -v r="$requests" -v d=$((after - before)) -v a="$access" 'BEGIN {
    printf "%-34s %8d requests  daily log +%11d bytes (%8.1f per request)  access log %10d bytes (%6.1f per request)\n",
      n, r, d, d / (r > 0 ? r : 1), a, a / (r > 0 ? r : 1) }'
}

cat >"$work/same.lua" <<'LUA'
wrk.method = "POST"
wrk.body = "{}"
wrk.headers["Content-Type"] = "application/json"
wrk.path = "/tessarin?cls=json&jsonmethod=CheckAccessRights"
LUA
cat >"$work/unknown.lua" <<'LUA'
wrk.method = "POST"
wrk.body = "{}"
wrk.headers["Content-Type"] = "application/json"
wrk.path = "/tessarin?cls=json&jsonmethod=NoSuchOperation"
LUA
run_case "same request, no session" -s "$work/same.lua"
run_case "same request, unknown operation" -s "$work/unknown.lua"
run_case "query differs every time" -s "$work/vary.lua"
