#!/usr/bin/env bash
# Installs what is missing, builds, and starts Orvella with a local hook relay
# beside it (the relay stops when the application ends).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh
scripts/install-desktop.sh build/src/lib/plovrin  # the "plovrin" URL scheme
relay_pid=""
if [ -x build/relay/plovrin-relay ]; then
  build/relay/plovrin-relay --listen 127.0.0.1 --port 8787 &
  relay_pid=$!
  trap 'kill $relay_pid 2>/dev/null || true' EXIT
fi
build/src/lib/plovrin "$@"
