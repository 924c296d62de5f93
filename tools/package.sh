#!/usr/bin/env bash
# Builds the Debian package into BUILD_DIR (default build-package/) and prints
# the path of the .deb. Further arguments go to cmake, e.g. -DVORN_URL=...
#
# The package installs under /usr, so the copy it installs is the one that
# registers itself to open at login on its first launch.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-package}
shift || true

# Built the way Debian builds its own packages: its hardening flags, no
# CMake build type on top of them.
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" \
  -DBUILD_TESTING=OFF -DVORN_BENCHMARKS=OFF -DVORN_SANITIZE=OFF "$@" >/dev/null
rm -f "$dir"/*.deb
cmake --build "$dir" --target package >/dev/null
ls "$(cd "$dir" && pwd)"/*.deb
