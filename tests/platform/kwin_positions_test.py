#!/usr/bin/python3
"""The helper on headless KDE Plasma with positions from its KWin script: a
tracking page gets every move at the true point on outputs of different
scales, the primary on the right, with no screen cast asked for; a new
arrangement is followed; the script is gone from KWin once tracking stops
and after a killed helper starts again; recordings leave nothing behind
in the helper; nothing reaches a page while the session is locked; nobody but KWin may call the helper's interface; and with KDE's restrictions against scripts the helper
falls back to the screen cast and says why.

    kwin_positions_test.py --helper PATH --kwin-client PATH [--artifacts DIR]
"""

import asyncio
import os
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import wayland_session_test as wst  # noqa: E402  (sets up the paths below)
import harness  # noqa: E402
from harness import Page, wait_for  # noqa: E402
from kde import KdeDesktop  # noqa: E402
from session import GLib  # noqa: E402
from session_bus import FakeLogind, SessionBus  # noqa: E402

SCRIPT = "vorn-helper-pointer"
HELPER_NAME = "example.vorn.Helper"
KWIN_PATH = "/example/vorn/Helper/KWin"
KWIN_INTERFACE = "example.vorn.Helper.KWinPointer"


def script_loaded(desktop):
    (loaded,) = desktop.bus.call("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting",
                                 "isScriptLoaded", GLib.Variant("(s)", (SCRIPT,)), "b")
    return loaded


def primary_origin(desktop):
    primary = next(m for m in desktop.monitors() if m.primary)
    return primary.x, primary.y


def layout(displays):
    """A display list's places and sizes, rounded as KWin's logical sizes
    are (1280 pixels at 1.5 are 853 points), the primary flagged."""
    return [(d["x"], d["y"], round(d["width"]), round(d["height"]), d["main"]) for d in displays]


def held_by(pid):
    """A process's threads, open descriptors and resident memory (KiB)."""
    with open(f"/proc/{pid}/status") as f:
        fields = dict(line.split(":", 1) for line in f if ":" in line)
    return (int(fields["Threads"]), len(os.listdir(f"/proc/{pid}/fd")),
            int(fields["VmRSS"].split()[0]))


def settled(pid, timeout=20):
    """held_by(pid) once it has not changed for a second."""
    last, since = held_by(pid), time.monotonic()
    deadline = since + timeout
    while time.monotonic() < deadline:
        time.sleep(0.1)
        now = held_by(pid)
        if now[:2] != last[:2] or abs(now[2] - last[2]) > 256:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= 1:
            return now
    raise AssertionError(f"the helper never settled: {last}")


def no_screencast(test, desktop, pid):
    test.assertEqual(desktop.portal_sessions(), [])
    test.assertEqual(desktop.pipewire_streams(pid), [])


