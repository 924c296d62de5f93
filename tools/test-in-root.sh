#!/usr/bin/env bash
# Runs the whole suite (tools/test.sh) in a fresh minimal Debian root of the
# given release, as a new user on that release would: a clean clone of this
# checkout's HEAD, the packages installed by tools/install-deps.sh there.
#   tools/test-in-root.sh SUITE [tools/test.sh arguments]    e.g. trixie
#
# Needs root (mmdebstrap, mounts, chroot) and Debian's mirror. The minimal
# root (minbase with git) is built once and kept as a tarball in
# build/roots/ (VORN_ROOT_CACHE), with the packages apt downloads and the
# package test's own root; each run unpacks a fresh copy, runs in a private
# mount namespace so every mount goes with it, and deletes the copy after.
# The logs stay in build/roots/SUITE-logs/; with VORN_KEEP_ROOT=1 the
# copy stays too, in build/roots/SUITE-root/, to look into.
set -euo pipefail
cd "$(dirname "$0")/.."
suite=${1:?usage: $0 SUITE [test.sh arguments]}
shift
cache=$(mkdir -p "${VORN_ROOT_CACHE:-build/roots}" && cd "${VORN_ROOT_CACHE:-build/roots}" && pwd)
tarball=$cache/$suite-minbase.tar
work=$cache/$suite-root
logs=$cache/$suite-logs
max_age_days=30  # older minimal roots are built again

if [ "$(id -u)" -ne 0 ]; then
  echo "$0: needs root (mmdebstrap, mounts, chroot)" >&2
  exit 2
fi
command -v mmdebstrap >/dev/null || tools/install-deps.sh test

elapsed() { echo "== $1: $(( SECONDS - $2 )) s"; }

started=$SECONDS
if [ ! -f "$tarball" ] || [ -n "$(find "$tarball" -mtime +$max_age_days)" ]; then
  # With no mirror given, mmdebstrap takes Debian's, with the release's
  # updates and security suites. A testing suite's Release is signed for a
  # week at a time and a mirror's copy can be older: allow that for those
  # suites alone. mmdebstrap keeps the option in the root's apt
  # configuration, so apt inside the root accepts it too.
  aptopts=()
  case "$suite" in
    forky|testing|sid|unstable) aptopts=(--aptopt='Acquire::Check-Valid-Until "false"') ;;
  esac
  mmdebstrap --variant=minbase --format=tar --include=git,ca-certificates --quiet "${aptopts[@]}" \
    "$suite" "$tarball.partial"
  mv "$tarball.partial" "$tarball"
fi
elapsed "$suite root ready" $started

# The copy of the root, unpacked anew each run.
if [ -d "$work" ]; then rm -rf --one-file-system "$work"; fi
mkdir -p "$work" "$logs" "$cache/$suite-archives/partial" "$cache/$suite-package-cache"
tar --numeric-owner -xpf "$tarball" -C "$work"
git clone -q --no-hardlinks "$PWD" "$work/src"
cp /etc/resolv.conf "$work/etc/resolv.conf"
# The copy is thrown away after the run: dpkg need not sync each file it
# unpacks (of some two thousand packages) to the disk.
echo force-unsafe-io >"$work/etc/dpkg/dpkg.cfg.d/throwaway-root"
elapsed "$suite root unpacked with a clone of $(git rev-parse --short HEAD)" $started

# Inside a private mount namespace: the kernel's file systems and the device
# nodes the desktops and browsers use, fresh /tmp and /dev/shm, and the
# caches that outlive the run bound in from build/roots/.
status=0
unshare --mount --propagation private bash -euo pipefail -c '
  root=$1 cache=$2 suite=$3 logs=$4; shift 4
  # The root a mount point of its own, so that tests may unshare inside it.
  mount --bind "$root" "$root"
  mount -t proc proc "$root/proc"
  mount --rbind /sys "$root/sys"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs tmpfs "$root/dev/shm"
  mount -t tmpfs tmpfs "$root/tmp"
  mount -t tmpfs tmpfs "$root/run"
  mount --bind "$cache/$suite-archives" "$root/var/cache/apt/archives"
  mkdir -p "$root/src/build/tests/package/cache"
  mount --bind "$cache/$suite-package-cache" "$root/src/build/tests/package/cache"
  exec chroot "$root" env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 TERM=dumb CI="${CI:-}" bash -euo pipefail -c "
      cd /src
      started=\$SECONDS
      tools/install-deps.sh test >/var/log/install-deps.log 2>&1 \\
        || { tail -n 40 /var/log/install-deps.log; exit 1; }
      echo \"== packages installed: \$(( SECONDS - started )) s\"
      tools/test.sh \"\$@\"" test-in-root "$@"
' in-root "$work" "$cache" "$suite" "$logs" "$@" || status=$?

# The test logs and the desktops' logs, for when something failed.
cp -a "$work/src/build/Testing/Temporary/." "$work/var/log/install-deps.log" "$logs/" 2>/dev/null || true
[ "${VORN_KEEP_ROOT:-}" = 1 ] || rm -rf --one-file-system "$work"
elapsed "$suite suite done (status $status)" $started
exit $status
