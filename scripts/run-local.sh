#!/usr/bin/env bash
# The quick start: installs what is missing, builds, lays out a local service folder (resource
# file, configuration, an embedded Firebird database with the ACLData schema), starts the
# development identity service and tessarind on 127.0.0.1, and prints calls to paste.
# Ctrl-C stops both. Idempotent: an existing database and configuration are kept.
#
#   TESSARIN_LOCAL_DIR  the service folder            (default: build/local)
#   TESSARIN_PORT       tessarind's port              (default: 8080)
#   IDENTITY_PORT       the identity service's port   (default: 8002)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build/release
local_dir=${TESSARIN_LOCAL_DIR:-$top/build/local}
port=${TESSARIN_PORT:-8080}
identity_port=${IDENTITY_PORT:-8002}

bash "$top/scripts/install-deps.sh"
echo "== building (RelWithDebInfo) in $build"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" tessarind tessarin resource_file tessarin-dev-identity tessarin_dbtool

mkdir -p "$local_dir/app" "$local_dir/data"
cp "$build/Tessarin.Vqr" "$local_dir/app/"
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

pids=()
stop() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop EXIT INT TERM

"$build/tools/dev_identity_service/tessarin-dev-identity" \
  --data "$top/tools/dev_identity_service/example-identities.json" --listen "127.0.0.1:$identity_port" &
pids+=($!)
"$build/tessarind" --root "$local_dir/app" --port "$port" &
pids+=($!)

for _ in $(seq 1 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/tessarin?cls=test" && break
  sleep 0.1
done

ann='{5E55104A-0000-4000-8000-0000000000A1}'   # a session of the example user ann
bob='{0F9E8D7C-6B5A-4938-8271-605F4E3D2C02}'   # the example user bob
url="http://127.0.0.1:$port/tessarin"
cat <<CALLS

Tessarin runs on $url (configuration: $config; log: $local_dir/data/logs/Tessarin/).
The development identity service runs on 127.0.0.1:$identity_port with
tools/dev_identity_service/example-identities.json. Calls to paste:

# grant bob read and update (1 + 2) on a document, as ann
curl -s '$url?cls=json&jsonmethod=GrantAccessToUser' -d '{"SessionID":"$ann","Objects":["{D0C00000-0000-4000-8000-000000000001}"],"ObjectType":"Document","UserGUID":"$bob","AccessRights":3}'; echo

# does bob hold read on it? -> {"CheckResult":1}
curl -s '$url?cls=json&jsonmethod=CheckAccessRights' -d '{"SessionID":"$ann","ObjectGUID":"{D0C00000-0000-4000-8000-000000000001}","TrusteeGUID":"$bob","AccessRights":1}'; echo

# the same check over SOAP -> <CheckResult>true</CheckResult>
curl -s '$url?cls=soap' -H 'Content-Type: text/xml' --data-binary '<soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/"><soap:Header><SessionID>$ann</SessionID></soap:Header><soap:Body><CheckAccessRights xmlns="http://tempuri.org/"><ObjectGUID>{D0C00000-0000-4000-8000-000000000001}</ObjectGUID><TrusteeGUID>$bob</TrusteeGUID><AccessRights>1</AccessRights></CheckAccessRights></soap:Body></soap:Envelope>'; echo

Ctrl-C stops the service.
CALLS
wait
