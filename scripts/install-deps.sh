#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need, and the npm packages of
# the SQL syntax check (tests/acl/sql-syntax), of the cloud-mode tests' object store (tests/cloud/s3)
# and of the OpenAPI check (tests/service/openapi-check). Idempotent: only what is missing is installed.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libgtest-dev libgmock-dev
  zlib1g-dev libcurl4-openssl-dev libssl-dev
  nlohmann-json3-dev libexpat1-dev
  libboost-dev libsoci-dev firebird-dev libfbclient2 firebird3.0-server-core firebird3.0-utils
  firebird3.0-server mariadb-server libmariadb-dev unixodbc-dev freetds-dev tdsodbc
  libsqlite3-dev
  clang libclang-rt-14-dev clang-tidy
  apache2 apache2-dev
  wrk curl iproute2 ccache
  logrotate procps
  python3-zeep
  mono-devel
  python3 python3-prometheus-client
  prometheus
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
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# npm_ci FOLDER PACKAGE: installs FOLDER's npm packages (pinned by its package-lock.json) unless
# PACKAGE is already there.
npm_ci() {
  [ -f "$top/$1/node_modules/$2/package.json" ] && return 0
  echo "Installing the npm packages of $top/$1"
  (cd "$top/$1" && npm ci --no-audit --no-fund --loglevel=error)
}
npm_ci tests/acl/sql-syntax antlr4ts-sql
# The cloud-mode end-to-end tests' S3-compatible object store: s3rver (the maintained fork
# @20minutes/s3rver), started by tests/cloud/s3/s3-server.js.
npm_ci tests/cloud/s3 @20minutes/s3rver
# The README's client examples (tests/service/ReadmeExamplesE2ETest.cpp): node-soap and
# openapi-fetch; zeep is python3-zeep above, svcutil, mcs and mono come with mono-devel.
npm_ci tests/service/readme-clients soap
# The interface documents' end-to-end test: zeep (python3-zeep above, run by /usr/bin/python3)
# builds a SOAP client from the served WSDL; the served OpenAPI document is validated with
# @apidevtools/swagger-parser and linted with @redocly/cli.
npm_ci tests/service/openapi-check @redocly/cli
