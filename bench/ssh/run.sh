#!/usr/bin/env bash
# Builds plovrin-bridge (Release, its own build directory) and the benchmark,
# then runs it. Usage: bench/ssh/run.sh [megabytes=200 | echo]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$here/../.."
build="${PLOVRIN_BENCH_BUILD:-$root/build-bench-ssh}"
cmake -S "$root" -B "$build/project" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPLOVRIN_BUILD_APP=OFF \
  -DPLOVRIN_BUILD_TESTS=OFF -DPLOVRIN_BUILD_RELAY=OFF >/dev/null
cmake --build "$build/project" --target plovrin-bridge >/dev/null
cmake -S "$here" -B "$build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build/bench" >/dev/null
exec timeout 900 "$build/bench/ssh_bench" "$build/project/src/lib/plovrin-bridge" "$@"
