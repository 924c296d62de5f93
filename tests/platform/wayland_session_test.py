#!/usr/bin/python3
"""The helper in a headless Wayland desktop (GNOME, or KDE with --desktop
kde): displays from the compositor, the pointer through the screen-cast
portal's cursor metadata, as --events prints them and as a tracking page
receives them; nothing of the helper's left in the portal or PipeWire once
tracking stops; and an honest status, with no pointer events at all, when
the user declines screen sharing."""

import asyncio
import contextlib
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "app", "integration"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))

import harness  # noqa: E402
from harness import Page, free_ports, stop, wait_for  # noqa: E402
from screencast import needs_screencast, unavailable_on  # noqa: E402

DESKTOP = "gnome"
KWIN_CLIENT = None
PART = None  # --part screencast|rest: see screencast.py
MOVE_SPACING_MS = 1000 / 30
EVENT_LINE = re.compile(r"^(move|down|up)\s+(\d+)\s+(-?\d+),(-?\d+)")


def open_desktop():
    if DESKTOP == "kde":
        from kde import KdeDesktop
        return KdeDesktop(KWIN_CLIENT, artifacts=harness.ARTIFACTS)
    from gnome import GnomeDesktop
    return GnomeDesktop(monitors=[(1280, 720), (1024, 768)], artifacts=harness.ARTIFACTS)


def reports_resting_pointer():
    """Mutter sends the cursor with a stream's first frame; KWin only once
    the pointer moves, so a pointer at rest there is not known until then."""
    return DESKTOP != "kde"


def wait_streaming(desktop, pid):
    """Waits until the helper's screen-cast streams are in PipeWire's graph,
    and a moment for their formats: a move before then is not seen on a
    desktop that reports the pointer only when it moves."""
    wait_for(lambda: desktop.pipewire_streams(pid), "the helper's screen-cast streams", 20)
    time.sleep(0.5)


def points(desktop):
    """Places near the corners of every monitor, in the compositor's layout,
    which is the helper's space here: the primary's top-left is at 0,0."""
    places = []
    for m in desktop.monitors():
        w, h = m.width / m.scale, m.height / m.scale
        places += [(m.x + 100, m.y + 100), (m.x + int(w) - 50, m.y + int(h) - 40)]
    return places


def grant(desktop, env):
    """Seeds the portal's permission store and the helper's settings with
    one token, as after a user allowed screen sharing once."""
    token = desktop.seed_screencast_token()
    folder = os.path.join(env["XDG_CONFIG_HOME"], "vorn-helper")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "vorn-helper.conf"), "w") as f:
        f.write(f"[General]\nscreenCastRestoreToken={token}\n")
    return token


def saved_token(env):
    path = os.path.join(env["XDG_CONFIG_HOME"], "vorn-helper", "vorn-helper.conf")
    with open(path) as f:
        found = re.search(r"^screenCastRestoreToken=(.*)$", f.read(), re.M)
    return found and found.group(1)


def uptime_ms():
    return time.clock_gettime(time.CLOCK_MONOTONIC) * 1000


def expected_displays(desktop):
    """The display list the compositor's monitors make, primary first."""
    monitors = desktop.monitors()
    primary = next(m for m in monitors if m.primary)
    ordered = [primary] + [m for m in monitors if m is not primary]
    return [dict(x=m.x - primary.x, y=m.y - primary.y, width=m.width / m.scale,
                 height=m.height / m.scale, pixelWidth=m.width, pixelHeight=m.height,
                 scale=m.scale, main=m is primary) for m in ordered]


