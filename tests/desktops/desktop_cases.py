"""What every headless desktop fixture must show, run against each of them:
it comes up with the monitors asked for, its portal grants a seeded restore
token without a dialog and declines when the dialog is dismissed, its pointer
can be driven, and nothing of it is left after exit.

A test script subclasses DesktopCases with unittest.TestCase and says how to
make its desktop and what it should report; main() parses the arguments
every script takes:

    SCRIPT --pipewire-probe PATH [--kwin-client PATH] [--artifacts DIR]
           [--part screencast|rest] [unittest args]

--part runs only the cases that cast the screen, or only the others (see
screencast.py): the first part is skipped where the desktop cannot cast.
"""

import argparse
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from local import stop, wait_for  # noqa: E402
from portal import PortalError, ScreenCastPortal  # noqa: E402
from screencast import PARTS, needs_screencast, run_tests, unavailable_on  # noqa: E402
from session import Bus  # noqa: E402

ARGS = argparse.Namespace(artifacts=tempfile.gettempdir(), kwin_client=None, pipewire_probe=None)
BTN_LEFT = 0x110


def main(cases):
    """Runs the script's DesktopCases subclass cases."""
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--artifacts", default=ARGS.artifacts)
    parser.add_argument("--kwin-client")
    parser.add_argument("--pipewire-probe", required=True)
    parser.add_argument("--part", choices=PARTS)
    ARGS, rest = parser.parse_known_args()
    ARGS.artifacts = os.path.abspath(ARGS.artifacts)
    os.makedirs(ARGS.artifacts, exist_ok=True)
    run_tests([sys.argv[0], *rest], ARGS.part,
              lambda: unavailable_on(lambda: cases.make(cases.MONITORS, ARGS.artifacts)))


