#!/usr/bin/env bash
# The Debian package: built by CPack from the build tree, unpacked into a fresh root with dpkg -x,
# its layout and control data checked, the unpacked tessarind started over the unpacked library,
# resource file and tools, its access log rotated by logrotate with the packaged configuration
# (paths moved into the work folder; the postrotate's signal reaches it without systemd), and the
# systemd unit checked by systemd-analyze verify (when present).
#
#   package_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d /tmp/tessarin-package.XXXXXX)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/out/tessarin_*_amd64.deb)
echo "package: $(basename "$deb") ($(stat -c %s "$deb") bytes)"

# Control data.
[ "$(dpkg-deb -f "$deb" Package)" = tessarin ] || fail "package name"
depends=$(dpkg-deb -f "$deb" Depends)
for needed in adduser logrotate procps firebird3.0-server-core libfbclient2 libcurl4 libsoci-core4.0; do
  [[ "$depends" == *"$needed"* ]] || fail "Depends lacks $needed: $depends"
done
dpkg-deb -e "$deb" "$work/control"
diff <(sort "$work/control/conffiles") <(printf '%s\n' /etc/logrotate.d/tessarind /etc/tessarin/LocalDorrin.ini \
  /etc/tessarin/Tessarin.ini) || fail "conffiles"
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || fail "$script not executable"
  sh -n "$work/control/$script" || fail "$script syntax"
done
grep -q 'adduser --system --group --home /var/lib/tessarin' "$work/control/postinst" || fail "postinst makes no user"
grep -q 'chmod 0640 /etc/tessarin/LocalDorrin.ini' "$work/control/postinst" || fail "configuration not protected"

# Layout.
root=$work/root
mkdir "$root"
dpkg -x "$deb" "$root"
for file in usr/lib/tessarin/tessarind usr/bin/tessarin usr/bin/tessarin_dbtool; do
  [ -f "$root/$file" ] && [ -x "$root/$file" ] || fail "$file missing or not executable"
done
for file in usr/lib/tessarin/libtessarin.so usr/share/tessarin/Tessarin.Vqr usr/share/tessarin/sql/acldata.firebird.sql \
            usr/share/tessarin/sql/acldata.mysql.sql usr/share/tessarin/sql/acldata.mssql.sql \
            usr/share/tessarin/sql/acldata.oracle.sql etc/tessarin/LocalDorrin.ini etc/tessarin/Tessarin.ini \
            etc/logrotate.d/tessarind lib/systemd/system/tessarind.service usr/share/doc/tessarin/README.md; do
  [ -f "$root/$file" ] || fail "$file missing"
done
# The root folder's links point at packaged files (an absolute link, resolved inside the root).
for link in var/lib/tessarin/root/Tessarin.Vqr var/lib/tessarin/root/Tessarin.ini var/lib/tessarin/LocalDorrin.ini; do
  [ -L "$root/$link" ] || fail "$link is not a link"
  target=$(readlink "$root/$link")
  [ -f "$root$target" ] || fail "$link points at $target, not in the package"
done
cmp -s "$root/usr/share/tessarin/Tessarin.Vqr" "$build/Tessarin.Vqr" || fail "resource file differs from the build's"
! find "$root" -name '*.a' -o -name '*.h' | grep -q . || fail "static libraries or headers packaged"
grep -q '^User=tessarin$' "$root/lib/systemd/system/tessarind.service" || fail "unit runs as another user"
grep -q -- '--root /var/lib/tessarin/root' "$root/lib/systemd/system/tessarind.service" || fail "unit root folder"
grep -q 'kill --signal=HUP' "$root/etc/logrotate.d/tessarind" || fail "logrotate does not reopen the log"
# One rotated file, the access log: the library's daily logs are pruned by the library itself.
[ "$(grep -c '^[^#].*{$' "$root/etc/logrotate.d/tessarind")" = 1 ] || fail "logrotate rotates more than the access log"

