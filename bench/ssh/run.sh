#!/usr/bin/env bash
# Builds plovrin-bridge and the benchmark, then runs it.
# Usage: bench/ssh/run.sh [megabytes=200 | echo]
exec "$(dirname "$0")/../bridge_bench.sh" ssh 900 "$@"
