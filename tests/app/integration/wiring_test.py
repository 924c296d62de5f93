#!/usr/bin/python3
"""The helper's parts wired together, seen from scripted pages: the hello
with the real display list, pointer events while a page tracks, the tray
icon following the tracking state, and display changes announced once to
every page.

Two 1920x1080 monitors side by side, the primary on the right, so the left
one lies at negative x in the helper's space."""

import time

import harness
from harness import Desktop, Helper, Page, wait_for

MAIN = dict(x=0, y=0, width=1920, height=1080, pixelWidth=1920, pixelHeight=1080, scale=1,
            main=True)
LEFT = dict(MAIN, x=-1920, main=False)
PRIMARY_X = 1920  # root x of the primary's left edge
POINTER_KINDS = {"move", "down", "up"}


def without_ids(displays):
    for d in displays:
        assert isinstance(d["id"], int) and d["id"] >= 0, d
    assert len({d["id"] for d in displays}) == len(displays), displays
    return [{k: v for k, v in d.items() if k != "id"} for d in displays]


def uptime_ms():
    return time.clock_gettime(time.CLOCK_MONOTONIC) * 1000


class WiringTest(harness.unittest.TestCase):
    @harness.async_test
    async def test_hello_and_tracked_clicks(self):
        with Desktop(two_monitors=True) as desktop, Helper(desktop) as helper:
            helper.wait_listening()
            icon, _ = helper.wait_docked()
            waiting = desktop.settled_icon(icon)
            async with Page(helper.port) as page:
                hello = await page.recv()
                self.assertEqual((hello["type"], hello["protocol"]), ("hello", 1))
                self.assertIsInstance(hello["version"], str)
                self.assertEqual(without_ids(hello["displays"]), [MAIN, LEFT])

                # Drawn at full opacity once a page is connected.
                connected = desktop.settled_icon(icon, waiting, "the connected icon")
                await page.track(True)
                desktop.settled_icon(icon, connected, "the recording icon")

                cases = [  # name, root position, X button, position in points, button
                    ("left click on the primary", (PRIMARY_X + 100, 100), 1, (100, 100), 0),
                    ("right click on the left monitor", (300, 700), 3, (300 - PRIMARY_X, 700), 1),
                ]
                for name, (rx, ry), x_button, (x, y), button in cases:
                    with self.subTest(name):
                        before = uptime_ms()
                        desktop.x("xdotool", "mousemove", str(rx), str(ry))
                        desktop.x("xdotool", "click", str(x_button))
                        after = uptime_ms()
                        down = await page.recv_type("down")
                        up = await page.recv_type("up")
                        for event in (down, up):
                            self.assertEqual((event["x"], event["y"], event["button"]),
                                             (x, y, button), event)
                            self.assertTrue(before - 20 <= event["t"] <= after + 20, event)
                        self.assertLessEqual(down["t"], up["t"])

                await page.track(False)
                wait_for(lambda: desktop.icon_pixels(icon) == connected, "the icon to change back")
                await page.drain(0.3)  # events already on their way
                desktop.x("xdotool", "mousemove", str(PRIMARY_X + 500), "500", "click", "1")
                stray = [m for m in await page.drain(0.5) if m["type"] in POINTER_KINDS]
                self.assertEqual(stray, [], "events after tracking was turned off")

    @harness.async_test
    async def test_display_change_reaches_every_page_once(self):
        with Desktop(tray=False, two_monitors=True) as desktop, Helper(desktop) as helper:
            helper.wait_listening()
            async with Page(helper.port) as one, Page(helper.port) as two:
                for page in (one, two):
                    self.assertEqual((await page.recv())["type"], "hello")
                # A third monitor, 640x480 at the root's top-left corner.
                desktop.x("xrandr", "--setmonitor", "EXTRA", "640/169x480/127+0+0", "none")
                extra = dict(LEFT, width=640, height=480, pixelWidth=640, pixelHeight=480)
                for page in (one, two):
                    received = await page.drain(1.0)
                    self.assertEqual([m["type"] for m in received], ["displays"])
                    displays = without_ids(received[0]["displays"])
                    self.assertEqual(displays[0], MAIN)
                    self.assertCountEqual(displays[1:], [LEFT, extra])

if __name__ == "__main__":
    harness.main()