# The unpacked programs run: a database made by the packaged tool, tessarind over the packaged
# library and resource file (no identity service: readiness names it, the database answers).
service=$work/service
mkdir -p "$service/root" "$service/data"
ln -s "$root/usr/share/tessarin/Tessarin.Vqr" "$service/root/Tessarin.Vqr"
"$root/usr/bin/tessarin_dbtool" create-firebird "$service/data/acl.fdb" >/dev/null
cat >"$service/LocalDorrin.ini" <<INI
[General]
ServerMode=smPersonal
DataPath=$service/data
[Services]
IdentityServiceURL=http://127.0.0.1:9/?cls=soap
[DataSource]
DataSourceType=Firebird
DatabaseFile=$service/data/acl.fdb
User=SYSDBA
INI
# Started through a link of a name of its own (its process name), so that the postrotate's pkill
# below reaches this tessarind and no other on the machine; the library is still found next to the
# link's target.
name=tsdpkg$$
mkdir "$work/bin"
ln -s "$root/usr/lib/tessarin/tessarind" "$work/bin/$name"
# (In the sanitizer build LeakSanitizer's exit-time scan is off, as for the other tessarind tests.)
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" "$work/bin/$name" --root "$service/root" --port 0 --port-file "$service/port" \
  --access-log "$service/access.log" 2>"$service/stderr.txt" &
pid=$!
for _ in $(seq 1 600); do
  [ -s "$service/port" ] && break
  kill -0 "$pid" 2>/dev/null || { cat "$service/stderr.txt"; fail "the packaged tessarind ended"; }
  sleep 0.1
done
port=$(cat "$service/port")
grep -q "loading $root/usr/lib/tessarin/libtessarin.so" "$service/stderr.txt" || fail "not the packaged library"
[ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/tessarin?cls=test")" = 200 ] || fail "cls=test"
ready=$(curl -s -w ' %{http_code}' "http://127.0.0.1:$port/tessarin?cls=ready")
[ "$ready" = $'database: ok\nidentity service: failed\nnot ready\n 503' ] || fail "readiness: $ready"
grep -q '"GET /tessarin?cls=ready HTTP/1.1" 503 ' "$service/access.log" || fail "access log"

# Log rotation with the packaged configuration, its paths, owner and process name moved to this
# test's, and a unit name that cannot exist: systemctl fails as it does without systemd, and the
# fallback must signal tessarind, which then writes to the new access.log, not to access.log.1.
command -v logrotate >/dev/null || fail "logrotate not installed (scripts/install-deps.sh installs it)"
conf=$work/logrotate.conf
sed -e "s#^/var/log/tessarin/access.log {#$service/access.log {#" -e "s#create 0640 tessarin tessarin#create 0640#" \
  -e "s#tessarind.service#tessarind-absent-$$.service#" -e "s#-u tessarin tessarind#-u $(id -un) $name#" \
  "$root/etc/logrotate.d/tessarind" >"$conf"
for moved in "$service/access.log {" "create 0640$" "tessarind-absent-$$.service" "-u $(id -un) $name "; do
  grep -q -- "$moved" "$conf" || fail "packaged logrotate configuration changed: '$moved' not made in $conf"
done
output=$(logrotate -d -s "$work/logrotate.state" "$conf" 2>&1) || fail "logrotate -d: $output"
! grep -qi 'error' <<<"$output" || fail "logrotate -d: $output"
logrotate -f -s "$work/logrotate.state" "$conf" || fail "logrotate -f"
grep -q '"GET /tessarin?cls=ready HTTP/1.1" 503 ' "$service/access.log.1" || fail "access log not rotated"
kill -0 "$pid" || fail "tessarind ended at the rotation's signal"
reopened=""
for attempt in $(seq 1 50); do
  curl -s -o /dev/null "http://127.0.0.1:$port/tessarin?cls=test&rotated=$attempt"
  if grep -q "rotated=$attempt " "$service/access.log"; then reopened=$attempt; break; fi
  sleep 0.1
done
[ -n "$reopened" ] || fail "tessarind did not reopen the access log after logrotate's postrotate"
! grep -q "rotated=$reopened " "$service/access.log.1" || fail "the line went to the old file too"
grep -q "$service/access.log" "$work/logrotate.state" || fail "logrotate state not written"
echo "logrotate: access log rotated and reopened (signal without systemd)"
kill -TERM "$pid"
wait "$pid" || fail "the packaged tessarind did not stop cleanly"
pid=""

# The unit, with its program at the unpacked path (verify checks that it is executable).
if command -v systemd-analyze >/dev/null; then
  sed "s#/usr/lib/tessarin/tessarind#$root/usr/lib/tessarin/tessarind#" "$root/lib/systemd/system/tessarind.service" \
    >"$work/tessarind.service"
  output=$(systemd-analyze verify "$work/tessarind.service" 2>&1) || fail "systemd-analyze verify: $output"
  [ -z "$output" ] || fail "systemd-analyze verify: $output"
  echo "systemd-analyze verify: clean"
else
  echo "systemd-analyze not installed: unit not verified"
fi
echo "package layout and start: ok"
