#!/usr/bin/python3
"""The helper's parts wired together, seen from scripted pages: the hello
with the real display list, pointer events while a page tracks, the tray
icon following the tracking state, display changes announced once to
every page and before any pointer event in the new layout, and clicks on
an X server whose clock is not ours.

Two 1920x1080 monitors side by side, the primary on the right, so the left
one lies at negative x in the helper's space."""

import asyncio
import subprocess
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

    @harness.async_test
    async def test_new_layout_announced_before_its_pointer_events(self):
        with Desktop(tray=False, two_monitors=True) as desktop, Helper(desktop) as helper:
            helper.wait_listening()
            async with Page(helper.port) as page:
                displays = (await page.recv())["displays"]
                await page.track(True)
                # The pointer keeps moving on the right monitor, 100 px from its
                # left edge: x 100 in the first layout, 2020 once a new primary
                # monitor sits at the root's left edge. A move read against a
                # list that does not yet have that layout falls outside every
                # display in it.
                steps = []
                for _ in range(60):
                    steps += ["mousemove", str(PRIMARY_X + 100), "100", "sleep", "0.02",
                              "mousemove", str(PRIMARY_X + 101), "100", "sleep", "0.02"]
                jiggle = subprocess.Popen(["xdotool", *steps], env=desktop.env)
                try:
                    await asyncio.sleep(0.5)
                    desktop.x("xrandr", "--setmonitor", "*FIRST", "640/169x480/127+0+0", "none")
                    received = await page.drain(3.5)
                finally:
                    jiggle.wait(30)
                announced = 0
                moves_after = 0
                for message in received:
                    if message["type"] == "displays":
                        displays = message["displays"]
                        announced += 1
                    elif message["type"] == "move":
                        inside = [d for d in displays
                                  if d["x"] <= message["x"] < d["x"] + d["width"]]
                        self.assertTrue(inside, f"{message} before its displays message")
                        moves_after += announced > 0
                self.assertGreaterEqual(announced, 1, "no displays message")
                self.assertEqual((displays[0]["x"], displays[0]["width"]), (0, 640))
                self.assertEqual(sorted(d["x"] for d in displays), [0, 0, 1920])
                self.assertGreater(moves_after, 0, "no move in the new layout")

    @harness.async_test
    async def test_clicks_on_a_server_with_another_clock(self):
        # The server's monotonic clock runs 100000 s ahead of ours.
        with Desktop(tray=False, clock_offset=100000) as desktop, Helper(desktop) as helper:
            helper.wait_listening()
            async with Page(helper.port) as page:
                await page.recv()
                await page.track(True)
                await page.drain(0.3)
                before = uptime_ms()
                # Held long enough for the poll to see it as well.
                desktop.x("xdotool", "mousemove", "300", "300", "mousedown", "1", "sleep", "0.2",
                          "mouseup", "1")
                after = uptime_ms()
                clicks = [m for m in await page.drain(0.5) if m["type"] in ("down", "up")]
                self.assertEqual([m["type"] for m in clicks], ["down", "up"], clicks)
                for event in clicks:
                    self.assertTrue(before - 20 <= event["t"] <= after + 20, event)


if __name__ == "__main__":
    harness.main()
