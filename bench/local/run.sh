#!/usr/bin/env bash
# Builds plovrin-bridge and the benchmark, then runs it.
# Usage: bench/local/run.sh [megabytes=200] [runs=5]
exec "$(dirname "$0")/../bridge_bench.sh" local 600 "$@"
