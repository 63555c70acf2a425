#!/usr/bin/env bash
# Every program of the build answers --version with its name and the project's version (the
# package's version), on one line, exit status 0.
#   check-versions.sh BUILD_DIR VERSION
set -euo pipefail
build=$1 version=$2
failed=0
for program in tessarind tools/cli/tessarin tools/acl_database/tessarin_dbtool \
               tools/make_resource_file/make_resource_file \
               tools/dev_identity_service/tessarin-dev-identity tools/dev_settings_service/tessarin-dev-settings; do
  name=$(basename "$program")
  if ! output=$("$build/$program" --version 2>&1); then
    echo "FAIL $name --version: exit status $?: $output"; failed=1; continue
  fi
  if [ "$output" != "$name $version" ]; then
    echo "FAIL $name --version: \"$output\", expected \"$name $version\""; failed=1; continue
  fi
  echo "ok   $output"
done
exit $failed