class KWinPositionsTest(harness.unittest.TestCase):
    async def moves_at_true_points(self, desktop, page):
        """Moves through KWin's fake input reach the page at the true point,
        in the space of the display list (the primary's corner at 0,0)."""
        ox, oy = primary_origin(desktop)
        for x, y in wst.points(desktop):
            desktop.pointer().move(x, y)
            move = await page.recv_type("move")
            self.assertEqual((move["x"], move["y"]), (x - ox, y - oy), desktop.monitors())

    @harness.async_test
    async def test_moves_at_the_true_points_without_a_screen_cast(self):
        with KdeDesktop(wst.KWIN_CLIENT, artifacts=harness.ARTIFACTS) as desktop, \
                wst.tray_host(desktop) as tray_item:
            # One output scaled 1.5, the primary on the right.
            left, right = (m.connector for m in desktop.monitors())
            desktop.set_scale(right, 1.5)
            desktop.set_layout([(right, 1280, 0), (left, 0, 0)])
            env = dict(desktop.env)
            with wst.tray_helper(desktop, env) as (proc, port):
                item = tray_item()
                async with Page(port) as page:
                    hello = await page.recv()
                    self.assertEqual(layout(hello["displays"]),
                                     [(0, 0, 853, 480, True), (-1280, 0, 1280, 720, False)])
                    await page.track(True)
                    # Where the pointer rests is known at once, unlike
                    # through KWin's screen cast.
                    await page.recv_type("move", timeout=10)
                    wait_for(lambda: "\nPointer from KWin" in wst.tray_words(item)[0],
                             "the tray to name KWin as the source", 10)
                    wait_for(lambda: script_loaded(desktop), "the script in KWin", 10)
                    await self.moves_at_true_points(desktop, page)
                    no_screencast(self, desktop, proc.pid)

                    # A program other than KWin is refused, and its point
                    # never reaches the page.
                    with self.assertRaisesRegex(GLib.Error, "AccessDenied"):
                        desktop.bus.call(HELPER_NAME, KWIN_PATH, KWIN_INTERFACE, "Moved",
                                         GLib.Variant("(dd)", (5.0, 5.0)))
                    self.assertEqual(await page.drain(quiet=0.5), [])

                    # Rearranged while tracking: stacked, the other scaled 2
                    # and primary. The new list comes, then moves in its space.
                    desktop.set_scale(left, 2.0)
                    desktop.set_layout([(left, 0, 480), (right, 0, 0)])
                    want = [(0, 0, 640, 360, True), (0, -480, 853, 480, False)]
                    displays = await page.recv_type("displays", timeout=10)
                    while layout(displays["displays"]) != want:
                        displays = await page.recv_type("displays", timeout=10)
                    # KWin puts the pointer back on an output: that move may come.
                    await page.drain(quiet=0.5)
                    await self.moves_at_true_points(desktop, page)
                    no_screencast(self, desktop, proc.pid)

                    await page.track(False)
                    wait_for(lambda: not script_loaded(desktop), "the script to leave KWin", 10)

                    # A helper killed while tracking leaves its script; the
                    # next one removes it at start.
                    await page.track(True)
                    await page.recv_type("move", timeout=10)  # where the pointer rests
                    self.assertTrue(script_loaded(desktop))
                    proc.send_signal(signal.SIGKILL)
            self.assertTrue(script_loaded(desktop))
            with wst.tray_helper(desktop, env):
                wait_for(lambda: not script_loaded(desktop), "the leftover script to go", 10)
                # Quitting while tracking unloads too.
            self.assertFalse(script_loaded(desktop))

    @harness.async_test
    async def test_recordings_and_a_flood_of_toggles_leave_nothing_behind(self):
        """Each capture opens the pointer devices (an input thread and its
        descriptors, even with no mouse readable), loads the script and
        publishes the helper's name: a page toggling tracking 500 times and
        50 whole recordings leave the helper's threads, descriptors and
        memory where they were, and a new page is answered at once."""
        with KdeDesktop(wst.KWIN_CLIENT, artifacts=harness.ARTIFACTS) as desktop:
            with wst.tray_helper(desktop, dict(desktop.env)) as (proc, port):
                async with Page(port) as page:
                    await page.recv()

                    async def record():
                        await page.track(True)
                        await page.recv_type("move", timeout=10)
                        await page.track(False)
                        await asyncio.get_running_loop().run_in_executor(
                            None, wait_for, lambda: not script_loaded(desktop),
                            "the script to leave KWin", 10)

                    await record()  # what the first capture makes once
                    # And what start-up makes a moment later (the menu
                    # shown at a first launch): the figures are taken once
                    # the helper holds the same for a second.
                    before = await asyncio.get_running_loop().run_in_executor(
                        None, settled, proc.pid)
                    for _ in range(500):
                        await page.track(True)
                        await page.track(False)
                    await record()  # the toggles are all handled
                    after_toggles = held_by(proc.pid)
                    for _ in range(50):
                        await record()
                    after = held_by(proc.pid)
                    started = time.monotonic()
                    async with Page(port) as another:
                        await another.recv()
                    answered_ms = (time.monotonic() - started) * 1000
                    print(f"threads, descriptors, resident KiB: {before} at first; {after_toggles} "
                          f"after 500 toggles; {after} after 50 recordings; a new page's hello "
                          f"in {answered_ms:.0f} ms", file=sys.stderr)
                    self.assertEqual(after_toggles[:2], before[:2], "after 500 toggles")
                    self.assertEqual(after[:2], before[:2], "after 50 recordings")
                    # The heap settles where it will: a leak of a capture's
                    # worth each time would be megabytes here.
                    self.assertLess(after[2] - before[2], 4096, "resident KiB grew")

    @harness.async_test
    async def test_nothing_moves_on_the_page_while_the_session_is_locked(self):
        """KWin's script reports on while the screen is locked: the helper
        follows logind's LockedHint and sends nothing until it is unlocked."""
        with KdeDesktop(wst.KWIN_CLIENT, artifacts=harness.ARTIFACTS) as desktop, \
                SessionBus(desktop.root) as system_bus, FakeLogind(system_bus) as logind:
            env = dict(desktop.env, DBUS_SYSTEM_BUS_ADDRESS=system_bus.address)
            with wst.tray_helper(desktop, env) as (proc, port):
                async with Page(port) as page:
                    await page.recv()
                    await page.track(True)
                    await page.recv_type("move", timeout=10)
                    logind.set_locked(True)
                    # Heard over the bus as the moves are over KWin's: the
                    # lock goes first, a moment ahead.
                    await page.drain(quiet=0.5)
                    for x, y in ((300, 200), (400, 300), (500, 250)):
                        desktop.pointer().move(x, y)
                    got = [m for m in await page.drain(quiet=1.0) if m["type"] in ("move", "down", "up")]
                    self.assertEqual(got, [], "sent while locked")
                    logind.set_locked(False)
                    move = await page.recv_type("move", timeout=10)
                    self.assertEqual((move["x"], move["y"]), (500 - primary_origin(desktop)[0], 250))

    @harness.async_test
    async def test_quitting_while_tracking_unloads_the_script(self):
        with KdeDesktop(wst.KWIN_CLIENT, artifacts=harness.ARTIFACTS) as desktop:
            with wst.tray_helper(desktop, dict(desktop.env)) as (proc, port):
                async with Page(port) as page:
                    await page.recv()
                    await page.track(True)
                    await page.recv_type("move", timeout=10)
                    self.assertTrue(script_loaded(desktop))
                    proc.send_signal(signal.SIGTERM)
                    proc.wait(10)
            self.assertFalse(script_loaded(desktop))

    @harness.async_test
    async def test_restricted_scripts_fall_back_to_the_screen_cast_and_say_why(self):
        with KdeDesktop(wst.KWIN_CLIENT, artifacts=harness.ARTIFACTS) as desktop, \
                wst.tray_host(desktop) as tray_item:
            env = dict(desktop.env)
            with open(os.path.join(env["XDG_CONFIG_HOME"], "kdeglobals"), "w") as f:
                f.write("[KDE Action Restrictions][$i]\nshell_access=false\n")
            cast = desktop.screencast_unavailable() is None
            if cast:
                wst.grant(desktop, env)
            with wst.tray_helper(desktop, env) as (proc, port):
                item = tray_item()
                async with Page(port) as page:
                    await page.recv()
                    await page.track(True)
                    why = "KDE’s restrictions don’t allow KWin scripts"
                    if cast:
                        wait_for(lambda: f"\nPointer from screen sharing — {why}"
                                 in wst.tray_words(item)[0],
                                 "the tray to say why the screen is shared", 10)
                        await asyncio.get_running_loop().run_in_executor(
                            None, wst.wait_streaming, desktop, proc.pid)
                        desktop.pointer().move(300, 200)
                        move = await page.recv_type("move", timeout=10)
                        self.assertEqual((move["x"], move["y"]), (300, 200))
                    else:
                        # KWin cannot cast here: the portal is asked all the
                        # same and shows its chooser (its previews fail), which
                        # the user declines.
                        await asyncio.get_running_loop().run_in_executor(
                            None, desktop.decline_screencast_dialog)
                        capture = await page.recv_type("capture", timeout=10)
                        while capture["pending"]:
                            capture = await page.recv_type("capture", timeout=10)
                        self.assertFalse(capture["positions"], capture)
                        self.assertTrue(capture["problem"].startswith("Screen sharing was declined"),
                                        capture)
                    self.assertFalse(script_loaded(desktop))


if __name__ == "__main__":
    if "--kwin-client" in sys.argv:
        i = sys.argv.index("--kwin-client")
        wst.KWIN_CLIENT = sys.argv[i + 1]
        del sys.argv[i:i + 2]
    harness.main()
