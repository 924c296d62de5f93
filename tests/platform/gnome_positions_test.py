#!/usr/bin/python3
"""The helper on headless GNOME Shell with positions from its extension
(data/gnome-shell, installed where the shell looks before it starts): two
monitors, the primary on the right and scaled where mutter offers a scale; a
tracking page gets every move at the true point with no screen cast asked
for; nobody but GNOME Shell may call the helper's pointer interface; a
locked screen leaves the extension on and tells the page nothing, nor
does a session logind says is locked; and once
a person turns the extension off, the helper falls back to the screen share and says
why.

    gnome_positions_test.py --helper PATH [--artifacts DIR]

Exits 77 (skipped) where GNOME Shell is older than 45 or absent: there the
screen share is the only way.
"""

import asyncio
import itertools
import json
import os
import queue
import shutil
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import wayland_session_test as wst  # noqa: E402  (sets up the paths below)
import harness  # noqa: E402
from harness import Page, wait_for  # noqa: E402
from gnome import GnomeDesktop  # noqa: E402
from input_held import device_reads  # noqa: E402
from session import GLib  # noqa: E402
from session_bus import FakeLogind, SessionBus  # noqa: E402

SOURCE = os.path.join(HERE, "..", "..", "data", "gnome-shell")
with open(os.path.join(SOURCE, "metadata.json")) as f:
    UUID = json.load(f)["uuid"]
HELPER_NAME = "example.vorn.Helper"
POINTER_PATH = "/example/vorn/Helper/Pointer"
POINTER_INTERFACE = "example.vorn.Helper.Pointer"
STATE_ACTIVE = 1
LOCKED_S = 4  # how long the screen stays locked
ANSWER_S = 10  # the bound on every answer awaited below
BTN_LEFT, BTN_RIGHT, BTN_MIDDLE, BTN_SIDE = 0x110, 0x111, 0x112, 0x113
# GDK's buttons against the page's: 1 primary, 3 secondary, 2 middle, 8 side.
PAGE_BUTTON = {1: 0, 3: 1, 2: 2, 8: 3}


def shell_major():
    """GNOME Shell's major version from its --version, 0 when not installed."""
    if not shutil.which("gnome-shell"):
        return 0
    out = subprocess.run(["gnome-shell", "--version"], capture_output=True, text=True).stdout
    return int(out.split()[-1].split(".")[0])


def layout(displays):
    """A display list's places, sizes in points and pixels, scales and
    primary flag, as exact as the list gives them (whole points, mutter's
    scale to a float's precision)."""
    return [(d["x"], d["y"], round(d["width"]), round(d["height"]), d["pixelWidth"],
             d["pixelHeight"], round(d["scale"], 6), d["main"]) for d in displays]


def no_screencast(test, desktop, pid):
    test.assertEqual(desktop.portal_sessions(), [])
    test.assertEqual(desktop.pipewire_streams(pid), [])


