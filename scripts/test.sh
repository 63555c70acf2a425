#!/usr/bin/env bash
# The test command: installs what is missing, builds the release and the sanitizer
# configurations, and runs the whole suite in both. Idempotent; exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
jobs=$(nproc)

bash scripts/install-deps.sh

build() {  # build <dir> <cmake args...>
  local dir=$1; shift
  cmake -S "$top" -B "$dir" -G Ninja "$@" >/dev/null
  ninja -C "$dir" -j "$jobs"
}

echo "== release build"
build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
bash scripts/check-exports.sh build/release/libtessarin.so
(cd build/release && ctest --output-on-failure -j "$jobs" --timeout 300)

echo "== sanitizer build (AddressSanitizer + UndefinedBehaviorSanitizer)"
build build/asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DTESSARIN_SANITIZE=ON
(cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest --output-on-failure -j "$jobs" --timeout 600)

echo "== fuzz targets build (clang, libFuzzer)"
build build/fuzz -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DTESSARIN_FUZZ=ON -DTESSARIN_TESTS=OFF
bash scripts/run-fuzz-smoke.sh build/fuzz

echo "All tests passed."
