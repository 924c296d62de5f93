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
import json
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import wayland_session_test as wst  # noqa: E402  (sets up the paths below)
import harness  # noqa: E402
from harness import Page, wait_for  # noqa: E402
from gnome import GnomeDesktop  # noqa: E402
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
                    await page.track(True)
                    # The helper turns its extension on the first time; the
                    # position at rest comes at once.
                    await page.recv_type("move", timeout=ANSWER_S)
                    self.assertEqual(desktop.extension(UUID).get("state"), STATE_ACTIVE)
                    wait_for(lambda: "\nPointer from GNOME Shell" in wst.tray_words(item)[0],
                             "the tray to name GNOME Shell as the source", ANSWER_S)
                    await self.moves_at_true_points(desktop, pointer, page, origin)
                    no_screencast(self, desktop, proc.pid)

                    # Another program is refused, whichever call it makes, and
                    # its point never reaches the page.
                    for method, args in (("Moved", GLib.Variant("(ddx)", (5.0, 5.0, 1))),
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
                    wait_for(lambda: f"\nPointer from screen sharing — {why}"
                             in wst.tray_words(item)[0],
                             "the tray to say why the screen is shared", ANSWER_S)
                    await asyncio.get_running_loop().run_in_executor(
                        None, wst.wait_streaming, desktop, proc.pid)
                    print(f"the screen share streams {time.monotonic() - started:.1f} s after "
                          "the extension was turned off")
                    self.assertTrue(desktop.portal_sessions())
                    await page.drain(quiet=0.5)  # where the share first shows the pointer
                    await self.moves_at_true_points(desktop, pointer, page, origin, within=1)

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
        self.assertIn("\nPointer from GNOME Shell", wst.tray_words(item)[0])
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
