#!/usr/bin/env bash
# Builds the base64 benchmark (Release, its own build directory) and runs it.
# Usage: bench/base64/run.sh [megabytes=50] [runs=5]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${PLOVRIN_BENCH_BUILD:-$here/../../build-bench-base64}"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" >/dev/null
exec timeout 300 "$build/base64_bench" "$@"
