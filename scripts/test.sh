#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test suite: the native
# tests (CTest: dispatch, SSH against a real sshd, local sessions and tmux,
# keyring, relay), the same again under AddressSanitizer and UBSan, then a
# short session of the real window under them (LeakSanitizer at its end), the
# interface's tests (Vitest) and the end-to-end run of the real application
# under Xvfb driven by WebKitWebDriver; and checks the sources' formatting.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh
status=0
echo "== formatting (scripts/format.sh fixes it)"
scripts/format.sh --check || status=1
echo "== native tests"
ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 600 || status=1
echo "== native tests under AddressSanitizer and UBSan"
scripts/sanitize.sh address || status=1
echo "== the real window under AddressSanitizer, UBSan and LeakSanitizer"
scripts/sanitize.sh window || status=1
echo "== interface lint and tests"
(cd ui && npx eslint src) || status=1
(cd ui && npx vitest run) || status=1
echo "== end-to-end"
node tests/e2e/run.mjs || status=1
# The tests log in as a user whose password is written in them: it does not
# outlive the run (each suite makes it again when it is missing). userdel
# refuses a user that still runs something, so what is left is ended first.
flock /tmp/plovrintest-user.lock sh -c \
  'pkill -KILL -u plovrintest; sleep 0.2; userdel -r plovrintest' >/dev/null 2>&1 || true
exit $status
