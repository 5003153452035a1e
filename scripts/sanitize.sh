#!/usr/bin/env bash
# Builds the native half and its tests with a sanitizer, in a build directory
# of its own, and runs the native tests there (the application itself, which
# needs a display, is left out; the tests drive the real plovrin-bridge):
#   scripts/sanitize.sh address   # AddressSanitizer + UBSan in build-asan/ (scripts/test.sh runs it)
#   scripts/sanitize.sh thread    # ThreadSanitizer in build-tsan/
#   scripts/sanitize.sh window    # the application too, in build-asan/: the GTK adapters'
#                                 # tests, then a short session in the real window under
#                                 # Xvfb (tests/sanitizers/window.test.mjs; scripts/test.sh runs it)
# Further arguments go to ctest, e.g. `scripts/sanitize.sh thread -R ssh_tests`.
# Any report ends the process that made it, so the test fails. What the
# sanitizers may not look at (inside GLib and libssh) is listed, with the
# reason for each line, in tests/sanitizers/.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-address}
shift || true
app=OFF
case "$mode" in
  address)
    dir=build-asan
    flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
    ;;
  window)
    # The same build as address, with the application: only src/framework and
    # the program are built again.
    dir=build-asan
    flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
    app=ON
    ;;
  thread)
    dir=build-tsan
    flags="-fsanitize=thread -fno-omit-frame-pointer"
    ;;
  *)
    echo "usage: $0 address|thread|window [ctest arguments]" >&2
    exit 2
    ;;
esac
jobs=${JOBS:-$(nproc)}
supp="$PWD/tests/sanitizers"
# -O1 with line tables only: a third of the build time of -O2 -g, and the
# reports still name file and line.
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLOVRIN_BUILD_APP=$app \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$dir" -j "$jobs"
# GLib's slice allocator reuses blocks behind the sanitizers' back: plain
# malloc lets them see every block (and its reuse between threads).
export G_SLICE=always-malloc
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1:suppressions=$supp/tsan.supp"
if [ "$mode" = window ]; then
  ctest --test-dir "$dir" --output-on-failure --timeout 300 -R '^(GlibRef|PageEventsMessage)\.' "$@"
  PLOVRIN_ASAN_APP="$PWD/$dir/src/lib/plovrin" node --test tests/sanitizers/window.test.mjs
  exit
fi
ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 900 "$@"
