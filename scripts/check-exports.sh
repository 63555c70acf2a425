#!/usr/bin/env bash
# Checks that the library exports exactly its eight C entry points and nothing else.
set -euo pipefail
lib=${1:?usage: check-exports.sh path/to/libtessarin.so}
expected="EntryProc GetExtensionVersion HttpExtensionProc PluginConfProc SetHostMetricsProc ShutdownProc StartupProc TerminateExtension"
actual=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TW]$/ {print $3}' | sort | tr '\n' ' ' | sed 's/ $//')
if [ "$actual" != "$expected" ]; then
  echo "unexpected exports in $lib:"; echo "  expected: $expected"; echo "  actual:   $actual"
  exit 1
fi
echo "exports ok: $actual"