class PressWindow:
    """A fullscreen window on one monitor (press_window.py) and what it was
    given, in the page's space."""

    def __init__(self, desktop, monitor, origin, pointer):
        self.monitor = monitor
        self.offset = (monitor.x - origin[0], monitor.y - origin[1])
        self.proc = desktop.spawn("press-window", [
            sys.executable, os.path.join(HERE, "..", "support", "press_window.py"),
            str(monitor.x), str(monitor.y), "--pointer"],
            dict(desktop.env, GDK_BACKEND="wayland", NO_AT_BRIDGE="1", GTK_A11Y="none"),
            stdout=subprocess.PIPE)
        if self.proc.stdout.readline() != b"ready\n":
            raise RuntimeError(f"press_window.py did not show its window; see {desktop.logs}")
        self.events = queue.Queue()
        self.pointer_at = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self._take_the_pointer(pointer)

    def _take_the_pointer(self, pointer):
        """Moves the pointer into the window until the window has it there.
        The window is mapped before mutter shows it fullscreen on its
        monitor (it comes up first on the primary, 0 by 0), and presses made
        before go to whatever was there. Moved by a point each time, since
        a pointer already in the window has no new entry."""
        deadline = time.monotonic() + ANSWER_S
        for step in itertools.count():
            if time.monotonic() > deadline:
                raise AssertionError(f"the window never had the pointer within {ANSWER_S} s")
            at = (10 + step % 2, 10)
            pointer.move(self.monitor.x + at[0], self.monitor.y + at[1])
            if self._pointer_comes_to(at, within=0.2):
                return

    def _pointer_comes_to(self, at, within):
        until = time.monotonic() + within
        while (left := until - time.monotonic()) > 0:
            try:
                if self.pointer_at.get(timeout=left) == at:
                    return True
            except queue.Empty:
                break
        return False

    def _read(self):
        for line in self.proc.stdout:
            e = json.loads(line)
            if e["kind"] == "pointer":
                self.pointer_at.put((e["x"], e["y"]))
                continue
            self.events.put({"type": e["kind"], "button": PAGE_BUTTON.get(e["button"], e["button"]),
                             "x": e["x"] + self.offset[0], "y": e["y"] + self.offset[1],
                             "t": e["t"], "finger": e["finger"]})

    def take(self, count):
        """The next `count` events, each awaited within the bound; fewer
        when the window got fewer, for the test to show."""
        taken = []
        try:
            while len(taken) < count:
                taken.append(self.events.get(timeout=ANSWER_S if not taken else 2))
        except queue.Empty:
            pass
        return taken

    def close(self):
        self.proc.terminate()
        self.proc.wait(5)


