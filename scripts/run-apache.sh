#!/usr/bin/env bash
# Runs the service inside a real Apache httpd 2.4 on 127.0.0.1: installs what is missing, builds
# libtessarin.so and mod_tessarin.so, lays out a service folder (the resource file written for
# Apache, the configuration, an embedded Firebird database), writes Apache's own configuration
# (hosts/apache/write-config.sh from hosts/apache/httpd.conf.in), starts the development identity
# service and Apache (in the foreground, workers as www-data when started as root), and prints
# calls to paste. Ctrl-C stops both by PID. Idempotent: an existing database and configuration
# are kept.
#
#   TESSARIN_APACHE_DIR   the service folder        (default: build/apache-local)
#   TESSARIN_APACHE_PORT  Apache's port             (default: 8081)
#   IDENTITY_PORT         the identity service's    (default: 8003)
#   TESSARIN_APACHE_USER  the workers' user         (default: www-data; its group likewise)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build/release
local_dir=${TESSARIN_APACHE_DIR:-$top/build/apache-local}
port=${TESSARIN_APACHE_PORT:-8081}
identity_port=${IDENTITY_PORT:-8003}
user=${TESSARIN_APACHE_USER:-www-data}
group=$(id -gn "$user")

bash "$top/scripts/install-deps.sh"
echo "== building (RelWithDebInfo) in $build"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" tessarin mod_tessarin resource_file_apache tessarin-dev-identity tessarin_dbtool

mkdir -p "$local_dir/app" "$local_dir/data" "$local_dir/firebird-lock" "$local_dir/httpd/logs"
local_dir=$(cd "$local_dir" && pwd)
cp "$build/apache/Tessarin.Vqr" "$local_dir/app/"
database=$local_dir/data/acl.fdb
"$build/tools/acl_database/tessarin_dbtool" create-firebird "$database" --if-missing
config=$local_dir/LocalDorrin.ini
if [ ! -f "$config" ]; then
  cat >"$config" <<INI
[General]
ServerMode=smPersonal
DataPath=$local_dir/data

[Services]
IdentityServiceURL=http://127.0.0.1:$identity_port/?cls=soap

[DataSource]
DataSourceType=Firebird
DatabaseFile=$database
User=SYSDBA
INI
fi

# The workers open the embedded database, write the service's log and keep the Firebird lock
# files: they own the service folder (Apache's own folder stays root's).
if [ "$(id -u)" -eq 0 ]; then
  chown -R "$user:$group" "$local_dir/app" "$local_dir/data" "$local_dir/firebird-lock" "$config"
  runuser -u "$user" -- test -r "$build/libtessarin.so" -a -w "$local_dir/app" ||
    { echo "run-apache: $user cannot reach $build or $local_dir (every folder above them must be searchable)" >&2; exit 1; }
fi

bash "$top/hosts/apache/write-config.sh" "$build" "$local_dir/app" "$local_dir/httpd" "$port" "$user" \
  >"$local_dir/httpd/httpd.conf"
apache=$(apxs -q SBINDIR)/$(apxs -q TARGET)
"$apache" -t -f "$local_dir/httpd/httpd.conf"

pids=()
stop() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop EXIT INT TERM

"$build/tools/dev_identity_service/tessarin-dev-identity" \
  --data "$top/tools/dev_identity_service/example-identities.json" --listen "127.0.0.1:$identity_port" &
pids+=($!)
# The embedded Firebird engine of the workers keeps its lock files there.
FIREBIRD_LOCK=$local_dir/firebird-lock "$apache" -f "$local_dir/httpd/httpd.conf" -D FOREGROUND &
pids+=($!)

for _ in $(seq 1 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/tessarin?cls=test" && break
  sleep 0.1
done

ann='{5E55104A-0000-4000-8000-0000000000A1}'   # a session of the example user ann
bob='{0F9E8D7C-6B5A-4938-8271-605F4E3D2C02}'   # the example user bob
url="http://127.0.0.1:$port/tessarin"
cat <<CALLS

Tessarin runs inside Apache on $url (Apache's configuration and error log: $local_dir/httpd/;
the service's configuration: $config; its log: $local_dir/data/logs/Tessarin/).
The development identity service runs on 127.0.0.1:$identity_port. Calls to paste:

# grant bob read and update (1 + 2) on a document, as ann
curl -s '$url?cls=json&jsonmethod=GrantAccessToUser' -d '{"SessionID":"$ann","Objects":["{D0C00000-0000-4000-8000-000000000001}"],"ObjectType":"Document","UserGUID":"$bob","AccessRights":3}'; echo

# does bob hold read on it? -> {"CheckResult":1}
curl -s '$url?cls=json&jsonmethod=CheckAccessRights' -d '{"SessionID":"$ann","ObjectGUID":"{D0C00000-0000-4000-8000-000000000001}","TrusteeGUID":"$bob","AccessRights":1}'; echo

Ctrl-C stops Apache and the identity service.
CALLS
wait
