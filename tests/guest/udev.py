"""systemd-udevd in the guest, with the package's rule, and the seat's read
access that logind would grant on the nodes the rules tag `uaccess`."""

import os
import shutil
import subprocess
import time
from pathlib import Path

DAEMONS = ["/usr/lib/systemd/systemd-udevd", "/lib/systemd/systemd-udevd"]


def start(rules=()):
    """Starts udevd with `rules` (files) added in /run/udev/rules.d and
    applies them to the devices there are."""
    folder = Path("/run/udev/rules.d")
    folder.mkdir(parents=True, exist_ok=True)
    for rule in rules:
        shutil.copy(rule, folder / Path(rule).name)
    daemon = next(d for d in DAEMONS if os.path.exists(d))
    subprocess.run([daemon, "--daemon"], check=True)
    subprocess.run(["udevadm", "trigger", "--action=add"], check=True)
    # An emulated guest on a busy machine can take longer than udevadm's own
    # wait for the newly started daemon to answer at all: ask again.
    for _ in range(3):
        if subprocess.run(["udevadm", "settle", "--timeout=60"]).returncode == 0:
            return
    raise RuntimeError("udevd never settled the devices")


def properties(node):
    """udev's properties of an event node (E: lines of udevadm info)."""
    out = subprocess.run(["udevadm", "info", "--query=property", f"--name={node}"],
                         capture_output=True, text=True).stdout
    return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)


def tags(node):
    """The node's current tags; TAGS lists every tag ever set, CURRENT_TAGS
    (systemd 247 and later) only the ones the last event left."""
    props = properties(node)
    text = props.get("CURRENT_TAGS", props.get("TAGS", ""))
    return {tag for tag in text.split(":") if tag}


def settled(node, timeout=10):
    """Waits until udev has handled the node (it carries ID_INPUT)."""
    subprocess.run(["udevadm", "settle", "--timeout=30"], check=False)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if properties(node).get("ID_INPUT") == "1":
            return
        time.sleep(0.05)
    raise AssertionError(f"udev did not tag {node} ID_INPUT")


def grant(node, uid):
    """What logind does for the active session's user on a uaccess node."""
    os.chown(node, uid, -1)
    os.chmod(node, 0o660)


def revoke(node):
    os.chown(node, 0, -1)
    os.chmod(node, 0o600)
