#!/usr/bin/env bash
# Builds and runs the metrics recording benchmark: bench/metrics/run.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
build=${1:-build/release}
ninja -C "$build" -j2 metrics_bench
"$build/bench/metrics/metrics_bench" "${2:-9}"