class GnomePositionsTest(harness.unittest.TestCase):
    def arrange(self, desktop):
        """The primary on the right and, where mutter offers it, scaled near
        1.5; returns the primary's origin and a pointer for the new layout."""
        right = desktop.monitors()[1]
        desktop.set_primary(right.connector)
        wait_for(lambda: desktop.monitors()[1].primary, "the right monitor primary", ANSWER_S)
        offered = [s for s in desktop.scales(right.connector) if s > 1]
        if offered:
            desktop.set_scale(right.connector, min(offered, key=lambda s: abs(s - 1.5)))
        else:
            print(f"skipped: the scaled case: mutter offers no scale but 1 for {right.connector}",
                  file=sys.stderr)
        primary = next(m for m in desktop.monitors() if m.primary)
        return (primary.x, primary.y), desktop.renew_pointer()

    async def moves_at_true_points(self, desktop, pointer, page, origin, within=0):
        """Moves through mutter's virtual pointer reach the page at the true
        point, in the space of the display list (the primary's corner at
        0,0): exactly from GNOME Shell, within a stream pixel from the screen
        share, whose cursor positions are whole pixels of a scaled monitor."""
        ox, oy = origin
        for x, y in wst.points(desktop):
            def off(move):
                return max(abs(move["x"] - (x - ox)), abs(move["y"] - (y - oy)))
            pointer.move(x, y)
            move = await page.recv_type("move", timeout=ANSWER_S)
            if off(move) > within:
                # Mutter 50 lands the first motion of this route on one
                # axis only (sent from 0,0 to 100,100 the pointer is at
                # 100,0 or 0,100; once, from 1580,300, at 1280,100), as the
                # shell's own pointer says; mutter 48 never did. Sent again,
                # it arrives. The helper is held to the point either way.
                print(f"mutter put the pointer at {move['x'] + ox},{move['y'] + oy} for {x},{y}",
                      file=sys.stderr)
                pointer.move(x, y)
                move = await page.recv_type("move", timeout=ANSWER_S)
            self.assertLessEqual(off(move), within, (move, (x - ox, y - oy), desktop.monitors()))

    @harness.async_test
    async def test_the_extension_gives_every_move_then_the_screen_share_once_it_is_off(self):
        with GnomeDesktop(artifacts=harness.ARTIFACTS, shell=True, extensions=[SOURCE]) as desktop, \
                wst.tray_host(desktop) as tray_item, SessionBus(desktop.root) as system_bus, \
                FakeLogind(system_bus) as logind:
            origin, pointer = self.arrange(desktop)
            env = dict(desktop.env, DBUS_SYSTEM_BUS_ADDRESS=system_bus.address)
            # For the fallback: a grant of every screen, as after a person
            # allowed the share once.
            wst.grant(desktop, env)
            with wst.tray_helper(desktop, env) as (proc, port):
                item = tray_item()
                async with Page(port) as page:
                    hello = await page.recv()
                    self.assertEqual(layout(hello["displays"]),
                                     layout(wst.expected_displays(desktop)))
                    # Before anyone tracked, clicks are GNOME Shell's to
                    # give: no device here, and yet nothing is known to be
                    # missing.
                    self.assertEqual(hello["capture"], wst.NOT_ASKED_YET, hello["capture"])
                    wait_for(lambda: wst.tray_words(item)[1:] == wst.CONNECTED,
                             "the tray's words for a page connected", 10)
                    await page.track(True)
                    # The helper turns its extension on the first time; the
                    # position at rest comes at once.
                    await page.recv_type("move", timeout=ANSWER_S)
                    self.assertEqual(desktop.extension(UUID).get("state"), STATE_ACTIVE)
                    words = "\nPointer and clicks from GNOME Shell"
                    wait_for(lambda: words in wst.tray_words(item)[0],
                             "the tray to name GNOME Shell as the source", ANSWER_S)
                    print("the tray while GNOME Shell serves:", wst.tray_words(item), file=sys.stderr)
                    await self.moves_at_true_points(desktop, pointer, page, origin)
                    no_screencast(self, desktop, proc.pid)
                    await self.clicks_as_the_shell_gives_them(desktop, pointer, page, origin)
                    self.assertEqual(device_reads(proc.pid), [])

                    # Another program is refused, whichever call it makes, and
                    # its point never reaches the page.
                    for method, args in (("Moved", GLib.Variant("(ddx)", (5.0, 5.0, 1))),
                                         ("Clicked", GLib.Variant("(biuddx)",
                                                                  (True, 1, BTN_LEFT, 5.0, 5.0, 1))),
                                         ("Wanted", None)):
                        with self.subTest(method), self.assertRaisesRegex(GLib.Error,
                                                                          "AccessDenied"):
                            desktop.bus.call(HELPER_NAME, POINTER_PATH, POINTER_INTERFACE,
                                             method, args)
                    self.assertEqual(await page.drain(quiet=0.5), [])

                    await self.locked_screen(desktop, pointer, page, item, origin, proc.pid)
                    await self.locked_session(pointer, page, origin, logind)

                    # A person turns the extension off: the share takes over,
                    # within the bound, and the tray says why.
                    self.assertTrue(desktop.extension_call("DisableExtension", UUID))
                    started = time.monotonic()
                    why = "Vorn Helper’s GNOME Shell extension was turned off"
                    wait_for(lambda: "\nPointer from screen sharing, clicks from the mouse and "
                             f"touchpad — {why}" in wst.tray_words(item)[0],
                             "the tray to say why the screen is shared", ANSWER_S)
                    print("the tray once the extension is off:", wst.tray_words(item),
                          file=sys.stderr)
                    await asyncio.get_running_loop().run_in_executor(
                        None, wst.wait_streaming, desktop, proc.pid)
                    print(f"the screen share streams {time.monotonic() - started:.1f} s after "
                          "the extension was turned off")
                    self.assertTrue(desktop.portal_sessions())
                    await page.drain(quiet=0.5)  # where the share first shows the pointer
                    await self.moves_at_true_points(desktop, pointer, page, origin, within=1)

            # The next helper, before anyone tracked, knows from the shell
            # that its extension is off: the devices will serve, and there
            # are none.
            with wst.tray_helper(desktop, env) as (proc, port):
                item = tray_item()
                async with Page(port) as page:
                    capture = (await page.recv())["capture"]
                    if capture["clicks"]:  # sent before the shell's answer came
                        capture = await page.recv_type("capture", timeout=ANSWER_S)
                    self.assertEqual((capture["clicks"], capture["pending"]), (False, True), capture)
                    self.assertIn("Clicks are off — no mouse or touchpad", capture["problem"])
                    wait_for(lambda: wst.tray_words(item)[2] == capture["problem"],
                             "the tray to say clicks are off", ANSWER_S)

    async def clicks_as_the_shell_gives_them(self, desktop, pointer, page, origin):
        """Presses through mutter's virtual pointer over a fullscreen window
        on the left monitor reach the page exactly as the window got them:
        once each, the same buttons at the same points in the same order,
        each `t` within 1 ms of the window's own time for it. A press on the
        top bar, which no window gets, as it was sent; a touch's first
        finger as button 0, at the window's time for it."""
        # On mutter 50 the moves above push into GNOME's hot corner on
        # their way to the primary, which opens the overview.
        desktop.leave_overview()
        left = desktop.monitors()[0]
        window = PressWindow(desktop, left, origin, pointer)
        try:
            await page.drain(quiet=0.3)
            steps = []  # what mutter is told, in order: (x, y, code, pressed)

            def click(x, y, code=BTN_LEFT, times=1):
                for _ in range(times):
                    steps.extend([(x, y, code, True), (x, y, code, False)])

            base_x, base_y = left.x + 40, left.y + 60
            click(base_x, base_y)  # held 300 ms, below
            click(base_x + 10, base_y)  # a pair, back to back
            click(base_x + 20, base_y + 5, times=2)  # a double click
            click(base_x + 30, base_y + 10, times=10)  # 10 back to back
            for n, code in enumerate((BTN_RIGHT, BTN_MIDDLE, BTN_SIDE)):
                click(base_x + 100 + 10 * n, base_y + 100 + 0.5 * n, code)
            at = None
            for n, (x, y, code, pressed) in enumerate(steps):
                if (x, y) != at:
                    pointer.move(x, y)
                    at = (x, y)
                pointer.button(code, pressed)
                if n == 0:
                    await asyncio.sleep(0.3)
                elif n == 5:
                    await asyncio.sleep(0.05)  # between a double click's two
            got = [m for m in await page.drain(quiet=0.5) if m["type"] in ("down", "up")]
            seen = await asyncio.get_running_loop().run_in_executor(None, window.take, len(steps))
            page_button = {BTN_LEFT: 0, BTN_RIGHT: 1, BTN_MIDDLE: 2, BTN_SIDE: 3}
            # The desktop's own part first: the window is given every press.
            self.assertEqual(
                [(e["type"], e["button"], e["x"], e["y"]) for e in seen],
                [("down" if pressed else "up", page_button[code], x - origin[0], y - origin[1])
                 for x, y, code, pressed in steps], "what the window was given")
            self.assertEqual([(m["type"], m["button"], m["x"], m["y"]) for m in got],
                             [(e["type"], e["button"], e["x"], e["y"]) for e in seen])
            late = [(m["t"], e["t"]) for m, e in zip(got, seen) if abs(m["t"] - e["t"]) > 1]
            self.assertEqual(late, [], "each t within 1 ms of the window's own")
            off = [m["t"] - e["t"] for m, e in zip(got, seen)]
            print(f"each t against the window's: {min(off):+.3f} to {max(off):+.3f} ms",
                  file=sys.stderr)
            self.assertEqual([m["t"] for m in got], sorted(m["t"] for m in got))
            self.assertTrue(window.events.empty(), "the window was given more")

            # The top bar: the shell's own, no window's.
            primary = next(m for m in desktop.monitors() if m.primary)
            bar = (primary.x + int(primary.width / primary.scale / 2) - 150, primary.y + 5)
            point = (bar[0] - origin[0], bar[1] - origin[1])
            for _ in range(2):  # mutter 50 lands some first motions on one axis only
                pointer.move(*bar)
                move = await page.recv_type("move", timeout=ANSWER_S)
                if (move["x"], move["y"]) == point:
                    break
            pointer.button(BTN_LEFT, True)
            pointer.button(BTN_LEFT, False)
            got = [(m["type"], m["button"], m["x"], m["y"]) for m in await page.drain(quiet=0.5)
                   if m["type"] in ("down", "up")]
            self.assertEqual(got, [("down", 0, *point), ("up", 0, *point)])

            # A touch: mutter's first event of a new virtual touchscreen
            # reaches no window (it learns of the device then), so one
            # touch first to make it. The way to the top bar passes the hot
            # corner too.
            desktop.leave_overview()
            pointer.touch(0, left.x + 300, left.y + 300)
            pointer.touch(0)
            await page.drain(quiet=0.5)
            while not window.events.empty():
                window.events.get()
            pointer.touch(0, left.x + 320.5, left.y + 310)
            # A second finger is no click; clear of the menu the helper opens
            # at its first launch, in the middle of this monitor.
            pointer.touch(1, left.x + 150, left.y + 500)
            pointer.touch(1)
            pointer.touch(0)
            got = [m for m in await page.drain(quiet=0.5) if m["type"] in ("down", "up")]
            point = (left.x + 320.5 - origin[0], left.y + 310 - origin[1])
            self.assertEqual([(m["type"], m["button"], m["x"], m["y"]) for m in got],
                             [("down", 0, *point), ("up", 0, *point)])
            # The window has the second finger too, and may have pointer
            # events GTK emulates from the first.
            touched = await asyncio.get_running_loop().run_in_executor(None, window.take, 8)
            first = [e for e in touched if e["finger"] and (e["x"], e["y"]) == point]
            self.assertEqual([e["type"] for e in first], ["down", "up"], touched)
            late = [(m["t"], e["t"]) for m, e in zip(got, first) if abs(m["t"] - e["t"]) > 1]
            self.assertEqual(late, [], "the touch's t within 1 ms of the window's own")
        finally:
            window.close()

    async def locked_screen(self, desktop, pointer, page, item, origin, pid):
        """While the screen is locked GNOME keeps the extension on, and it
        sends nothing; unlocked, the position comes at once, and the screen
        share was never asked for. Without logind and a display manager the
        headless shell has no lock screen of its own: the session mode the
        lock screen pushes is pushed the same way, through Looking Glass,
        for LOCKED_S seconds."""
        ox, oy = origin
        desktop.looking_glass(
            "Main.sessionMode.pushMode('unlock-dialog');"
            f"setTimeout(()=>Main.sessionMode.popMode('unlock-dialog'),{LOCKED_S * 1000})")
        locked = time.monotonic()
        await asyncio.sleep(0.5)
        self.assertEqual(desktop.extension(UUID).get("state"), STATE_ACTIVE)
        pointer.move(ox + 200, oy + 150)
        self.assertEqual([m for m in await page.drain(quiet=1.0) if m["type"] == "move"], [])
        self.assertLess(time.monotonic() - locked, LOCKED_S, "the checks took longer than the lock")
        move = await page.recv_type("move", timeout=LOCKED_S + ANSWER_S)
        self.assertEqual((move["x"], move["y"]), (200, 150))
        self.assertGreaterEqual(time.monotonic() - locked, LOCKED_S - 0.5)
        self.assertEqual(desktop.extension(UUID).get("state"), STATE_ACTIVE)
        self.assertIn("\nPointer and clicks from GNOME Shell", wst.tray_words(item)[0])
        no_screencast(self, desktop, pid)
        pointer.key(1)  # Escape: Looking Glass away

    async def locked_session(self, pointer, page, origin, logind):
        """A lock screen the extension does not see (another locker, or
        one that comes up before the shell's mode changes): logind's
        LockedHint holds back what the extension still sends."""
        ox, oy = origin
        logind.set_locked(True)
        await page.drain(quiet=0.5)  # heard a moment ahead, over the bus
        pointer.move(ox + 300, oy + 200)
        got = [m for m in await page.drain(quiet=1.0) if m["type"] in ("move", "down", "up")]
        self.assertEqual(got, [], "sent while locked")
        logind.set_locked(False)
        move = await page.recv_type("move", timeout=ANSWER_S)
        self.assertEqual((move["x"], move["y"]), (300, 200))


if __name__ == "__main__":
    major = shell_major()
    if major < 45:
        print(f"skipped: GNOME Shell {major or 'absent'}: no module extensions before 45; "
              "there the helper keeps the screen share", file=sys.stderr)
        sys.exit(77)
    harness.main()
