"""A private D-Bus session bus for a test, and the fake desktop services of
fake_tray.py on it."""

import json
import os
import queue
import subprocess
import sys
import threading
import time

from local import TIMEOUT_SCALE, stop

# No service folders: whatever the test needs it starts itself, and nothing
# is activated behind its back.
CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>{listen}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

FAKE_TRAY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_tray.py")
FAKE_LOGIND = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_logind.py")


class SessionBus:
    """dbus-daemon on a socket under `root`; `address` once entered."""

    def __init__(self, root):
        self.root = os.path.join(root, "bus")

    def __enter__(self):
        os.makedirs(self.root, exist_ok=True)
        config = os.path.join(self.root, "session.conf")
        with open(config, "w") as f:
            f.write(CONFIG.format(listen=f"unix:dir={self.root}"))
        self.proc = subprocess.Popen(["dbus-daemon", "--config-file", config, "--nofork",
                                      "--print-address"], stdout=subprocess.PIPE, text=True)
        self.address = self.proc.stdout.readline().strip()
        if not self.address:
            stop(self.proc)
            raise RuntimeError("dbus-daemon did not start")
        return self

    def __exit__(self, *exc):
        stop(self.proc)
        self.proc.stdout.close()
        return False

    def connect(self):
        import dbus
        return dbus.bus.BusConnection(self.address)


class FakeTray:
    """fake_tray.py on `bus` with the given options; its events are read
    as they come."""

    script = FAKE_TRAY

    def __init__(self, bus, *options):
        self.bus = bus
        self.options = options
        self.events = queue.Queue()
        self.seen = []

    def __enter__(self):
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.bus.address)
        self.proc = subprocess.Popen([sys.executable, self.script, *self.options], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        threading.Thread(target=self._read, daemon=True).start()
        return self

    def _read(self):
        for line in self.proc.stdout:
            event = json.loads(line)
            event["at"] = time.monotonic()
            self.events.put(event)

    def __exit__(self, *exc):
        stop(self.proc)
        self.proc.stdin.close()
        self.proc.stdout.close()
        return False

    def wait(self, kind, timeout=10.0):
        """The next event of `kind` (others are kept in `seen`)."""
        timeout *= TIMEOUT_SCALE
        deadline = time.monotonic() + timeout
        while True:
            try:
                event = self.events.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError(f"timed out after {timeout:g} s waiting for {kind}")
            self.seen.append(event)
            if event["event"] == kind:
                return event

    def all(self, kind):
        """Every event of `kind` so far, without waiting."""
        while True:
            try:
                self.seen.append(self.events.get_nowait())
            except queue.Empty:
                return [e for e in self.seen if e["event"] == kind]


class FakeLogind(FakeTray):
    """fake_logind.py on `bus`, the system bus of a helper started with
    DBUS_SYSTEM_BUS_ADDRESS set to it: its session locks and unlocks as a
    lock screen sets logind's LockedHint."""

    script = FAKE_LOGIND

    def __enter__(self):
        super().__enter__()
        self.wait("ready")
        return self

    def set_locked(self, locked):
        self.proc.stdin.write("lock\n" if locked else "unlock\n")
        self.proc.stdin.flush()
        while self.wait("locked")["locked"] != locked:
            pass


ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


class TrayItem:
    """The helper's item as a host sees it."""

    def __init__(self, bus, service):
        """`bus`: a dbus-python connection to the bus the item is on."""
        self.bus = bus
        self.service = service
        self.object = bus.get_object(service, "/StatusNotifierItem")

    def prop(self, name):
        import dbus
        return self.object.Get(ITEM, name, dbus_interface=dbus.PROPERTIES_IFACE)

    def tooltip(self):
        return str(self.prop("ToolTip")[2])

    def pixmap(self):
        """The largest icon image: (width, height, ARGB32 bytes, big-endian)."""
        w, h, data = max(self.prop("IconPixmap"), key=lambda p: p[0] * p[1])
        return int(w), int(h), bytes(data)

    def menu(self):
        return self.bus.get_object(self.service, str(self.prop("Menu")))

    def rows(self):
        """The menu's rows: (id, properties) in order."""
        _, (_, _, children) = self.menu().GetLayout(0, -1, [], dbus_interface=MENU)
        return [(int(c[0]), {str(k): v for k, v in c[1].items()}) for c in children]

    def click(self, label):
        import dbus
        row_id = next(i for i, props in self.rows() if props.get("label") == label)
        self.menu().Event(row_id, "clicked", dbus.Int32(0, variant_level=1),
                          dbus.UInt32(int(time.time())), dbus_interface=MENU)
