#!/bin/busybox sh
# The guest's first process: loads the modules it was packed with, mounts the
# host's root (read-only, 9p) and the run's share (read-write, at the same
# path as on the host), and runs the share's run.sh in a chroot of the host's
# root. Lines for the host start with @@guest; the last one is the status.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev

say() { echo "@@guest $*" >/dev/console; }

while read -r module; do
  insmod "/modules/$module" || say "insmod $module failed"
done </modules/order

# cache=loose: nothing on the host's root changes while the guest runs.
mkdir -p /host
mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=262144,cache=loose host /host \
  || { say "status 125 (no host root)"; poweroff -f; }
mount --bind /proc /host/proc
mount --bind /sys /host/sys
mount --bind /dev /host/dev
mkdir -p /dev/pts /dev/shm
mount -t devpts -o gid=5,mode=620,ptmxmode=666 devpts /host/dev/pts
for dir in /tmp /run /root /dev/shm /var/tmp; do
  mount -t tmpfs -o mode=1777 tmpfs "/host$dir"
done
# Root's home as closed as the host's, but passable: the seat's user runs
# programs from a checkout shared below it.
chmod 711 /host/root
ip link set lo up
# The run's share holds "mounts": its own path on the host, then a line
# "TAG PATH" for each folder shared read-only at its own path (the checkout
# and its build tree, which may lie under a folder the guest made anew
# above). Paths come through a file, not the kernel's command line, so any
# path works.
mkdir -p /share
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 share /share \
  || { say "status 125 (no share)"; poweroff -f; }
{
  read -r share
  while read -r tag path; do
    mkdir -p "/host$path" 2>/dev/null
    mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=262144,cache=loose "$tag" "/host$path" \
      || { say "status 125 (no share of $path)"; poweroff -f; }
  done
} </share/mounts
mkdir -p "/host$share" 2>/dev/null
mount --bind /share "/host$share" || { say "status 125 (no share at $share)"; poweroff -f; }

# systemd's tools do nothing in a chroot unless told it is the real root.
cd /host
chroot /host /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  HOME=/root LANG=C.UTF-8 TERM=dumb GUEST_SHARE="$share" SYSTEMD_IGNORE_CHROOT=1 \
  /bin/sh "$share/run.sh" </dev/null >/dev/console 2>&1
say "status $?"
sync
poweroff -f
