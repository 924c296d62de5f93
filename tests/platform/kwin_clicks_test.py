#!/usr/bin/python3
"""The helper on headless KDE Plasma 6 with clicks from its KWin plugin: two
outputs, one scaled, the primary on the right, a window that logs the presses
KWin gives it. Presses through KWin's fake input reach a tracking page as the
window got them (once each, the right button, the true point, the window's
time within 1 ms, in order), and over the bare desktop too; only KWin may call
the helper's click method; tracking on and off 200 times and a helper killed
while tracking leave KWin running and answering; a plugin made for another
KWin release is never loaded, and the tray says what to do; --events names
KWin for clicks; nothing pressed at KWin's lock screen reaches the page.

    kwin_clicks_test.py --helper PATH --kwin-client PATH --plugins DIR
                        --other-plugins DIR [--artifacts DIR]
"""

import asyncio
import json
import os
import signal
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import wayland_session_test as wst  # noqa: E402  (sets up the paths below)
import harness  # noqa: E402
from harness import Page, wait_for  # noqa: E402
from kde import KdeDesktop, kwin_major  # noqa: E402
from session import GLib  # noqa: E402

PLUGIN = "vorn-helper-clicks"
PLUGINS = OTHER_PLUGINS = None
HELPER_NAME = "example.vorn.Helper"
CLICKS = ("/example/vorn/Helper/KWinClicks", "example.vorn.Helper.KWinClicks")
BTN_LEFT, BTN_RIGHT, BTN_MIDDLE, BTN_SIDE = 0x110, 0x111, 0x112, 0x113
# The helper's number and GTK's for each evdev code.
HELPER_BUTTON = {BTN_LEFT: 0, BTN_RIGHT: 1, BTN_MIDDLE: 2, BTN_SIDE: 3}
GTK_BUTTON = {BTN_LEFT: 1, BTN_RIGHT: 3, BTN_MIDDLE: 2, BTN_SIDE: 8}


def loaded_plugins(desktop):
    return list(desktop.bus.get_property("org.kde.KWin", "/Plugins", "org.kde.KWin.Plugins",
                                         "LoadedPlugins"))


