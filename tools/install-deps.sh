#!/usr/bin/env bash
# Installs the Debian packages the helper needs: `build` for building it,
# `test` for building it and running every test.
set -euo pipefail

build=(cmake ninja-build g++ pkg-config qt6-base-dev qt6-base-private-dev qt6-wayland libx11-dev libxi-dev libxrandr-dev
       libxcb-xinput-dev libwayland-dev wayland-protocols plasma-wayland-protocols libpipewire-0.3-dev libglib2.0-dev
       librsvg2-bin dpkg-dev file)
test=(qt6-websockets-dev libgtest-dev libbenchmark-dev libxtst-dev clang libclang-rt-14-dev
      xvfb xauth xdotool trayer x11-xserver-utils x11-utils xinput imagemagick
      python3 python3-websockets python3-dbus chromium firefox-esr nodejs node-typescript
      python3-gi gir1.2-glib-2.0 dbus-daemon pipewire-bin wireplumber mutter
      xdg-desktop-portal xdg-desktop-portal-gnome
      kwin-wayland xdg-desktop-portal-kde qtwayland5
      mmdebstrap lintian appstream desktop-file-utils man-db gsettings-desktop-schemas)

case "${1:-build}" in
  build) wanted=("${build[@]}") ;;
  test) wanted=("${build[@]}" "${test[@]}") ;;
  *) echo "usage: $0 [build|test]" >&2; exit 2 ;;
esac

missing=()
for package in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' \
    || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}"
