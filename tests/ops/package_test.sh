#!/usr/bin/env bash
# The Debian package: built by CPack from the build tree, unpacked into a fresh root with dpkg -x,
# its layout and control data checked, the unpacked tessarind started over the unpacked library,
# resource file and tools, and the systemd unit checked by systemd-analyze verify (when present).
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
for needed in adduser logrotate libfbclient2 libcurl4 libsoci-core4.0; do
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
# (In the sanitizer build LeakSanitizer's exit-time scan is off, as for the other tessarind tests.)
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" "$root/usr/lib/tessarin/tessarind" --root "$service/root" --port 0 --port-file "$service/port" \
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
