#!/usr/bin/env bash
# The test command: installs what is missing, builds the release and the sanitizer
# configurations, runs the whole suite in both and checks the naming rule (docs/naming.md).
# Idempotent; exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
jobs=$(nproc)

bash scripts/install-deps.sh

# The compiler cache (see CMakeLists.txt) keyed by content with paths relative to the checkout, so
# a clean clone in another folder reuses what an earlier run compiled.
export CCACHE_BASEDIR="$top" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}

build() {  # build <dir> <cmake args...>
  local dir=$1; shift
  cmake -S "$top" -B "$dir" -G Ninja "$@" >/dev/null
  ninja -C "$dir" -j "$jobs"
}

echo "== release build"
build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
bash scripts/check-exports.sh build/release/libtessarin.so
(cd build/release && ctest --output-on-failure -j "$jobs" --timeout 300)

echo "== naming rule (docs/naming.md): clang-tidy readability-identifier-naming"
bash scripts/check-names.sh build/release

echo "== sanitizer build (AddressSanitizer + UndefinedBehaviorSanitizer)"
build build/asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DTESSARIN_SANITIZE=ON
(cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest --output-on-failure -j "$jobs" --timeout 600)

echo "== thread sanitizer build: the concurrency suites (store, pool, identity caches, host)"
tsan_targets=(acl_tests database_tests identity_client_tests tessarind_tests tessarind tessarin resource_file resource_file_apache tessarin-dev-identity)
cmake -S "$top" -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DTESSARIN_TSAN=ON >/dev/null
ninja -C build/tsan -j "$jobs" "${tsan_targets[@]}"
(cd build/tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$top/scripts/tsan.supp" \
   ctest --output-on-failure -j "$jobs" --timeout 600 \
   -R 'ConnectionPoolTest|ISCacheTest|Concurrent|ThePoolReuses|WaitingForAFullPool|Tessarind\.' \
   -E 'TheFourProcessCachesStartWithThreadsAndStopCleanly|DestructionStopsTheThreadWhile|EmbeddedFirebird')
# Left out of that run: the two cache tests that count the process's threads (ThreadSanitizer adds
# a thread of its own), and the embedded Firebird variants (the engine runs inside the test process
# with more nested read locks than ThreadSanitizer's deadlock detector can track); the same
# suites run on the Firebird server and MariaDB there, and everything runs in the other builds.

echo "== fuzz targets build (clang, libFuzzer)"
build build/fuzz -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DTESSARIN_FUZZ=ON -DTESSARIN_TESTS=OFF
bash scripts/run-fuzz-smoke.sh build/fuzz
bash scripts/check-names.sh build/fuzz fuzz  # the naming rule on the fuzz targets' own sources

echo "All tests passed."