class DesktopCases:
    # Set by each script.
    DESKTOP_NAME = None
    MONITORS = None  # sizes asked for
    EXPECTED_MONITORS = None  # [(x, y, width, height, scale, primary)]
    EXPECTED_STREAMS = None  # sorted [(position or None, size)]

    @classmethod
    def make(cls, monitors, artifacts=None):
        raise NotImplementedError

    @classmethod
    def setUpClass(cls):
        started = time.monotonic()
        cls.desktop = cls.make(cls.MONITORS, ARGS.artifacts).__enter__()
        print(f"{cls.DESKTOP_NAME} desktop up in {time.monotonic() - started:.2f} s",
              file=sys.stderr)

    @classmethod
    def tearDownClass(cls):
        cls.desktop.__exit__(None, None, None)

    def portal(self, desktop=None):
        bus = Bus((desktop or self.desktop).env["DBUS_SESSION_BUS_ADDRESS"])
        self.addCleanup(bus.close)
        portal = ScreenCastPortal(bus)
        self.addCleanup(portal.close)
        return portal

    def start_portal(self, restore_token=None, desktop=None):
        portal = self.portal(desktop)
        portal.create_session()
        portal.select_sources(restore_token=restore_token)
        return portal

    def dismissed_start(self, token=None, desktop=None):
        """What a Start answers whose dialog is dismissed, as a list (empty
        when it did not answer)."""
        desktop = desktop or self.desktop
        portal = self.start_portal(token, desktop)
        answers = []

        def start():
            try:
                answers.append(portal.start())
            except PortalError as e:
                answers.append(e.response)
        thread = threading.Thread(target=start)
        thread.start()
        try:
            desktop.decline_screencast_dialog()
        finally:
            thread.join(30)
        return answers

    @staticmethod
    def streams(results):
        return sorted((props.get("position"), props["size"]) for _, props in results["streams"])

    def no_sessions_left(self):
        wait_for(lambda: not self.desktop.screencast_sessions(), "no screen-cast session")

    def test_client_environment(self):
        env = self.desktop.env
        self.assertNotIn("DISPLAY", env)
        self.assertEqual((env["XDG_SESSION_TYPE"], env["XDG_CURRENT_DESKTOP"]),
                         ("wayland", self.DESKTOP_NAME))
        self.assertTrue(os.path.exists(os.path.join(env["XDG_RUNTIME_DIR"], env["WAYLAND_DISPLAY"])))
        self.assertEqual(os.stat(env["XDG_RUNTIME_DIR"]).st_mode & 0o777, 0o700)
        for key in ("HOME", "XDG_CONFIG_HOME", "DBUS_SESSION_BUS_ADDRESS"):
            self.assertIn(self.desktop.root, env[key])

    def test_monitors_side_by_side(self):
        monitors = self.desktop.monitors()
        self.assertEqual([(m.x, m.y, m.width, m.height, m.scale, m.primary) for m in monitors],
                         self.EXPECTED_MONITORS)
        self.assertEqual(len({m.connector for m in monitors}), len(monitors))

    @needs_screencast
    def test_seeded_token_starts_without_dialog(self):
        portal = self.start_portal(self.desktop.seed_screencast_token())
        self.assertTrue(portal.property("AvailableCursorModes") & 4)
        started = time.monotonic()
        results = portal.start()
        print(f"Start with the seeded token answered in {time.monotonic() - started:.3f} s",
              file=sys.stderr)
        # What this desktop's portal says of each stream (docs/protocol.md
        # lists it by version).
        for _, props in results["streams"]:
            print("stream properties:", {key: props[key] for key in sorted(props)}, file=sys.stderr)
        self.assertEqual(self.streams(results), self.EXPECTED_STREAMS)
        with socket.socket(fileno=portal.open_pipewire_remote()) as remote:
            self.assertEqual(remote.family, socket.AF_UNIX)
        self.assertIn(portal.session, self.desktop.screencast_sessions())
        portal.close()
        self.no_sessions_left()

        # The token Start returned restores as well, as the next session would.
        again = self.start_portal(results["restore_token"])
        self.assertEqual(self.streams(again.start()), self.EXPECTED_STREAMS)

    def test_dismissed_dialog_declines(self):
        for name, token in [("no token", None),
                            ("a token naming no monitor", self.desktop.seed_screencast_token(
                                **self.NO_MONITOR))]:
            with self.subTest(name):
                self.assertEqual(self.dismissed_start(token), [1])
                self.no_sessions_left()

    def cast_to_probe(self):
        """Starts a screen cast of every monitor with the seeded token and
        pipewire_probe on its streams; returns the probe, its output lines
        (filled as they come) and {node: monitor}."""
        portal = self.start_portal(self.desktop.seed_screencast_token())
        results = portal.start()
        monitors = self.desktop.monitors()
        # Streams come in the order of the monitors when they have no position.
        by_node = {node: next(m for m in monitors if (m.x, m.y) == props["position"])
                   if "position" in props else monitors[i]
                   for i, (node, props) in enumerate(results["streams"])}
        fd = portal.open_pipewire_remote()
        probe = subprocess.Popen([ARGS.pipewire_probe, str(fd), *map(str, by_node)],
                                 pass_fds=(fd,), env=self.desktop.env,
                                 stdout=subprocess.PIPE, text=True)
        os.close(fd)
        self.addCleanup(probe.stdout.close)
        self.addCleanup(stop, probe)
        lines = []
        threading.Thread(target=lambda: lines.extend(line.strip() for line in probe.stdout),
                         daemon=True).start()
        wait_for(lambda: len([s for s in self.desktop.pipewire_streams(probe.pid)
                              if s["state"] == "running"]) == len(by_node), "the probe streaming")
        return probe, lines, by_node

    @needs_screencast
    def test_portal_streams_belong_to_their_process(self):
        probe, _, by_node = self.cast_to_probe()
        streams = self.desktop.pipewire_streams(probe.pid)
        self.assertEqual([s["media.class"] for s in streams], ["Stream/Input/Video"] * len(by_node))
        self.assertEqual(self.desktop.pipewire_streams(os.getpid()), [])
        stop(probe)
        wait_for(lambda: not self.desktop.pipewire_streams(probe.pid), "the probe's streams to go")

    @needs_screencast
    def test_pointer_lands_where_asked(self):
        probe, lines, by_node = self.cast_to_probe()
        pointer = self.desktop.pointer()
        for node, m in sorted(by_node.items(), key=lambda item: item[1].x):
            right, bottom = m.x + m.width / m.scale - 1, m.y + m.height / m.scale - 1
            for x, y in [(m.x + 10, m.y + 20), (right, bottom)]:
                pointer.move(x, y)
                # Cursor metadata is in stream pixels, relative to the monitor.
                seen = f"cursor {node} {round((x - m.x) * m.scale)} {round((y - m.y) * m.scale)}"
                started = time.monotonic()
                try:
                    wait_for(lambda: seen in lines, f"{seen!r} after a move to {(x, y)}")
                except AssertionError as e:
                    self.fail(f"{e}; the probe saw {lines[-4:]}")
                print(f"move to {(x, y)} seen in the stream after "
                      f"{time.monotonic() - started:.3f} s", file=sys.stderr)
        pointer.button(BTN_LEFT, True)
        pointer.button(BTN_LEFT, False)
        width = max(m.x + m.width / m.scale for m in self.desktop.monitors())
        for x, y in [(-1, 0), (width, 0), (0, 10000)]:
            with self.assertRaises(ValueError, msg=(x, y)):
                pointer.move(x, y)

    def test_fixture_pointer_leaves_no_session(self):
        self.desktop.pointer().move(1, 1)
        self.assertEqual(self.desktop.screencast_sessions(), [])

    def test_nothing_left_after_exit(self):
        with self.make([(800, 600)]) as desktop:
            self.assertEqual([(m.width, m.height) for m in desktop.monitors()], [(800, 600)])
            desktop.pointer().move(400, 300)
            procs = [proc for _, proc in desktop.procs]
            root = desktop.root
        self.assertEqual([p.args[0] for p in procs if p.poll() is None], [])
        self.assertFalse(os.path.exists(root))