def kwin_memory(desktop):
    """KWin's resident memory in kB, a figure for the log."""
    with open(f"/proc/{desktop.kwin_pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def kwin_running(desktop):
    return next(p for name, p in desktop.procs if name == "kwin").poll() is None


class PressWindow:
    """press_window.py filling the monitor at (left, top): the presses it
    was given."""

    def __init__(self, desktop, left, top):
        env = dict(desktop.env, GDK_BACKEND="wayland")
        self.proc = desktop.spawn("press-window", [sys.executable, os.path.join(
            HERE, "..", "support", "press_window.py"), str(left), str(top)], env,
            stdout=subprocess.PIPE)
        os.set_blocking(self.proc.stdout.fileno(), False)
        self.buffer = b""
        self.lines = []
        wait_for(lambda: "ready" in self.read(), "the press window on screen", 20)
        self.lines.clear()

    def read(self):
        data = self.proc.stdout.read()
        if data:
            self.buffer += data
            *complete, self.buffer = self.buffer.split(b"\n")
            self.lines += [line.decode() for line in complete]
        return self.lines

    def events(self, count):
        """The first `count` button events, as (kind, gtk button, ms)."""
        def enough():
            events = [json.loads(line) for line in self.read() if line != "ready"]
            return len(events) >= count and events
        events = wait_for(enough, f"{count} presses and releases in the window", 10)
        return [(e["kind"], e["button"], e["t"]) for e in events[:count]]


class KWinClicksTest(harness.unittest.TestCase):
    async def clicks(self, desktop, page, presses):
        """Moves and presses through fake input: presses is [(x, y, code,
        pressed, hold seconds)]. Returns the page's down and up messages."""
        pointer = desktop.pointer()
        for x, y, code, pressed, hold in presses:
            pointer.move(x, y)
            pointer.button(code, pressed)
            if hold:
                await asyncio.sleep(hold)  # the press held, as a person holds it
        got = []
        while len(got) < len(presses):
            try:
                message = await page.recv(timeout=10)
            except asyncio.TimeoutError:
                self.fail(f"{len(got)} of {len(presses)} presses and releases came: {got}")
            if message["type"] in ("down", "up"):
                got.append(message)
        self.assertEqual([m for m in await page.drain(quiet=0.3) if m["type"] != "move"], [])
        return got

    @harness.async_test
    async def test_clicks_as_kwin_delivers_them(self):
        with KdeDesktop(wst.KWIN_CLIENT, artifacts=harness.ARTIFACTS,
                        kwin_env={"QT_PLUGIN_PATH": PLUGINS}, lock_screen=True) as desktop, \
                wst.tray_host(desktop) as tray_item:
            left, right = (m.connector for m in desktop.monitors())
            desktop.set_scale(right, 1.5)
            desktop.set_layout([(right, 1280, 0), (left, 0, 0)])
            ox, oy = 1280, 0  # the primary's corner
            window = PressWindow(desktop, 1280, 0)
            env = dict(desktop.env, QT_PLUGIN_PATH=PLUGINS)
            with wst.tray_helper(desktop, env) as (proc, port):
                item = tray_item()
                async with Page(port) as page:
                    # Before anyone tracked, clicks are KWin's to give: no
                    # device here, and yet nothing is known to be missing.
                    hello = await page.recv()
                    self.assertEqual(hello["capture"], wst.NOT_ASKED_YET, hello["capture"])
                    wait_for(lambda: wst.tray_words(item)[1:] == wst.CONNECTED,
                             "the tray's words for a page connected", 10)
                    await page.track(True)
                    await page.recv_type("move", timeout=10)
                    wait_for(lambda: "Pointer and clicks from KWin" in wst.tray_words(item)[0],
                             "the tray to name KWin for clicks", 10)
                    self.assertIn(PLUGIN, loaded_plugins(desktop))

                    # Over the window: held 300 ms, a pair back to back, ten
                    # back to back, right, middle, side; each at its point.
                    presses = [(1400, 100, BTN_LEFT, True, 0.3), (1400, 100, BTN_LEFT, False, 0)]
                    presses += [(1500, 200, BTN_LEFT, p, 0) for _ in range(2) for p in (True, False)]
                    presses += [(1600 + i, 300, BTN_LEFT, p, 0) for i in range(10) for p in (True, False)]
                    presses += [(1700, 400, code, p, 0)
                                for code in (BTN_RIGHT, BTN_MIDDLE, BTN_SIDE) for p in (True, False)]
                    got = await self.clicks(desktop, page, presses)
                    seen = window.events(len(presses))
                    for (x, y, code, pressed, _), message, (kind, gtk, ms) in zip(presses, got, seen):
                        self.assertEqual((kind, gtk), ("down" if pressed else "up", GTK_BUTTON[code]),
                                         seen)
                        self.assertEqual(
                            (message["type"], message["button"], message["x"], message["y"]),
                            ("down" if pressed else "up", HELPER_BUTTON[code], x - ox, y - oy))
                        self.assertLess(abs(message["t"] - ms), 1, (message, ms))
                    times = [m["t"] for m in got]
                    self.assertEqual(times, sorted(times))

                    # Over the bare desktop, outside any window.
                    got = await self.clicks(desktop, page, [(300, 200, BTN_LEFT, True, 0),
                                                            (300, 200, BTN_LEFT, False, 0)])
                    self.assertEqual([(m["type"], m["button"], m["x"], m["y"]) for m in got],
                                     [("down", 0, 300 - ox, 200 - oy), ("up", 0, 300 - ox, 200 - oy)])

                    # Only KWin may call the click method.
                    with self.assertRaisesRegex(GLib.Error, "AccessDenied"):
                        desktop.bus.call(HELPER_NAME, *CLICKS, "Button",
                                         GLib.Variant("(buuddt)",
                                                      (True, BTN_LEFT, 1, 5.0, 5.0, 1)))
                    self.assertEqual([m for m in await page.drain(quiet=0.5) if m["type"] != "move"], [])

                    # Tracking on and off 200 times: KWin keeps answering,
                    # no plugin stays behind, and clicks still come.
                    before = kwin_memory(desktop)
                    for _ in range(200):
                        await page.track(False)
                        await page.track(True)
                    await page.track(False)
                    wait_for(lambda: PLUGIN not in loaded_plugins(desktop),
                             "the plugin to leave KWin", 20)
                    print(f"KWin's resident memory: {before} kB before 200 recordings, "
                          f"{kwin_memory(desktop)} kB after", file=sys.stderr)
                    await page.track(True)
                    wait_for(lambda: PLUGIN in loaded_plugins(desktop), "the plugin in KWin", 20)
                    await page.drain(quiet=0.5)
                    got = await self.clicks(desktop, page, [(1400, 100, BTN_LEFT, True, 0),
                                                            (1400, 100, BTN_LEFT, False, 0)])
                    self.assertEqual([m["type"] for m in got], ["down", "up"])

                    # Killed while tracking: KWin keeps running and answering,
                    # a press then harms nothing; the next helper unloads the
                    # plugin it left.
                    proc.send_signal(signal.SIGKILL)
                    proc.wait(10)
            desktop.pointer().button(BTN_LEFT, True)
            desktop.pointer().button(BTN_LEFT, False)
            self.assertIn(PLUGIN, loaded_plugins(desktop))
            self.assertTrue(kwin_running(desktop))
            with wst.tray_helper(desktop, env):
                tray_item()  # this helper's, so that the next is the next one's
                wait_for(lambda: PLUGIN not in loaded_plugins(desktop),
                         "the leftover plugin to go", 10)

            # --events says where clicks come from, and prints them.
            def during(_proc):
                wait_for(lambda: PLUGIN in loaded_plugins(desktop), "the plugin in KWin", 10)
                desktop.pointer().move(1400, 100)
                desktop.pointer().button(BTN_LEFT, True)
                desktop.pointer().button(BTN_LEFT, False)
            status, out, err = wst.WaylandSessionTest.events(self, desktop, env, during)
            self.assertEqual(status, 0, err)
            self.assertIn("Pointer and clicks from KWin", err)
            self.assertTrue(any(line.startswith("down ") and line.endswith("  120,100  button 0")
                                for line in out), out)

            # KWin's lock screen: nothing pressed there reaches the page.
            with wst.tray_helper(desktop, env) as (proc, port):
                tray_item()
                async with Page(port) as page:
                    await page.recv()
                    await page.track(True)
                    wait_for(lambda: PLUGIN in loaded_plugins(desktop), "the plugin in KWin", 10)
                    got = await self.clicks(desktop, page, [(1400, 100, BTN_LEFT, True, 0),
                                                            (1400, 100, BTN_LEFT, False, 0)])
                    self.assertEqual([m["type"] for m in got], ["down", "up"])
                    desktop.bus.call("org.freedesktop.ScreenSaver", "/ScreenSaver",
                                     "org.freedesktop.ScreenSaver", "Lock", None, "")
                    wait_for(lambda: desktop.bus.call(
                        "org.freedesktop.ScreenSaver", "/ScreenSaver", "org.freedesktop.ScreenSaver",
                        "GetActive", None, "b")[0], "KWin's lock screen", 10)
                    for code in (BTN_LEFT, BTN_RIGHT):
                        desktop.pointer().button(code, True)
                        desktop.pointer().button(code, False)
                    self.assertEqual([m for m in await page.drain(quiet=1) if m["type"] in ("down", "up")], [])
                    self.assertTrue(kwin_running(desktop))

            # A plugin made for another KWin release: never loaded, the
            # devices serve, and the tray says what to do.
            other = dict(desktop.env, QT_PLUGIN_PATH=OTHER_PLUGINS)
            with wst.tray_helper(desktop, other) as (proc, port):
                item = tray_item()
                async with Page(port) as page:
                    await page.recv()
                    await page.track(True)
                    await page.recv_type("move", timeout=10)
                    words = "this Vorn Helper is made for KWin 6.0.0, not your KWin"
                    wait_for(lambda: words in wst.tray_words(item)[0],
                             "the tray to say the plugin does not fit", 10)
                    self.assertIn("Pointer from KWin, clicks from the mouse and touchpad — ",
                                  wst.tray_words(item)[0])
                    self.assertIn("install the Vorn Helper package made for your system",
                                  wst.tray_words(item)[0])
                    self.assertNotIn(PLUGIN, loaded_plugins(desktop))
            self.assertTrue(kwin_running(desktop))


if __name__ == "__main__":
    for flag in ("--kwin-client", "--plugins", "--other-plugins"):
        i = sys.argv.index(flag)
        value = sys.argv[i + 1]
        del sys.argv[i:i + 2]
        if flag == "--kwin-client":
            wst.KWIN_CLIENT = value
        elif flag == "--plugins":
            PLUGINS = value
        else:
            OTHER_PLUGINS = value
    if kwin_major() < 6:
        print("KWin 5 takes no plugin of the helper's: the devices give its clicks")
        sys.exit(77)
    harness.main()
