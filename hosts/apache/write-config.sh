#!/usr/bin/env bash
# Writes Apache's own configuration for mod_tessarin from hosts/apache/httpd.conf.in to standard
# output (used by scripts/run-apache.sh and bench/apache/run.sh; the tests fill in the same file).
#   write-config.sh BUILD_DIR SERVICE_ROOT SERVER_ROOT PORT USER
# BUILD_DIR holds libtessarin.so and mod_tessarin.so; SERVICE_ROOT is the service's root directory
# (Tessarin.Vqr for Apache; LocalDorrin.ini in its parent); SERVER_ROOT gets Apache's pid file,
# error log and lock files (SERVER_ROOT/logs must exist); USER is the workers' user (its group
# likewise) when Apache starts as root.
set -euo pipefail
[ $# -eq 5 ] || { echo "usage: $0 BUILD_DIR SERVICE_ROOT SERVER_ROOT PORT USER" >&2; exit 2; }
build=$1 root=$2 server_root=$3 port=$4 user=$5
sed -e "s|@SERVER_ROOT@|$server_root|g" -e "s|@PORT@|$port|g" \
    -e "s|@MODULES@|$(apxs -q LIBEXECDIR)|g" -e "s|@MODULE@|$build/mod_tessarin.so|g" \
    -e "s|@LIBRARY@|$build/libtessarin.so|g" -e "s|@ROOT@|$root|g" \
    -e "s|@USER@|$user|g" -e "s|@GROUP@|$(id -gn "$user")|g" \
    "$(dirname "$0")/httpd.conf.in"
