#!/usr/bin/env bash
# Installs what is missing, builds the helper and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh build
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DVORN_BENCHMARKS=OFF >/dev/null
cmake --build build --target vorn-helper
exec build/src/vorn-helper "$@"
