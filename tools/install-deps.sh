#!/usr/bin/env bash
# Installs the Debian packages the helper needs: `build` for building it,
# `test` for building it and running every test. Debian 12 (bookworm), 13
# (trixie) and testing (forky); the names that differ between them are
# chosen by release. On a release it does not know it installs every package
# that release has and names the ones it could not find.
set -euo pipefail

release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
case "$release" in
  bookworm)
    # KWin 5.27 pulls in its screen-cast plugin; portal-kde 5 is a Qt 5
    # program and needs Qt 5's Wayland platform.
    kde=(kwin-wayland xdg-desktop-portal-kde qtwayland5 libkf5screen-bin) ;;
  *)
    # trixie and later: KWin 6's screen-cast plugin is in kwin-common, and
    # the portal's chooser dialog needs plasma-workspace's QML modules.
    kde=(kwin-wayland kwin-common xdg-desktop-portal-kde plasma-workspace libkscreen-bin) ;;
esac
# GNOME Shell 45 and later load the helper's own extension, tested in a
# headless shell with a GTK window; Debian 12's 43 keeps the screen share.
case "$release" in
  bookworm) shell=() ;;
  *) shell=(gnome-shell gjs gir1.2-gtk-3.0) ;;
esac
# KWin 6 takes the helper's own plugin for clicks, built against the KWin
# release it is packaged on; Debian 12's KWin 5.27 reads the devices. Forky's
# kwin-dev asks CMake for extra-cmake-modules, libdrm and Vulkan without
# depending on their packages.
case "$release" in
  bookworm) kwin_plugin=() ;;
  *) kwin_plugin=(kwin-dev extra-cmake-modules libdrm-dev libvulkan-dev) ;;
esac
# trayer, the XEmbed tray host of the X11 tests, is gone from forky on;
# stalonetray stands in for it there.
case "$release" in
  bookworm|trixie) tray=(trayer) ;;
  *) tray=(stalonetray) ;;
esac

build=(cmake ninja-build g++ pkg-config qt6-base-dev qt6-base-private-dev qt6-wayland libx11-dev libxi-dev libxrandr-dev
       libxcb-xinput-dev libwayland-dev wayland-protocols plasma-wayland-protocols libpipewire-0.3-dev libglib2.0-dev libinput-dev libudev-dev
       librsvg2-bin dpkg-dev file "${kwin_plugin[@]}")
test=(qt6-websockets-dev libgtest-dev libbenchmark-dev libxtst-dev clang libclang-rt-dev
      xvfb xauth xdotool "${tray[@]}" x11-xserver-utils x11-utils xinput imagemagick
      python3 python3-websockets python3-dbus chromium firefox-esr nodejs node-typescript
      python3-gi gir1.2-glib-2.0 dbus-daemon pipewire-bin wireplumber mutter
      xdg-desktop-portal xdg-desktop-portal-gnome
      "${kde[@]}" "${shell[@]}"
      mmdebstrap lintian appstream desktop-file-utils man-db gsettings-desktop-schemas
      dconf-service dconf-gsettings-backend
      qemu-system-x86 busybox-static cpio zstd python3-evdev udev systemd libinput-tools)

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
# What the release has no candidate for is named, not left to stop apt at
# the first such name with the rest not installed.
available=() absent=()
for package in "${missing[@]}"; do
  # Read whole: a reader that stops at the first match would end apt-cache
  # with SIGPIPE, a failure under pipefail.
  candidate=$(apt-cache policy "$package" 2>/dev/null | sed -n 's/^ *Candidate: //p') || candidate=
  if [ -n "$candidate" ] && [ "$candidate" != "(none)" ]; then
    available+=("$package")
  else
    absent+=("$package")
  fi
done
if [ ${#available[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${available[@]}"
fi
if [ ${#absent[@]} -gt 0 ]; then
  echo "$0: not found in ${release:-this release}: ${absent[*]}" >&2
  exit 1
fi
