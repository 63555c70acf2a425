#!/usr/bin/env bash
# The HTTP benchmark: builds tessarind (RelWithDebInfo, as the release test build), starts it
# three times on 127.0.0.1 (the library with 32 worker threads, the library with 2, and --bare,
# which answers without the library), drives each with wrk (16 connections, 2 threads) for every
# case below, and prints requests per second and p99 latency with the pipeline's cost as a ratio
# to the bare server.
# Usage: bash bench/run.sh   (BENCH_DURATION=10s and BENCH_BUILD_DIR=build/bench may be set)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$top/build/bench}
duration=${BENCH_DURATION:-10s}
connections=16
wrk_threads=2

# One case per line: name|method|target|content type|body ("|" cannot appear in the fields).
cases=(
  "cls=test|GET|/tessarin?cls=test||"
  "error page (unknown cls)|GET|/tessarin?cls=nosuch||"
  "json DummyWebMethod|POST|/tessarin?cls=json&jsonmethod=DummyWebMethod|application/json|{}"
)

command -v wrk >/dev/null || { echo "bench: wrk is missing (apt-get install wrk)" >&2; exit 1; }

echo "== building tessarind (RelWithDebInfo) in $build" >&2
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARIN_TESTS=OFF >/dev/null
ninja -C "$build" tessarind >/dev/null

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# start_server <name> <tessarind options...>: starts one server and sets port[<name>].
declare -A port
start_server() {
  local name=$1; shift
  # The root holds the resource file; its parent the configuration (local mode, embedded
  # Firebird file; nothing of the database or the identity service is used by these cases).
  mkdir -p "$work/$name/app"
  cp "$build/Tessarin.Vqr" "$work/$name/app/"
  printf '[General]\nServerMode=smPersonal\n[DataSource]\nDataSourceType=Firebird\nDatabaseFile=%s\n' \
    "$work/$name/acl.fdb" >"$work/$name/LocalDorrin.ini"
  "$build/tessarind" --root "$work/$name/app" --port 0 --port-file "$work/$name.port" "$@" \
    >"$work/$name.out" 2>"$work/$name.log" &
  pids+=($!)
  for _ in $(seq 1 300); do
    if [ -s "$work/$name.port" ]; then
      port[$name]=$(cat "$work/$name.port")
      return
    fi
    sleep 0.1
  done
  echo "bench: tessarind ($name) did not start:" >&2
  cat "$work/$name.log" >&2
  exit 1
}

# measure <port> <case>: prints "requests-per-second p99-ms errors".
measure() {
  local port=$1 name method target type body
  IFS='|' read -r name method target type body <<<"$2"
  local script="$work/case.lua"
  {
    echo "wrk.method = \"$method\""
    if [ -n "$body" ]; then printf 'wrk.body = [==[%s]==]\n' "$body"; fi
    if [ -n "$type" ]; then echo "wrk.headers[\"Content-Type\"] = \"$type\""; fi
    cat <<'LUA'
done = function(summary, latency, requests)
  local errors = summary.errors.connect + summary.errors.read + summary.errors.write +
                 summary.errors.status + summary.errors.timeout
  io.write(string.format("RESULT %.0f %.3f %d\n", summary.requests / (summary.duration / 1e6),
                         latency:percentile(99) / 1000, errors))
end
LUA
  } >"$script"
  wrk -t1 -c2 -d1s -s "$script" "http://127.0.0.1:$port$target" >/dev/null  # warm-up
  wrk -t"$wrk_threads" -c"$connections" -d"$duration" -s "$script" "http://127.0.0.1:$port$target" |
    awk '/^RESULT/ {print $2, $3, $4}'
}

start_server library
start_server library2 --threads 2 --queue-length 16  # room for every wrk connection: no 503s
start_server bare --bare

echo
echo "tessarind, wrk -t$wrk_threads -c$connections -d$duration, $(nproc) cores"
printf '%-26s %-22s %10s %10s %8s\n' "case" "server" "req/s" "p99 ms" "errors"
for case in "${cases[@]}"; do
  name=${case%%|*}
  read -r lib_rps lib_p99 lib_err < <(measure "${port[library]}" "$case")
  read -r lib2_rps lib2_p99 lib2_err < <(measure "${port[library2]}" "$case")
  read -r bare_rps bare_p99 bare_err < <(measure "${port[bare]}" "$case")
  printf '%-26s %-22s %10s %10s %8s\n' "$name" "library, 32 threads" "$lib_rps" "$lib_p99" "$lib_err"
  printf '%-26s %-22s %10s %10s %8s\n' "" "library, 2 threads" "$lib2_rps" "$lib2_p99" "$lib2_err"
  printf '%-26s %-22s %10s %10s %8s\n' "" "bare, 32 threads" "$bare_rps" "$bare_p99" "$bare_err"
  awk -v lr="$lib_rps" -v br="$bare_rps" -v lp="$lib_p99" -v bp="$bare_p99" 'BEGIN {
    printf "%-26s library/bare: %.2f of the req/s, %.2fx the p99\n", "", lr / br, (bp > 0 ? lp / bp : 0) }'
done
