#!/usr/bin/env bash
# Builds the interface into dist/ and the native half into build/.
set -euo pipefail
cd "$(dirname "$0")/.."
(cd ui && npx tsc -b && npx tsc -p tsconfig.injected.json && npx vite build --logLevel warn)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build