@contextlib.contextmanager
def tray_helper(desktop, env):
    """The helper in its tray mode on free ports; yields its process and
    first port once it listens."""
    env = dict(env, VORN_HELPER_PORTS=",".join(map(str, free_ports())))
    port = int(env["VORN_HELPER_PORTS"].split(",")[0])
    proc = subprocess.Popen([harness.HELPER], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        wait_for(lambda: proc.poll() is not None or harness.accepts(port), f"port {port}", 20)
        if proc.poll() is not None:
            raise AssertionError(f"the helper ended: {proc.communicate()}")
        yield proc, port
    finally:
        stop(proc)
        proc.communicate()


class WaylandSessionTest(harness.unittest.TestCase):
    def events(self, desktop, env, during):
        """Runs --events, calls during(proc) while it watches, and returns
        its (status, stdout lines, stderr)."""
        proc = subprocess.Popen([harness.HELPER, "--events"], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        try:
            during(proc)
            out, err = proc.communicate(timeout=20)
        finally:
            stop(proc)
        return proc.returncode, out.splitlines(), err

    @needs_screencast
    def test_events_mode_prints_displays_and_moves_on_every_monitor(self):
        with open_desktop() as desktop:
            env = dict(desktop.env)
            grant(desktop, env)
            pointer = desktop.pointer()
            places = points(desktop)
            pointer.move(*places[-1])
            moved = []

            def during(proc):
                banner = proc.stdout.readline()
                while banner.startswith("display"):
                    moved.append(banner)
                    banner = proc.stdout.readline()
                self.assertIn("Watching the pointer", banner)
                wait_streaming(desktop, proc.pid)
                for x, y in places:
                    time.sleep(0.3)
                    pointer.move(x, y)
                time.sleep(1.0)  # at rest: nothing more

            status, lines, err = self.events(desktop, env, during)
            self.assertEqual(status, 0, err)
            displays = [re.match(r"display (\d+)  (-?\d+),(-?\d+)  (\d+)×(\d+) pt  (\d+)×(\d+) px"
                                 r"(  main)?$", line) for line in moved]
            self.assertTrue(all(displays), moved)
            want = expected_displays(desktop)
            self.assertEqual([(int(d[2]), int(d[3]), int(d[4]), int(d[5]), int(d[6]), int(d[7]),
                               bool(d[8])) for d in displays],
                             [(w["x"], w["y"], w["width"], w["height"], w["pixelWidth"],
                               w["pixelHeight"], w["main"]) for w in want])
            events = [EVENT_LINE.match(line) for line in lines]
            moves = [(float(m[2]), int(m[3]), int(m[4])) for m in events if m and m[1] == "move"]
            self.assertEqual([(x, y) for _, x, y in moves], [places[-1]] * reports_resting_pointer() + places, lines)
            gaps = [b[0] - a[0] for a, b in zip(moves, moves[1:])]
            self.assertTrue(all(g >= MOVE_SPACING_MS - 1 for g in gaps), gaps)
            # No pointer device here: what cannot be seen is said on stderr.
            self.assertIn("Clicks are off", err)

    @harness.async_test
    async def test_hello_lists_the_compositors_displays(self):
        with open_desktop() as desktop:
            with tray_helper(desktop, dict(desktop.env)) as (_, port):
                async with Page(port) as page:
                    hello = await page.recv()
                    got = [{k: v for k, v in d.items() if k != "id"} for d in hello["displays"]]
                    self.assertEqual(got, expected_displays(desktop))

    @needs_screencast
    @harness.async_test
    async def test_tracking_page_gets_moves_and_nothing_is_left_when_it_stops(self):
        with open_desktop() as desktop:
            env = dict(desktop.env)
            token = grant(desktop, env)
            pointer = desktop.pointer()
            places = points(desktop)
            pointer.move(*places[-1])
            with tray_helper(desktop, env) as (proc, port):
                async with Page(port) as page:
                    await page.recv()  # hello
                    asked = uptime_ms()
                    await page.track(True)
                    if reports_resting_pointer():
                        first = await page.recv_type("move", timeout=10)
                        print(f"first move {uptime_ms() - asked:.0f} ms after the track command")
                        self.assertEqual((first["x"], first["y"]), places[-1])
                        self.assertGreaterEqual(first["t"], asked)
                    else:
                        await asyncio.get_running_loop().run_in_executor(
                            None, wait_streaming, desktop, proc.pid)
                    for x, y in places:
                        pointer.move(x, y)
                        move = await page.recv_type("move")
                        self.assertEqual((move["x"], move["y"]), (x, y))
                    self.assertEqual(await page.drain(quiet=1.0), [])  # at rest
                    # A virtual pointer's buttons have no device to be read from.
                    pointer.button(0x110, True)
                    pointer.button(0x110, False)
                    self.assertEqual(await page.drain(quiet=0.5), [])
                    self.assertTrue(saved_token(env))
                    print(f"token {'kept' if saved_token(env) == token else 'replaced'}")

                    self.assertTrue(desktop.pipewire_streams(proc.pid))
                    await page.track(False)
                    wait_for(lambda: not desktop.screencast_sessions(),
                             "the portal session to close", 10)
                    wait_for(lambda: not desktop.pipewire_streams(proc.pid),
                             "the helper's PipeWire streams to end", 10)
                    pointer.move(*places[1])
                    self.assertEqual(await page.drain(quiet=0.5), [])

    @needs_screencast
    @harness.async_test
    async def test_a_new_primary_is_announced_before_moves_in_its_space(self):
        if DESKTOP != "gnome":
            self.skipTest("the primary is changed through mutter's display configuration")
        with open_desktop() as desktop:
            env = dict(desktop.env)
            grant(desktop, env)
            pointer = desktop.pointer()
            with tray_helper(desktop, env) as (proc, port):
                async with Page(port) as page:
                    await page.recv()  # hello
                    await page.track(True)
                    pointer.move(200, 200)
                    await page.recv_type("move", timeout=10)
                    second = next(m for m in desktop.monitors() if not m.primary)
                    desktop.set_primary(second.connector)
                    # The pointer keeps moving while the layout changes.
                    for i in range(10):
                        pointer.move(300 + i, 200)
                        await asyncio.sleep(0.05)
                    messages = await page.drain(quiet=1.0)
                    kinds = [m["type"] for m in messages]
                    self.assertEqual(kinds.count("displays"), 1, kinds)
                    announced = kinds.index("displays")
                    # Positions in the new space (x < 0 now) only after it.
                    new_space = [i for i, m in enumerate(messages)
                                 if m["type"] == "move" and m["x"] < 0]
                    self.assertTrue(new_space, messages)
                    self.assertGreater(min(new_space), announced, kinds)
                    displays = messages[announced]["displays"]
                    self.assertEqual((displays[0]["x"], displays[0]["main"]), (0, True))
                    self.assertEqual(displays[1]["x"], -second.x)
                    self.assertEqual(messages[-1]["x"], 309 - second.x)

    @harness.async_test
    async def test_declined_screen_sharing_says_so_and_sends_no_pointer_events(self):
        with open_desktop() as desktop:
            env = dict(desktop.env)
            pointer = desktop.pointer()
            with tray_helper(desktop, env) as (proc, port):
                async with Page(port) as page:
                    hello = await page.recv()
                    self.assertEqual(len(hello["displays"]), len(desktop.monitors()))
                    await page.track(True)
                    await asyncio.get_running_loop().run_in_executor(
                        None, desktop.decline_screencast_dialog)
                    for x, y in points(desktop):
                        pointer.move(x, y)
                        await asyncio.sleep(0.1)
                    self.assertEqual(await page.drain(quiet=1.0), [])

            # --events says why on stderr, and prints no event.
            status, lines, err = self.events(
                desktop, env, lambda proc: (desktop.decline_screencast_dialog(),
                                            [pointer.move(x, y) for x, y in points(desktop)]))
            self.assertEqual(status, 0, err)
            self.assertIn("Screen sharing was declined", err)
            self.assertFalse([line for line in lines if EVENT_LINE.match(line)], lines)


if __name__ == "__main__":
    for flag in ("--desktop", "--kwin-client", "--part"):
        if flag in sys.argv:
            i = sys.argv.index(flag)
            globals()[flag[2:].replace("-", "_").upper()] = sys.argv[i + 1]
            del sys.argv[i:i + 2]
    harness.main(PART, lambda: unavailable_on(open_desktop))
