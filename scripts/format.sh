#!/usr/bin/env bash
# Formats the tracked sources: C and C++ with clang-format (.clang-format),
# TypeScript and JavaScript with Prettier (.prettierrc.json). With --check it
# changes nothing and fails, naming the files, when one is not formatted.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t native < <(git ls-files '*.cpp' '*.h' '*.c')
mapfile -t web < <(git ls-files '*.ts' '*.tsx' '*.mjs' '*.js' | grep -E '^(ui|bench|tests)/')
prettier=ui/node_modules/.bin/prettier
if [ "${1:-}" = "--check" ]; then
  status=0
  clang-format --dry-run --Werror "${native[@]}" || status=1
  "$prettier" --check --log-level warn "${web[@]}" || status=1
  exit $status
fi
clang-format -i "${native[@]}"
"$prettier" --write --log-level warn "${web[@]}"
