"""What a process holds of the input devices, read from outside it: its
descriptors on /dev/input, its inotify watches on that folder, its input
thread (where the helper's libinput context lives, and nowhere else); and
every open of a node under /dev/input by anyone, as inotify sees it.

    device_reads(pid)       # ["/dev/input/event3", "inotify on /dev/input"]
    input_threads(pid)      # [tid, ...] named INPUT_THREAD
    with NodeOpens() as opens:
        ...
        opens.taken()       # ["event3", ...] opened since the last look
"""

import ctypes
import os
import struct

from processes import descriptors

# The name the helper gives the thread its libinput context is made, used
# and freed on (PointerInputThread.cpp).
INPUT_THREAD = "vorn-input"
IN_OPEN = 0x20
EVENT = struct.Struct("iIII")  # inotify_event: wd, mask, cookie, len


def device_reads(pid):
    """What `pid` holds of the input devices: its descriptors on /dev/input
    and its inotify watches on that folder."""
    held = []
    try:
        folder = os.stat("/dev/input")
    except FileNotFoundError:
        folder = None
    for fd, target in descriptors(pid).items():
        if target.startswith("/dev/input"):
            held.append(target)
        elif target == "anon_inode:inotify" and folder:
            with open(f"/proc/{pid}/fdinfo/{fd}") as info:
                for line in info:
                    fields = dict(f.split(":", 1) for f in line.split() if ":" in f)
                    if line.startswith("inotify") and int(fields["ino"], 16) == folder.st_ino:
                        held.append("inotify on /dev/input")
    return held


def input_threads(pid):
    """The threads of `pid` named INPUT_THREAD."""
    found = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                if f.read().strip() == INPUT_THREAD:
                    found.append(int(task))
        except FileNotFoundError:
            pass  # ended meanwhile
    return found


def holders():
    """Every process holding a node under /dev/input, as {pid: command}."""
    found = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if any(t.startswith("/dev/input/") for t in descriptors(pid).values()):
                with open(f"/proc/{pid}/comm") as f:
                    found[int(pid)] = f.read().strip()
        except (FileNotFoundError, PermissionError, ProcessLookupError):
            pass  # ended meanwhile, or not ours to look at
    return found


class NodeOpens:
    """Every open of a node under /dev/input while this watches, by
    anyone: an open that is closed again before anyone looks at /proc
    shows here too."""

    def __enter__(self):
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0 or libc.inotify_add_watch(self.fd, b"/dev/input", IN_OPEN) < 0:
            raise OSError(ctypes.get_errno(), "inotify on /dev/input")
        return self

    def taken(self):
        """The names of the nodes opened since the last call, in order."""
        names = []
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return names
            at = 0
            while at < len(data):
                _, mask, _, size = EVENT.unpack_from(data, at)
                name = data[at + EVENT.size:at + EVENT.size + size].rstrip(b"\0").decode()
                at += EVENT.size + size
                if mask & IN_OPEN and name:
                    names.append(name)

    def __exit__(self, *exc):
        os.close(self.fd)
