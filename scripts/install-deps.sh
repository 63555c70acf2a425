#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need, and the npm packages of
# the SQL syntax check (tests/acl/sql-syntax). Idempotent: only what is missing is installed.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libgtest-dev libgmock-dev
  zlib1g-dev libcurl4-openssl-dev libssl-dev
  nlohmann-json3-dev libexpat1-dev
  libboost-dev libsoci-dev firebird-dev libfbclient2 firebird3.0-server-core firebird3.0-utils
  firebird3.0-server mariadb-server libmariadb-dev unixodbc-dev freetds-dev tdsodbc
  clang libclang-rt-14-dev clang-tidy
  apache2 apache2-dev
  wrk curl iproute2
  python3 python3-prometheus-client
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

# The syntax check of the SQL Server and Oracle statement texts runs on Node.js with the T-SQL and
# PL/SQL grammars of the npm package antlr4ts-sql (versions pinned by its package-lock.json).
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq nodejs npm
fi
syntax_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/../tests/acl/sql-syntax" && pwd)"
if [ ! -f "$syntax_dir/node_modules/antlr4ts-sql/package.json" ]; then
  echo "Installing the npm packages of $syntax_dir"
  (cd "$syntax_dir" && npm ci --no-audit --no-fund --loglevel=error)
fi
