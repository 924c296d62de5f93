#!/usr/bin/python3
"""The headless GNOME desktop the Wayland tests run on: it comes up with the
monitors asked for, its portal grants a seeded restore token without a
dialog and declines when the dialog is dismissed, its pointer can be driven,
and nothing of it is left after exit.

    gnome_desktop_test.py [--artifacts DIR] [unittest args]
"""

import argparse
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from gnome import GnomeDesktop  # noqa: E402
from local import stop, wait_for  # noqa: E402
from portal import PortalError, ScreenCastPortal  # noqa: E402
from session import Bus  # noqa: E402

ARTIFACTS = tempfile.gettempdir()
BTN_LEFT = 0x110


class GnomeDesktopTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        started = time.monotonic()
        cls.desktop = GnomeDesktop(monitors=[(1280, 720), (1024, 768)],
                                   artifacts=ARTIFACTS).__enter__()
        print(f"GNOME desktop up in {time.monotonic() - started:.2f} s", file=sys.stderr)

    @classmethod
    def tearDownClass(cls):
        cls.desktop.__exit__(None, None, None)

    def portal(self):
        bus = Bus(self.desktop.env["DBUS_SESSION_BUS_ADDRESS"])
        self.addCleanup(bus.close)
        portal = ScreenCastPortal(bus)
        self.addCleanup(portal.close)
        return portal

    def no_sessions_left(self):
        wait_for(lambda: not self.desktop.screencast_sessions(), "no screen-cast session")

    def test_client_environment(self):
        env = self.desktop.env
        self.assertNotIn("DISPLAY", env)
        self.assertEqual((env["XDG_SESSION_TYPE"], env["XDG_CURRENT_DESKTOP"]), ("wayland", "GNOME"))
        self.assertTrue(os.path.exists(os.path.join(env["XDG_RUNTIME_DIR"], env["WAYLAND_DISPLAY"])))
        self.assertEqual(os.stat(env["XDG_RUNTIME_DIR"]).st_mode & 0o777, 0o700)
        for key in ("HOME", "XDG_CONFIG_HOME", "DBUS_SESSION_BUS_ADDRESS"):
            self.assertIn(self.desktop.root, env[key])

    def test_monitors_side_by_side(self):
        monitors = self.desktop.monitors()
        self.assertEqual([(m.x, m.y, m.width, m.height, m.scale, m.primary) for m in monitors],
                         [(0, 0, 1280, 720, 1.0, True), (1280, 0, 1024, 768, 1.0, False)])
        self.assertEqual(len({(m.vendor, m.product, m.serial) for m in monitors}), 2)

    def test_seeded_token_starts_without_dialog(self):
        token = self.desktop.seed_screencast_token()
        portal = self.portal()
        self.assertTrue(portal.property("AvailableCursorModes") & 4)
        portal.create_session()
        portal.select_sources(restore_token=token)
        started = time.monotonic()
        results = portal.start()
        print(f"Start with the seeded token answered in {time.monotonic() - started:.3f} s",
              file=sys.stderr)
        streams = sorted((props["position"], props["size"]) for _, props in results["streams"])
        self.assertEqual(streams, [((0, 0), (1280, 720)), ((1280, 0), (1024, 768))])
        fd = portal.open_pipewire_remote()
        with socket.socket(fileno=fd) as remote:
            self.assertEqual(remote.family, socket.AF_UNIX)
        self.assertIn(portal.session, self.desktop.screencast_sessions())
        portal.close()
        self.no_sessions_left()

        # The token Start returned restores as well, as the next session would.
        again = self.portal()
        again.create_session()
        again.select_sources(restore_token=results["restore_token"])
        self.assertEqual(len(again.start()["streams"]), 2)

    def test_dismissed_dialog_declines(self):
        portal = self.portal()
        portal.create_session()
        portal.select_sources()  # no token: the dialog shows
        answers = []

        def start():
            try:
                answers.append(portal.start())
            except PortalError as e:
                answers.append(e.response)
        thread = threading.Thread(target=start)
        thread.start()
        self.desktop.decline_screencast_dialog()
        thread.join(30)
        self.assertEqual(answers, [1])
        self.no_sessions_left()

    def test_pointer_moves_on_each_monitor(self):
        pointer = self.desktop.pointer()
        for x, y in [(10, 10), (1279, 719), (1280, 0), (2303, 767)]:
            pointer.move(x, y)
        pointer.button(BTN_LEFT, True)
        pointer.button(BTN_LEFT, False)
        for x, y in [(-1, 0), (2304, 0), (1000, 720)]:
            with self.assertRaises(ValueError, msg=(x, y)):
                pointer.move(x, y)
        # The fixture's own screen cast is not counted as left over.
        self.assertEqual(self.desktop.screencast_sessions(), [])

    def test_pipewire_streams_of_a_process(self):
        recorder = subprocess.Popen(["pw-record", "--target", "0", "/dev/null"], env=self.desktop.env,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            streams = wait_for(lambda: self.desktop.pipewire_streams(recorder.pid), "pw-record's node")
            self.assertEqual([s["media.class"] for s in streams], ["Stream/Input/Audio"])
        finally:
            stop(recorder)
        wait_for(lambda: not self.desktop.pipewire_streams(recorder.pid), "the node to go")
        self.assertEqual(self.desktop.pipewire_streams(os.getpid()), [])


class TeardownTest(unittest.TestCase):
    def test_nothing_left_after_exit(self):
        with GnomeDesktop(monitors=[(800, 600)]) as desktop:
            self.assertEqual([(m.width, m.height) for m in desktop.monitors()], [(800, 600)])
            desktop.pointer().move(400, 300)
            procs = [proc for _, proc in desktop.procs]
            root = desktop.root
        self.assertEqual([p.args[0] for p in procs if p.poll() is None], [])
        self.assertFalse(os.path.exists(root))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--artifacts", default=ARTIFACTS)
    args, rest = parser.parse_known_args()
    ARTIFACTS = os.path.abspath(args.artifacts)
    os.makedirs(ARTIFACTS, exist_ok=True)
    unittest.main(argv=[sys.argv[0], *rest])
