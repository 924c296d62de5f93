#!/usr/bin/python3
"""The helper where parts of its world are missing: no X display, no tray
host, every port taken."""

import os
import shutil
import socket
import subprocess
import tempfile
import time

import harness
from harness import Desktop, Helper, Page, free_ports, listening_ports
from xserver import private_env


def dead_display():
    """A display number no X server answers on."""
    number = 1000
    while os.path.exists(f"/tmp/.X11-unix/X{number}") or os.path.exists(f"/tmp/.X{number}-lock"):
        number += 1
    return f":{number}"


class MissingPartsTest(harness.unittest.TestCase):
    def test_without_an_x_display(self):
        root = tempfile.mkdtemp(prefix="vorn-nodisplay-")
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        base = private_env(root, "")
        del base["DISPLAY"]
        dead = dead_display()
        cases = [
            # Neither variable names a desktop: either kind would do.
            ("nothing set", {}, ["neither WAYLAND_DISPLAY nor DISPLAY is set", "Wayland or X11"]),
            ("DISPLAY pointing at no server", {"DISPLAY": dead}, [dead]),
        ]
        for name, extra, words in cases:
            with self.subTest(name):
                env = dict(base, VORN_HELPER_PORTS=",".join(map(str, free_ports())), **extra)
                done = subprocess.run([harness.HELPER], env=env, capture_output=True, text=True,
                                      timeout=30)
                lines = done.stderr.splitlines()
                self.assertGreater(done.returncode, 0, done.stderr)  # an exit, not a signal
                self.assertEqual(len(lines), 1, done.stderr)
                self.assertTrue(lines[0].startswith("vorn-helper: "), lines)
                for word in words:
                    self.assertIn(word, lines[0])
                self.assertEqual(done.stdout, "")

    @harness.async_test
    async def test_without_a_tray_host_pages_are_served(self):
        with Desktop(tray=False) as desktop, Helper(desktop) as helper:
            helper.wait_listening()
            async with Page(helper.port) as page:
                self.assertEqual((await page.recv())["type"], "hello")
                await page.track(True)
                # The first move shows the source runs, so the click is not
                # made before the helper has read the track command.
                await page.recv_type("move")
                desktop.x("xdotool", "click", "1")
                self.assertEqual((await page.recv_type("down"))["button"], 0)
            self.assertIsNone(helper.proc.poll())

    def test_all_ports_taken(self):
        holders = []
        for port in free_ports():
            s = socket.socket()
            s.bind(("127.0.0.1", port))
            s.listen()
            holders.append(s)
            self.addCleanup(s.close)
        ports = [s.getsockname()[1] for s in holders]
        with Desktop() as desktop, Helper(desktop, ports=ports) as helper:
            icon = helper.wait_docked()
            time.sleep(0.5)  # time for the server to go through its ports
            self.assertIsNone(helper.proc.poll())
            self.assertEqual(listening_ports(helper.pid), set())
            helper.open_menu(icon)
            desktop.screenshot("menu_ports_taken.png", crop=(640, 240, 3840 - 640, 0))
            # Freeing a port later changes nothing: the helper stays failed.
            holders[0].close()
            time.sleep(0.5)
            self.assertEqual(listening_ports(helper.pid), set())
            self.assertIsNone(helper.proc.poll())


if __name__ == "__main__":
    harness.main()
