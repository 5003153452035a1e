#!/usr/bin/env bash
# Builds plovrin-bridge (Release, its own build directory) and the benchmark
# in bench/NAME, then runs it on that bridge.
# Usage: bench/bridge_bench.sh NAME TIMEOUT_SECONDS [benchmark arguments]
set -euo pipefail
name="$1" limit="$2"
shift 2
here="$(cd "$(dirname "$0")" && pwd)"
root="$here/.."
build="${PLOVRIN_BENCH_BUILD:-$root/build-bench-$name}"
cmake -S "$root" -B "$build/project" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPLOVRIN_BUILD_APP=OFF \
  -DPLOVRIN_BUILD_TESTS=OFF -DPLOVRIN_BUILD_RELAY=OFF >/dev/null
cmake --build "$build/project" --target plovrin-bridge >/dev/null
cmake -S "$here/$name" -B "$build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build/bench" >/dev/null
exec timeout "$limit" "$build/bench/${name}_bench" "$build/project/src/lib/plovrin-bridge" "$@"
