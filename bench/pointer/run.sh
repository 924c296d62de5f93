#!/usr/bin/env bash
# Prints the pointer capture figures: click latency (monitors, poll only,
# xinput), CPU at rest against a bare 120 Hz loop, wake-ups when stopped.
# Usage: bench/pointer/run.sh [build-dir] [--presses N] [--seconds S]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
shift || true
bench="$build/bench/pointer/bench_pointer"
[ -x "$bench" ] || { echo "build $bench first (cmake --build $build)" >&2; exit 1; }

fdfile=$(mktemp)
Xvfb -displayfd 3 -screen 0 3840x1080x24 -nolisten tcp -noreset 3>"$fdfile" 2>/dev/null &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; wait $xvfb 2>/dev/null; rm -f "$fdfile"' EXIT
for _ in $(seq 100); do [ -s "$fdfile" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$fdfile")"
xrandr --setmonitor LEFT 1920/508x1080/286+0+0 screen >/dev/null
xrandr --setmonitor '*RIGHT' 1920/508x1080/286+1920+0 none >/dev/null
"$bench" "$@"
