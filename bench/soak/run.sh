#!/usr/bin/env bash
# The soak and fault run: SOAK_SECONDS (default 600) of mixed CheckAccessRights and
# GrantAccessToUser over JSON at saturation (SOAK_CONNECTIONS, default 64 keep-alive connections)
# through tessarind on a Firebird server, with the development identity service. At 35% of the
# run the identity service is stopped for SOAK_OUTAGE seconds (default 20), at 65% the database
# server. Passes when tessarind is still running and stops cleanly, no reply was unclear (every
# error is the endpoint's error object or tessarind's 503), no grant was answered without a valid
# session, throughput came back after each outage, and resident memory at the end is within 10%
# of its value after the warm-up.
# Usage: bash bench/soak/run.sh   (SOAK_SECONDS, SOAK_CONNECTIONS, SOAK_OUTAGE, BENCH_BUILD_DIR)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${BENCH_BUILD_DIR:-$top/build/bench}
seconds=${SOAK_SECONDS:-600}
connections=${SOAK_CONNECTIONS:-64}
outage=${SOAK_OUTAGE:-20}
session="{5E55104A-0000-4000-8000-0000000000A1}"   # Ann of the example directory
trustee="{0F9E8D7C-6B5A-4938-8271-605F4E3D2C01}"

echo "== building (RelWithDebInfo) in $build" >&2
[ -f "$build/CMakeCache.txt" ] ||
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARIN_TESTS=OFF >/dev/null
ninja -C "$build" tessarind tessarin resource_file tessarin-dev-identity tessarin_dbtool soak_client >/dev/null

work=$(mktemp -d)
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  bash "$top/scripts/test-databases.sh" stop "$work/dbs" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# The database server and the schema.
bash "$top/scripts/test-databases.sh" start "$work/dbs"
env_value() { grep "^$1=" "$work/dbs/env" | cut -d= -f2-; }
fb_url=$(env_value TESSARIN_FIREBIRD_URL)
TESSARIN_DB_PASSWORD=$(env_value TESSARIN_FIREBIRD_PASSWORD) "$build/tools/acl_database/tessarin_dbtool" apply-firebird "$fb_url" >/dev/null

# The identity service on a fixed port, so that it can be started again at the same address;
# the soak client stops and starts it through this small script.
# (below the ephemeral range, for the reason given at free_port in scripts/test-databases.sh)
ids_port=$(python3 -c '
import random, socket
low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
for _ in range(200):
    p = random.randrange(10000, low)
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", p)); print(p); break
    except OSError:
        pass
    finally:
        s.close()')
cat >"$work/identity.sh" <<SCRIPT
#!/usr/bin/env bash
case "\$1" in
  start)
    "$build/tools/dev_identity_service/tessarin-dev-identity" --listen 127.0.0.1:$ids_port \\
      --data "$top/tools/dev_identity_service/example-identities.json" >>"$work/ids.out" 2>>"$work/ids.log" &
    echo \$! >"$work/ids.pid"
    for _ in \$(seq 1 100); do curl -sf "http://127.0.0.1:$ids_port/" >/dev/null && exit 0; sleep 0.1; done
    echo "soak: the identity service did not start" >&2; exit 1 ;;
  stop)  # returns once the service no longer answers
    pid=\$(cat "$work/ids.pid"); kill -TERM "\$pid" 2>/dev/null
    for _ in \$(seq 1 100); do kill -0 "\$pid" 2>/dev/null || exit 0; sleep 0.1; done
    kill -KILL "\$pid" 2>/dev/null; exit 0 ;;
esac
SCRIPT
bash "$work/identity.sh" start

# tessarind.
mkdir -p "$work/app"
cp "$build/Tessarin.Vqr" "$work/app/"
printf '[General]\nServerMode=smPersonal\nDataPath=%s\n[Services]\nIdentityServiceURL=http://127.0.0.1:%s/?cls=soap\n[DataSource]\nDataSourceType=Firebird\nDatabaseFile=%s\nUser=SYSDBA\nPassword=%s\n' \
  "$work/data" "$ids_port" "$fb_url" "$(env_value TESSARIN_FIREBIRD_PASSWORD)" >"$work/LocalDorrin.ini"
chmod 600 "$work/LocalDorrin.ini"
"$build/tessarind" --root "$work/app" --port 0 --port-file "$work/port" >"$work/t.out" 2>"$work/t.log" &
tessarind_pid=$!
pids+=("$tessarind_pid")
for _ in $(seq 1 300); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")

echo "== soak: $seconds s, $connections connections, outages of $outage s (identity at 35%, database at 65%)" >&2
status=0
self="bash $top/scripts/test-databases.sh"
"$build/bench/soak/soak_client" --port "$port" --connections "$connections" --seconds "$seconds" \
  --warmup $((seconds / 10)) --outage "$outage" --server-pid "$tessarind_pid" \
  --session "$session" --trustee "$trustee" \
  --identity-stop "bash $work/identity.sh stop" --identity-start "bash $work/identity.sh start" \
  --database-stop "$self stop-firebird $work/dbs" \
  --database-start "$self start-firebird $work/dbs" | tee "$work/soak.out" || status=1
bash "$work/identity.sh" stop

result() { awk -v n="$1" '$1 == "RESULT" && $2 == n {print $3}' "$work/soak.out"; }
if ! kill -0 "$tessarind_pid" 2>/dev/null; then
  echo "soak: FAILED: tessarind is no longer running" >&2
  tail -20 "$work/t.log" >&2
  status=1
else
  kill -TERM "$tessarind_pid"
  wait "$tessarind_pid" && echo "tessarind stopped cleanly (exit status 0)" || { echo "soak: FAILED: tessarind exit status $?" >&2; status=1; }
fi
ratio=$(result rss_end_over_warmup)
awk -v r="$ratio" 'BEGIN { exit !(r != "" && r <= 1.10) }' || { echo "soak: FAILED: resident memory grew by more than 10% (ratio $ratio)" >&2; status=1; }
for kind in identity database; do
  rec=$(result "recovery_seconds_$kind")
  awk -v r="$rec" 'BEGIN { exit !(r != "" && r >= 0 && r <= 10) }' ||
    { echo "soak: FAILED: throughput did not come back within 10 s of the $kind's return ($rec)" >&2; status=1; }
done
[ "$status" -eq 0 ] && echo "soak: passed" || echo "soak: FAILED" >&2
exit "$status"
