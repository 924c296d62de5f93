#!/usr/bin/python3
"""The headless KDE Plasma desktop the Wayland tests run on (see
desktop_cases.py), and what only KDE's portal offers.

    kde_desktop_test.py --kwin-client PATH [--artifacts DIR] [unittest args]
"""

import os
import signal
import threading
import unittest

import desktop_cases
from desktop_cases import DesktopCases
from kde import KdeDesktop, kwin_version
from local import wait_for
from screencast import needs_screencast

KWIN_BUSY_S = 2.0


class BusyKwinDesktop(KdeDesktop):
    """KWin stopped for KWIN_BUSY_S the moment the portal backend owns its
    bus name, as a busy machine can hold it off: the backend has yet to hear
    of KWin's outputs."""

    def wait_name(self, proc, name, timeout=30.0):
        if name != self.PORTAL_BACKEND:
            return super().wait_name(proc, name, timeout)
        wait_for(lambda: proc.poll() is not None or self.bus.has_owner(name), f"{name} on the session bus",
                 timeout, interval=0.001)
        os.kill(self.kwin_pid, signal.SIGSTOP)
        threading.Timer(KWIN_BUSY_S, os.kill, (self.kwin_pid, signal.SIGCONT)).start()
        return super().wait_name(proc, name, timeout)


class KdeDesktopTest(DesktopCases, unittest.TestCase):
    DESKTOP_NAME = "KDE"
    MONITORS = [(1280, 720), (1280, 720)]
    EXPECTED_MONITORS = [(0, 0, 1280, 720, 1.0, True), (1280, 0, 1280, 720, 1.0, False)]
    # KDE's portal gives each monitor's stream its position from Plasma 6.6
    # on, none before.
    EXPECTED_STREAMS = ([((0, 0), (1280, 720)), ((1280, 0), (1280, 720))] if kwin_version() >= (6, 6)
                        else [(None, (1280, 720)), (None, (1280, 720))])
    NO_MONITOR = {"outputs": ["9x9"]}

    @classmethod
    def make(cls, monitors, artifacts=None):
        return KdeDesktop(client=desktop_cases.ARGS.kwin_client, monitors=monitors,
                          artifacts=artifacts)

    @needs_screencast
    def test_workspace_is_one_stream(self):
        portal = self.start_portal(self.desktop.seed_screencast_token(outputs=["Workspace"]))
        self.assertEqual(self.streams(portal.start()), [(None, (2560, 720))])

    def test_pointer_lands_where_asked_across_outputs(self):
        """Fake input's moves put KWin's pointer at the point asked for, onto
        another output too (KWin 6's edge barrier stopped them at the edge),
        with one output scaled and the primary on the right."""
        with self.make(self.MONITORS, desktop_cases.ARGS.artifacts) as desktop:
            left, right = (m.connector for m in desktop.monitors())
            desktop.set_scale(right, 1.5)
            desktop.set_layout([(right, 1280, 0), (left, 0, 0)])
            # Each move crosses to the other output.
            for x, y in [(1380, 100), (1230, 680), (2083, 440), (100, 100)]:
                desktop.pointer().move(x, y)
                self.assertEqual(desktop.kwin_pointer(), (x, y))

    def test_up_only_once_the_portal_knows_the_outputs(self):
        """A desktop whose KWin was busy as its portal started: once it is up,
        its first Start shows the dialog (KWin 5.27's backend answered it
        with response 2 and no dialog while it knew no output)."""
        desktop = BusyKwinDesktop(client=desktop_cases.ARGS.kwin_client, monitors=self.MONITORS,
                                  artifacts=desktop_cases.ARGS.artifacts).__enter__()
        self.addCleanup(desktop.__exit__, None, None, None)  # after the portal's cleanups
        self.assertEqual(self.dismissed_start(desktop=desktop), [1])

    def test_a_crashed_kwin_is_named_with_its_signal(self):
        """KWin crashes: the next fake-input command fails saying that KWin
        was killed by SIGSEGV, with the end of its log, not with a bare
        broken pipe; a desktop whose processes all run says nothing."""
        with self.make(self.MONITORS, desktop_cases.ARGS.artifacts) as desktop:
            desktop.pointer().move(100, 100)
            self.assertIsNone(desktop.ended())
            kwin = desktop.kwin_pid
            os.kill(kwin, signal.SIGSEGV)
            os.waitid(os.P_PID, kwin, os.WEXITED | os.WNOWAIT)
            with self.assertRaises(RuntimeError) as failed:
                desktop.pointer().move(200, 200)
            said = str(failed.exception)
            self.assertIn(f"kwin (pid {kwin}) was killed by SIGSEGV; the end of ", said)

    def test_monitors_of_different_sizes_are_refused(self):
        with self.assertRaises(ValueError):
            self.make([(1280, 720), (1024, 768)])


if __name__ == "__main__":
    desktop_cases.main(KdeDesktopTest)
