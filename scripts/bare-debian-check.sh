#!/usr/bin/env bash
# The Debian package on a bare Debian 12: installs the .deb built from a build tree into a minimal
# Debian root (debootstrap --variant=minbase, nothing else installed), follows the README's steps
# there (the database created by the service's user, the packaged configuration pointed at an
# identity service) and grants and checks a right through the installed tessarind with the
# installed command-line client. Proves the package names every dependency it needs.
#
#   bash scripts/bare-debian-check.sh <build-dir>
#
# Needs root, debootstrap and Debian's mirror (TESSARIN_DEBIAN_MIRROR, default deb.debian.org).
# The minimal root is made once and kept as a tarball in TESSARIN_CACHE (default
# ~/.cache/tessarin); each run unpacks it afresh. The development identity service runs from the
# build tree on the host (the package does not ship it); the root shares the host's network.
set -euo pipefail
build=$(cd "${1:?usage: bare-debian-check.sh <build-dir>}" && pwd)
top=$(cd "$(dirname "$0")/.." && pwd)
cache=${TESSARIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tessarin}
mirror=${TESSARIN_DEBIAN_MIRROR:-http://deb.debian.org/debian}
work=$(mktemp -d /tmp/tessarin-bare.XXXXXX)
root=$work/root
identity_pid="" service_pid=""

fail() { echo "bare-debian-check: $*" >&2; exit 1; }
cleanup() {
  [ -z "$service_pid" ] || kill "$service_pid" 2>/dev/null || true
  [ -z "$identity_pid" ] || kill "$identity_pid" 2>/dev/null || true
  sleep 0.5
  mountpoint -q "$root/proc" && umount "$root/proc"
  rm -rf "$work"
}
trap cleanup EXIT
[ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap, chroot)"
command -v debootstrap >/dev/null || fail "debootstrap missing (apt-get install debootstrap)"

# The minimal root, made once.
tarball=$cache/debian12-minbase.tar
if [ ! -f "$tarball" ]; then
  mkdir -p "$cache"
  echo "making a minimal Debian 12 root (once)"
  debootstrap --variant=minbase bookworm "$work/fresh" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    { tail -20 "$work/debootstrap.log"; fail "debootstrap failed"; }
  tar -C "$work/fresh" -cf "$tarball.$$" . && mv "$tarball.$$" "$tarball"
  rm -rf "$work/fresh"
fi
mkdir "$root"
tar -C "$root" -xf "$tarball"

# The package, installed with apt: its dependencies come from the mirror, nothing else.
(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/out/tessarin_*_amd64.deb)
cp "$deb" "$root/tmp/tessarin.deb"
cp /etc/resolv.conf "$root/etc/resolv.conf"
mount -t proc proc "$root/proc"
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root "$@"; }
in_root apt-get update -qq >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get update"; }
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends /tmp/tessarin.deb \
  >>"$work/apt.log" 2>&1 || { tail -30 "$work/apt.log"; fail "installing the package"; }
echo "installed $(basename "$deb") into a bare Debian 12 root"
in_root /usr/lib/tessarin/tessarind --version

# The README's step: the database created by the service's user.
in_root runuser -u tessarin -- tessarin_dbtool create-firebird /var/lib/tessarin/data/acl.fdb ||
  fail "tessarin_dbtool create-firebird as the service's user"

# The development identity service on the host; the packaged configuration pointed at it.
"$build/tools/dev_identity_service/tessarin-dev-identity" --listen 127.0.0.1:0 \
  --data "$top/tools/dev_identity_service/example-identities.json" >"$work/identity.out" 2>&1 &
identity_pid=$!
for _ in $(seq 1 100); do grep -q "^listening on" "$work/identity.out" && break; sleep 0.1; done
identity=$(sed -n 's/^listening on //p' "$work/identity.out")
[ -n "$identity" ] || fail "the development identity service did not start"
sed -i "s|^IdentityServiceURL=.*|IdentityServiceURL=http://$identity/?cls=soap|" "$root/etc/tessarin/LocalDorrin.ini"

# tessarind as the unit runs it (its user, its lock folder), on a free port.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$root/run/tessarin" && in_root chown tessarin:tessarin /run/tessarin
chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin FIREBIRD_LOCK=/run/tessarin runuser -u tessarin -- \
  /usr/lib/tessarin/tessarind --root /var/lib/tessarin/root --address 127.0.0.1 --port "$port" \
  >"$work/tessarind.log" 2>&1 &
service_pid=$!
for _ in $(seq 1 300); do curl -fs "http://127.0.0.1:$port/tessarin?cls=test" >/dev/null && break; sleep 0.1; done
curl -fs "http://127.0.0.1:$port/tessarin?cls=test" >/dev/null || { cat "$work/tessarind.log"; fail "tessarind did not serve"; }

# A grant and a check with the installed client (ann's session of the example identities).
session="{5E55104A-0000-4000-8000-0000000000A1}" bob="{0F9E8D7C-6B5A-4938-8271-605F4E3D2C02}"
cli() { chroot "$root" env -i PATH=/usr/bin:/bin HOME=/tmp TESSARIN_URL="http://127.0.0.1:$port/tessarin" \
          TESSARIN_SESSION="$session" tessarin "$@"; }
cli grant --object D1 --type Document --user "$bob" --rights 3 || fail "grant"
cli check --object D1 --trustee "$bob" --rights 1 || fail "check"
echo "bare Debian 12: the package installed, the database created, a grant and a check answered"
