#!/usr/bin/env bash
# Installs what is missing, builds the helper and its tests, runs every test.
# With --sanitize the same suite runs under AddressSanitizer and
# UndefinedBehaviorSanitizer, in build-asan/. Further arguments go to ctest,
# e.g. `-L 'wayland|e2e|package'` for those labels alone.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh test

dir=build flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_SANITIZE=OFF -DVORN_BENCHMARKS=ON)
skip=()
if [ "${1:-}" = --sanitize ]; then
  shift
  dir=build-asan flags=(-DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=ON -DVORN_BENCHMARKS=OFF)
  # Tests that run none of the helper's code: the test desktops' own proofs
  # and the web client's logic in node. And the heavy suites, which run
  # once, in the plain build: the guest Linux lane, whose emulated kernel is
  # too slow for the sanitizers' cost on top; the headless GNOME and KDE
  # sessions; and the browsers, whose side of the helper (the server) the
  # loopback tests cover.
  skip=(-LE 'fixture|web|guest|e2e|wayland')
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export LSAN_OPTIONS=suppressions=$PWD/tools/lsan.supp
fi
# Installed into the build tree, so the tests can try an installed copy.
flags+=(-DBUILD_TESTING=ON -DCMAKE_INSTALL_PREFIX="$PWD/$dir/stage")
started=$SECONDS
cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$dir"
echo "== $dir built: $(( SECONDS - started )) s"
started=$SECONDS
status=0
ctest --test-dir "$dir" --output-on-failure --no-tests=error -j2 --timeout 300 "${skip[@]}" "$@" || status=$?
echo "== $dir tests run: $(( SECONDS - started )) s"
# ctest shows nothing of a skipped test's output: its reason, from the log.
awk '/^[0-9]+\/[0-9]+ Testing: / { name = $3 } /^skipped: / { print "== " name " " $0 }' \
  "$dir/Testing/Temporary/LastTest.log" 2>/dev/null || true
exit $status
