#!/usr/bin/python3
"""The helper's GNOME Shell extension (data/gnome-shell) in a headless GNOME
Shell with two virtual monitors, the primary on the right, one shell for
every case. A stand-in owns the helper's bus name and plays its side:

    gnome_extension_test.py [--artifacts DIR] [unittest args]

Exits 77 (skipped) where GNOME Shell is older than 45 or absent: those keep
the screen share.
"""

import argparse
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from gnome import GnomeDesktop  # noqa: E402
from local import wait_for  # noqa: E402
from session import Gio, GLib  # noqa: E402

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "data",
                      "gnome-shell")
with open(os.path.join(SOURCE, "metadata.json")) as f:
    UUID = json.load(f)["uuid"]
HELPER = "example.vorn.Helper"
PATH = "/example/vorn/Helper/Pointer"
INTERFACE = "example.vorn.Helper.Pointer"
EXTENSION_PATH = "/example/vorn/Helper/Extension"
EXTENSION_INTERFACE = "example.vorn.Helper.Extension"
INTERVAL_US = 1000000 // 120
STATE_ACTIVE = 1
BTN_LEFT, BTN_SIDE = 0x110, 0x113
KEY_LEFTSHIFT = 42
XML = f"""<node><interface name="{INTERFACE}">
  <method name="Wanted"><arg type="b" direction="out"/><arg type="u" direction="out"/></method>
  <method name="Moved"><arg type="d"/><arg type="d"/><arg type="x"/></method>
  <method name="Clicked"><arg type="b"/><arg type="i"/><arg type="u"/><arg type="d"/>
    <arg type="d"/><arg type="x"/></method>
  <signal name="Tracking"><arg type="b"/><arg type="u"/></signal>
</interface></node>"""
ARGS = argparse.Namespace(artifacts=tempfile.gettempdir())


