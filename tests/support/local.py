"""Small pieces every script that drives the helper needs: free loopback
ports, stopping a process for good, polling for a condition, the tray host,
the loopback interface of a new network namespace, the Debian release."""

import fcntl
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import time

# The XEmbed tray hosts the tray tests dock the icon in, at the top right:
# trayer, or stalonetray where the release has no trayer (Debian forky on).
# Each with the WM_CLASS instance name of the window the icons dock in.
TRAY_HOSTS = (
    ("trayer", ["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                "--width", "200", "--heighttype", "pixel", "--height", "32"], "panel"),
    ("stalonetray", ["stalonetray", "--geometry", "6x1-0+0", "--icon-size", "32",
                     "--grow-gravity", "NE", "--icon-gravity", "NE", "--log-level", "err"],
     "stalonetray"),
)


class TrayHost:
    """The first XEmbed tray host installed: its `command` and the
    `window_class` of its panel."""

    def __init__(self):
        for name, command, window_class in TRAY_HOSTS:
            if shutil.which(name):
                self.name, self.command, self.window_class = name, command, window_class
                return
        raise RuntimeError("no XEmbed tray host: install one of "
                           + ", ".join(name for name, _, _ in TRAY_HOSTS))


def free_ports(count=3):
    """Ports nobody listens on right now, chosen by the kernel."""
    holders = []
    for _ in range(count):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        holders.append(s)
    ports = [s.getsockname()[1] for s in holders]
    for s in holders:
        s.close()
    return ports


def stop(proc, timeout=10):
    """Terminates a process, kills it if it does not end in time, reaps it."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def how_it_ended(returncode):
    """A process's exit status in words: its status, or the signal that killed it."""
    if returncode < 0:
        try:
            return f"was killed by {signal.Signals(-returncode).name}"
        except ValueError:
            return f"was killed by signal {-returncode}"
    return f"exited with status {returncode}"


# Timeouts are stretched by this factor where everything runs slower: in an
# emulated guest (tests/guest) it is several times.
TIMEOUT_SCALE = float(os.environ.get("VORN_TIMEOUT_SCALE", "1"))


def wait_for(probe, what, timeout=10.0, interval=0.05):
    """Polls probe() until it returns something truthy, and returns that."""
    timeout *= TIMEOUT_SCALE
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout:g} s waiting for {what}")
        time.sleep(interval)


def loopback_up():
    """A new network namespace starts with its loopback interface down."""
    siocgifflags, siocsifflags, iff_up = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack('16sH14x', b'lo', 0)
        flags = struct.unpack('16sH14x', fcntl.ioctl(s, siocgifflags, request))[1]
        fcntl.ioctl(s, siocsifflags, struct.pack('16sH14x', b'lo', flags | iff_up))


# Suites whose Release is signed for a week at a time: a mirror's copy can
# be past its Valid-Until, which apt is told to allow for these alone.
TESTING_SUITES = ("forky", "testing", "sid", "unstable")


def mmdebstrap_aptopts(suite):
    """mmdebstrap's options for `suite`; it keeps them in the root's apt
    configuration, so apt inside the root works too."""
    return ['--aptopt=Acquire::Check-Valid-Until "false"'] if suite in TESTING_SUITES else []


def debian_release():
    """The codename of the Debian release this machine runs ("bookworm",
    "trixie"): packages made here are made for it."""
    with open("/etc/os-release") as f:
        return re.search(r"^VERSION_CODENAME=\"?([^\"\n]*)", f.read(), re.M).group(1)
