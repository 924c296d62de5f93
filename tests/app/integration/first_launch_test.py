#!/usr/bin/python3
"""The first launch on a user account and the launches after it, for the
copy in the build tree and for a copy installed with `cmake --install`; and
what that install puts in place."""

import configparser
import os
import time

import harness
from harness import Desktop, Helper

MENU_DELAY = 0.4  # seconds from launch to the menu opening by itself
LATER_LAUNCH_WAIT = 1.5  # well past the delay: long enough to see no menu


class FirstLaunchTest(harness.unittest.TestCase):
    def first_launch(self, desktop, executable, shot):
        """Launches a copy on a fresh account and checks what every first
        launch does: the key is written and the menu opens below the icon."""
        settings = harness.settings_path(desktop.env)
        self.assertFalse(os.path.exists(settings))
        with Helper(desktop, executable=executable) as helper:
            _, (x, y, w, h) = helper.wait_docked()
            _, (mx, my, mw, _) = helper.wait_menu()
            self.assertGreaterEqual(time.monotonic() - helper.started, MENU_DELAY)
            # Below the icon, not at the pointer (which Xvfb puts mid-screen).
            self.assertTrue(mx <= x < mx + mw and y + h - 2 <= my <= y + h + 8,
                            ((x, y, w, h), (mx, my, mw)))
            desktop.screenshot(shot, crop=(640, 240, 3840 - 640, 0))
            config = configparser.ConfigParser()
            config.read(settings)
            self.assertEqual(config.get("General", "launchedBefore"), "true")
        return os.stat(settings).st_mtime_ns

    def later_launch(self, desktop, executable, written):
        """A launch after the first: no menu opens, the key is not written
        again, no autostart entry appears."""
        with Helper(desktop, executable=executable) as helper:
            helper.wait_docked()
            time.sleep(LATER_LAUNCH_WAIT)
            self.assertEqual(desktop.open_menus(helper.pid), {})
            self.assertIsNone(helper.proc.poll())
        self.assertEqual(os.stat(harness.settings_path(desktop.env)).st_mtime_ns, written)
        self.assertFalse(os.path.exists(harness.autostart_path(desktop.env)))

    def test_build_tree_copy(self):
        with Desktop(first_launch=True) as desktop:
            written = self.first_launch(desktop, harness.HELPER, "first_launch_menu.png")
            self.assertFalse(os.path.exists(harness.autostart_path(desktop.env)),
                             "a copy outside the install prefix registered itself")
            self.later_launch(desktop, harness.HELPER, written)

    def test_installed_copy(self):
        installed = harness.install_stage()
        with Desktop(first_launch=True) as desktop:
            written = self.first_launch(desktop, installed, "first_launch_installed_menu.png")
            autostart = harness.autostart_path(desktop.env)
            with open(autostart) as f:
                self.assertIn(f'Exec="{os.path.realpath(installed)}"', f.read().splitlines())
            # A user who turned it off keeps it off: later launches don't
            # register again.
            os.remove(autostart)
            self.later_launch(desktop, installed, written)

    def test_install_layout(self):
        installed = harness.install_stage()
        stage = harness.INSTALL_PREFIX
        self.assertTrue(os.access(installed, os.X_OK), installed)
        entry = configparser.ConfigParser(interpolation=None)
        entry.optionxform = str
        entry.read(os.path.join(stage, "share", "applications", "vorn-helper.desktop"))
        desktop = entry["Desktop Entry"]
        self.assertEqual(desktop["Type"], "Application")
        self.assertEqual(desktop["Exec"], installed)
        icon = os.path.join(stage, "share", "icons", "hicolor", "scalable", "apps",
                            desktop["Icon"] + ".svg")
        with open(icon) as f:
            self.assertIn("<svg", f.read())


if __name__ == "__main__":
    harness.main()
