#!/usr/bin/python3
"""The headless GNOME desktop the Wayland tests run on (see desktop_cases.py).

    gnome_desktop_test.py [--artifacts DIR] [unittest args]
"""

import unittest

import desktop_cases
from desktop_cases import DesktopCases
from gnome import GnomeDesktop
from session import Monitor


class GnomeDesktopTest(DesktopCases, unittest.TestCase):
    DESKTOP_NAME = "GNOME"
    MONITORS = [(1280, 720), (1024, 768)]
    EXPECTED_MONITORS = [(0, 0, 1280, 720, 1.0, True), (1280, 0, 1024, 768, 1.0, False)]
    EXPECTED_STREAMS = [((0, 0), (1280, 720)), ((1280, 0), (1024, 768))]
    NO_MONITOR = {"monitors": [Monitor("X-1", "Nobody", "Nothing", "0x42", 0, 0, 1.0, True, 1, 1)]}

    @classmethod
    def make(cls, monitors, artifacts=None):
        return GnomeDesktop(monitors=monitors, artifacts=artifacts)


if __name__ == "__main__":
    desktop_cases.main(GnomeDesktopTest)
