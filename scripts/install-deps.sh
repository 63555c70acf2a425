#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need. Idempotent: only
# packages that are missing are installed.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libgtest-dev libgmock-dev
  zlib1g-dev libcurl4-openssl-dev libssl-dev
  nlohmann-json3-dev libexpat1-dev
  libboost-dev libsoci-dev firebird-dev libfbclient2 firebird3.0-server-core firebird3.0-utils
  firebird3.0-server mariadb-server libmariadb-dev unixodbc-dev freetds-dev tdsodbc
  libsqlite3-dev
  clang libclang-rt-14-dev
  apache2 apache2-dev
  wrk curl iproute2
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