class StandIn:
    """The helper's bus side: owns its name, says whether it tracks, and
    queues every call with its sender and its arrival on CLOCK_MONOTONIC."""

    def __init__(self, address):
        self.calls = queue.Queue()
        self.tracking = False
        ready = threading.Event()
        self.context = GLib.MainContext()
        self.loop = GLib.MainLoop(self.context)

        def run():
            self.context.push_thread_default()
            self.conn = Gio.DBusConnection.new_for_address_sync(
                address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
                | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
            info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
            self.conn.register_object(PATH, info, self._called, None, None)
            self._name("RequestName", GLib.Variant("(su)", (HELPER, 4)))
            ready.set()
            self.loop.run()
            self.context.pop_thread_default()

        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()
        ready.wait(10)

    def _called(self, _conn, sender, _path, _iface, method, params, invocation):
        if method == "Wanted":
            invocation.return_value(GLib.Variant("(bu)", (self.tracking, INTERVAL_US)))
            return
        self.calls.put((method, sender, time.clock_gettime(time.CLOCK_MONOTONIC),
                        params.unpack()))
        invocation.return_value(None)

    def _name(self, method, args):
        self.conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus", method, args, None, 0, -1, None)

    def _track(self, tracking):
        """The helper's own call to the extension, from the connection that
        owns the helper's name; False where no extension answers (off)."""
        try:
            self.conn.call_sync("org.gnome.Shell", EXTENSION_PATH, EXTENSION_INTERFACE, "Track",
                                GLib.Variant("(bu)", (tracking, INTERVAL_US)), None, 0, 5000, None)
        except GLib.Error:
            return False
        return True

    def come_back(self, tracking, call=True):
        """Lets the name go and takes it again, tracking or not, as a helper
        that quits and starts does; without `call`, it answers Wanted as
        tracking but never calls the extension, as a program holding the
        name might."""
        self.tracking = tracking
        self.context.invoke_full(GLib.PRIORITY_DEFAULT, lambda: (
            self._name("ReleaseName", GLib.Variant("(s)", (HELPER,))),
            self._name("RequestName", GLib.Variant("(su)", (HELPER, 4))),
            tracking and call and self._track(True)) and False)

    def track(self, tracking):
        self.tracking = tracking
        self._track(tracking)

    def drain(self, settle=0.3):
        """Every call that arrives until none has for `settle` seconds."""
        calls = []
        while True:
            try:
                calls.append(self.calls.get(timeout=settle))
            except queue.Empty:
                return calls

    def close(self):
        self.loop.quit()
        self.thread.join(5)


class GnomeExtensionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desktop = GnomeDesktop(artifacts=ARGS.artifacts, shell=True, extensions=[SOURCE],
                                   portal=False)
        cls.desktop.__enter__()
        try:
            d = cls.desktop
            right = d.monitors()[1]
            d.set_primary(right.connector)
            wait_for(lambda: d.monitors()[1].primary, "the right monitor primary", 10)
            cls.primary = d.monitors()[1]
            cls.pointer = d.renew_pointer()
            cls.helper = StandIn(d.env["DBUS_SESSION_BUS_ADDRESS"])
            cls.shell_owner = d.bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                         "org.freedesktop.DBus", "GetNameOwner",
                                         GLib.Variant("(s)", ("org.gnome.Shell",)), "s")[0]
            assert d.extension_call("EnableExtension", UUID)
            wait_for(lambda: d.extension(UUID).get("state") == STATE_ACTIVE,
                     "the extension active", 10)
        except BaseException:
            cls.desktop.__exit__(None, None, None)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.helper.close()
        cls.desktop.__exit__(None, None, None)

    def setUp(self):
        self.helper.track(True)
        self.helper.drain()

    def moves(self, calls):
        self.assertTrue(all(sender == self.shell_owner for _, sender, _, _ in calls), calls)
        return [(x, y) for method, _, _, (x, y, _) in calls if method == "Moved"]

    def test_positions_at_the_true_point_on_both_monitors(self):
        # From the left monitor into the primary well below its top-left
        # corner: GNOME's hot corner there has a barrier, and opens the
        # overview.
        left = self.desktop.monitors()[0]
        for point in ((left.x + 10, left.y + 20), (self.primary.x + 100.5, self.primary.y + 300.25),
                      (self.primary.x + self.primary.width - 1, self.primary.y + 7)):
            with self.subTest(point=point):
                self.pointer.move(*point)
                self.assertEqual(self.moves(self.helper.drain())[-1:], [point])

    def test_a_burst_is_thinned_to_the_tick_and_ends_where_the_pointer_stopped(self):
        start = time.clock_gettime(time.CLOCK_MONOTONIC)
        points = [(self.primary.x + 10 + i, self.primary.y + 400) for i in range(60)]
        for point in points:
            self.pointer.move(*point)
        calls = [c for c in self.helper.drain() if c[0] == "Moved"]
        took = calls[-1][2] - start
        self.assertEqual(self.moves(calls)[-1], points[-1])
        self.assertLessEqual(len(calls), took * 1e6 / INTERVAL_US + 2, calls)
        times = [t for _, _, _, (_, _, t) in calls]
        self.assertEqual(times, sorted(times))
        # Still: nothing more.
        self.assertEqual(self.helper.drain(0.5), [])

    def test_presses_and_a_first_finger_are_sent_in_order_keys_are_not(self):
        x, y = self.primary.x + 200.5, self.primary.y + 300
        self.pointer.move(x, y)
        self.helper.drain()
        started = time.clock_gettime(time.CLOCK_MONOTONIC)
        self.pointer.button(BTN_LEFT, True)
        self.pointer.key(KEY_LEFTSHIFT)
        self.pointer.button(BTN_LEFT, False)
        self.pointer.button(BTN_SIDE, True)
        self.pointer.button(BTN_SIDE, False)
        self.pointer.touch(0, x + 10, y + 20)
        self.pointer.touch(1, x + 50, y + 20)  # a second finger is no click
        self.pointer.touch(1)
        self.pointer.touch(0)
        calls = self.helper.drain()
        self.assertTrue(all(sender == self.shell_owner for _, sender, _, _ in calls), calls)
        clicks = [args for method, _, _, args in calls if method == "Clicked"]
        self.assertEqual([c[:5] for c in clicks], [
            (True, 1, BTN_LEFT, x, y), (False, 1, BTN_LEFT, x, y),
            (True, 8, BTN_SIDE, x, y), (False, 8, BTN_SIDE, x, y),
            (True, 1, 0, x + 10, y + 20), (False, 1, 0, x + 10, y + 20)], calls)
        # Their own times, in order, on the clock the test reads, before
        # the stand-in had them.
        times = [c[5] for c in clicks]
        self.assertEqual(times, sorted(times))
        arrived = [at for method, _, at, _ in calls if method == "Clicked"]
        for t, at in zip(times, arrived):
            self.assertLess(started * 1e6, t)
            self.assertLess(t, at * 1e6)
        # Every call in the order of its event's time.
        stamps = [args[2] if method == "Moved" else args[5] for method, _, _, args in calls]
        self.assertEqual(stamps, sorted(stamps), calls)

    def test_nothing_is_sent_unless_the_helper_tracks(self):
        self.helper.track(False)
        self.helper.drain()
        self.pointer.move(self.primary.x + 3, self.primary.y + 500)
        self.pointer.button(BTN_LEFT, True)
        self.pointer.button(BTN_LEFT, False)
        self.assertEqual(self.helper.drain(0.5), [])
        # Asked again: the position at once, before any move.
        self.helper.track(True)
        self.assertEqual(self.moves(self.helper.drain())[-1:],
                         [(self.primary.x + 3, self.primary.y + 500)])

    def test_a_helper_that_comes_back_tracking_gets_the_position_at_once(self):
        self.pointer.move(self.primary.x + 40, self.primary.y + 41)
        self.helper.drain()
        self.helper.come_back(True)
        self.assertEqual(self.moves(self.helper.drain())[-1:],
                         [(self.primary.x + 40, self.primary.y + 41)])

    def test_only_the_helpers_own_call_is_heard(self):
        """Holding the helper's name is not enough: nothing is sent before
        the owner itself asks, and a call from anyone else is refused."""
        self.helper.come_back(True, call=False)
        self.helper.drain()
        self.pointer.move(self.primary.x + 70, self.primary.y + 70)
        self.pointer.button(BTN_LEFT, True)
        self.pointer.button(BTN_LEFT, False)
        with self.assertRaisesRegex(GLib.Error, "AccessDenied"):
            self.desktop.bus.call("org.gnome.Shell", EXTENSION_PATH, EXTENSION_INTERFACE,
                                  "Track", GLib.Variant("(bu)", (True, INTERVAL_US)))
        self.pointer.move(self.primary.x + 71, self.primary.y + 70)
        self.assertEqual(self.helper.drain(0.5), [])
        self.helper.track(True)
        self.assertEqual(self.moves(self.helper.drain())[-1:],
                         [(self.primary.x + 71, self.primary.y + 70)])

    def test_zz_disabled_it_sends_nothing(self):
        self.assertTrue(self.desktop.extension_call("DisableExtension", UUID))
        wait_for(lambda: self.desktop.extension(UUID).get("state") != STATE_ACTIVE,
                 "the extension inactive", 10)
        self.helper.drain()
        self.helper.track(True)
        self.pointer.move(self.primary.x + 60, self.primary.y + 60)
        self.pointer.button(BTN_LEFT, True)
        self.pointer.button(BTN_LEFT, False)
        self.assertEqual(self.helper.drain(0.5), [])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--artifacts", default=ARGS.artifacts)
    ARGS, rest = parser.parse_known_args()
    os.makedirs(ARGS.artifacts, exist_ok=True)
    if not shutil.which("gnome-shell"):
        print("skipped: GNOME Shell is not installed", file=sys.stderr)
        sys.exit(77)
    version = subprocess.run(["gnome-shell", "--version"], capture_output=True,
                             text=True).stdout.split()[-1]
    if int(version.split(".")[0]) < 45:
        print(f"skipped: GNOME Shell {version} takes no module extensions (45 and later); "
              "there the helper keeps the screen share", file=sys.stderr)
        sys.exit(77)
    unittest.main(argv=[sys.argv[0], *rest])


if __name__ == "__main__":
    main()
