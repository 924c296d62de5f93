#!/usr/bin/python3
"""One tray copy per user: a second copy quits before it shows an icon or
opens a port, an `--events` copy counts as running, a killed copy leaves
nothing behind that stops the next one."""

import asyncio
import os
import signal

import harness
from harness import Desktop, Helper, Page


def watch_second_copy(desktop, second):
    """Waits for `second` to end while watching that it never docks an icon
    nor accepts a connection on its ports; returns its exit status and
    stderr."""
    while second.proc.poll() is None:
        assert not desktop.docked_icons(second.pid), "the second copy docked an icon"
        assert not any(harness.accepts(p) for p in second.ports), "the second copy listened"
    status, _, err = second.wait_exit()
    return status, err


class SingleInstanceTest(harness.unittest.TestCase):
    @harness.async_test
    async def test_second_tray_copy_quits_and_first_keeps_its_pages(self):
        with Desktop() as desktop, Helper(desktop) as first:
            first.wait_listening()
            first_icon = first.wait_docked()
            async with Page(first.port) as tracking, Page(first.port) as watching:
                for page in (tracking, watching):
                    self.assertEqual((await page.recv())["type"], "hello")
                await tracking.track(True)
                await asyncio.sleep(0.2)  # the command is read before the clicks

                with Helper(desktop) as second:
                    status, err = await asyncio.to_thread(watch_second_copy, desktop, second)
                self.assertEqual(status, 0, err)

                # The first copy still runs, with its one icon and both pages.
                self.assertIsNone(first.proc.poll())
                self.assertEqual(set(desktop.docked_icons(first.pid)), {first_icon[0]})
                desktop.x("xrandr", "--setmonitor", "EXTRA", "640/169x480/127+0+0", "none")
                for page in (tracking, watching):
                    self.assertEqual((await page.recv_type("displays"))["type"], "displays")
                desktop.x("xdotool", "click", "1")
                self.assertEqual((await tracking.recv_type("down"))["button"], 0)

    def test_events_copy_counts_as_running(self):
        with Desktop() as desktop, Helper(desktop, "--events") as events:
            # It prints the display list once it has started.
            self.assertTrue(events.proc.stdout.readline().startswith("display "))
            with Helper(desktop) as tray:
                status, err = watch_second_copy(desktop, tray)
            self.assertEqual(status, 0, err)
            self.assertIsNone(events.proc.poll(), "the check mode quit on account of the tray copy")

    def test_killed_copy_does_not_stop_the_next(self):
        with Desktop() as desktop:
            with Helper(desktop) as killed:
                killed.wait_docked()
                os.kill(killed.pid, signal.SIGKILL)
                killed.proc.wait(10)
            registry = os.path.join(desktop.env["XDG_RUNTIME_DIR"], "vorn-helper")
            self.assertTrue(os.listdir(registry), "the killed copy left no trace to test against")
            with Helper(desktop) as next_copy:
                next_copy.wait_listening()
                next_copy.wait_docked()
                self.assertIsNone(next_copy.proc.poll())


if __name__ == "__main__":
    harness.main()
