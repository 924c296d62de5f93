#!/usr/bin/python3
"""The helper in a headless Wayland desktop (GNOME, or KDE with --desktop
kde): displays from the compositor, the pointer through the screen-cast
portal's cursor metadata, as --events prints them and as a tracking page
receives them; nothing of the helper's left in the portal or PipeWire once
tracking stops; and an honest status, with no pointer events at all, when
the user declines screen sharing."""

import asyncio
import atexit
import contextlib
import glob
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path
import types
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "app", "integration"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))

import harness  # noqa: E402
from harness import Page, free_ports, stop, wait_for  # noqa: E402
from local import how_it_ended  # noqa: E402
from module_page import ModulePage  # noqa: E402
from processes import Processes  # noqa: E402
from screencast import needs_screencast, unavailable_on  # noqa: E402
from session_bus import FakeTray, TrayItem  # noqa: E402

DESKTOP = "gnome"
KWIN_CLIENT = None
PIPEWIRE_PROBE = None
PART = None  # --part screencast|rest: see screencast.py
MOVE_SPACING_MS = 1000 / 30
BTN_LEFT, BTN_TOUCH = 0x110, 0x14a
EVENT_LINE = re.compile(r"^(move|down|up)\s+(\d+)\s+(-?\d+),(-?\d+)")


def new_desktop():
    if DESKTOP == "kde":
        from kde import KdeDesktop

        class CastKdeDesktop(KdeDesktop):
            """These tests are of the screen cast: KWin's script would serve
            the helper otherwise."""

            def start(self):
                super().start()
                self.env["VORN_WAYLAND_POSITIONS"] = "screencast"

        return CastKdeDesktop(KWIN_CLIENT, artifacts=harness.ARTIFACTS)
    from gnome import GnomeDesktop
    return GnomeDesktop(monitors=[(1280, 720), (1024, 768)], artifacts=harness.ARTIFACTS)


_shared = []


def open_desktop():
    """A new desktop for each test; with VORN_SHARED_DESKTOP set, one for
    them all, started by the first and ended when the script ends, where a
    compositor's start is dear (an emulated machine's: 20–120 s). A test
    leaves it as it found it."""
    if not os.environ.get("VORN_SHARED_DESKTOP"):
        return new_desktop()
    if not _shared:
        desktop = new_desktop()
        _shared.append(desktop.__enter__())
        atexit.register(desktop.__exit__, None, None, None)
    ended = _shared[0].ended()
    if ended:
        raise AssertionError(f"the shared desktop broke in an earlier test:\n{ended}")
    return contextlib.nullcontext(_shared[0])


def reports_resting_pointer():
    """Mutter and KWin 6 send the cursor with a stream's first frame; KWin 5
    only once the pointer moves, so a pointer at rest there is not known
    until then."""
    if DESKTOP != "kde":
        return True
    from kde import kwin_major
    return kwin_major() >= 6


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


def grant(desktop, env, **choice):
    """Seeds the portal's permission store and the helper's settings with
    one token, as after a user allowed screen sharing once (every screen,
    or the choice the desktop's seed_screencast_token takes)."""
    token = desktop.seed_screencast_token(**choice)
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


def on(monitor, place):
    """Whether a point of the logical layout lies on the monitor."""
    x, y = place
    return (monitor.x <= x < monitor.x + monitor.width / monitor.scale
            and monitor.y <= y < monitor.y + monitor.height / monitor.scale)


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


def readable_pointers():
    """The event nodes this user can read that have a left button or a
    touch, as a mouse or touchpad has; not a power button or a PC speaker,
    which a guest machine has too."""
    found = []
    for node in sorted(glob.glob("/dev/input/event*")):
        try:
            with open(f"/sys/class/input/{os.path.basename(node)}/device/capabilities/key") as f:
                words = f.read().split()
        except OSError:
            continue
        # Words of 64 bits, the highest first, each without leading zeros.
        keys = int("".join(word.rjust(16, "0") for word in words) or "0", 16)
        if keys >> BTN_LEFT & 1 or keys >> BTN_TOUCH & 1:
            if os.access(node, os.R_OK):
                found.append(node)
    return found


@contextlib.contextmanager
def tray_helper(desktop, env):
    """The helper in its tray mode on free ports; yields its process and
    first port once it listens."""
    env = dict(env, VORN_HELPER_PORTS=",".join(map(str, free_ports())))
    port = int(env["VORN_HELPER_PORTS"].split(",")[0])
    proc = subprocess.Popen([harness.HELPER], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    failure = None
    try:
        wait_for(lambda: proc.poll() is not None or harness.accepts(port), f"port {port}", 20)
        if proc.poll() is not None:
            raise AssertionError("the helper ended before it listened")
        yield proc, port
    except Exception as e:
        if not isinstance(e, unittest.SkipTest):
            failure = e
        raise
    finally:
        # A failure says whether the helper was still there, and what ended
        # in the desktop: a page that found nobody on the port is explained.
        status = proc.poll()
        stop(proc)
        _, err = proc.communicate()
        if failure:
            failure.add_note(
                f"the helper (pid {proc.pid}) "
                + ("was still running" if status is None else how_it_ended(status))
                + "; its stderr ends:\n" + "".join(err.splitlines(True)[-15:])
                + (desktop.ended() or f"every process of the {desktop.NAME} desktop runs"))


@contextlib.asynccontextmanager
async def tracking_page(desktop):
    """The helper in its tray mode, allowed to share every screen, and a page
    that tracks and has seen the pointer at 200,200; yields the page and the
    hello it got."""
    env = dict(desktop.env)
    grant(desktop, env)
    with tray_helper(desktop, env) as (proc, port):
        async with Page(port) as page:
            hello = await page.recv()
            await page.track(True)
            desktop.pointer().move(200, 200)
            await page.recv_type("move", timeout=10)
            yield page, hello


@contextlib.contextmanager
def tray_host(desktop):
    """A tray on the desktop's bus (fake_tray.py), as a panel offers one;
    yields a function that waits for the helper's item there."""
    bus = types.SimpleNamespace(address=desktop.env["DBUS_SESSION_BUS_ADDRESS"])
    with FakeTray(bus) as tray:
        tray.wait("ready")
        import dbus
        connection = dbus.bus.BusConnection(bus.address)
        try:
            yield lambda: TrayItem(connection, tray.wait("item", timeout=20)["service"])
        finally:
            connection.close()


# A helper's first word where the compositor is to give the clicks, and the
# tray's while a page is connected and nothing is known to be missing.
NOT_ASKED_YET = {"positions": True, "clicks": True, "pending": True, "problem": ""}
CONNECTED = ("Connected to Vorn", "Clicks are recorded while you record")


def tray_words(item):
    """The tooltip and the menu's two status lines."""
    rows = item.rows()
    return item.tooltip(), str(rows[0][1].get("label")), str(rows[1][1].get("label"))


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
            early = []  # lines read before the pointer moves

            def during(proc):
                banner = proc.stdout.readline()
                while banner.startswith("display"):
                    moved.append(banner)
                    banner = proc.stdout.readline()
                self.assertIn("Watching the pointer", banner)
                wait_streaming(desktop, proc.pid)
                # The pointer at rest, from the first frame: a move before
                # it came would be the first place seen instead.
                while reports_resting_pointer() and not (early and EVENT_LINE.match(early[-1])):
                    early.append(proc.stdout.readline())
                    if not early[-1]:
                        break  # the helper ended: what it printed is checked below
                for x, y in places:
                    time.sleep(0.3)
                    pointer.move(x, y)
                time.sleep(1.0)  # at rest: nothing more

            status, lines, err = self.events(desktop, env, during)
            self.assertEqual(status, 0, err)
            lines = [line.rstrip("\n") for line in early if line] + lines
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
            # No pointer device here: what cannot be seen is said on stderr,
            # in the tray's words.
            self.assertIn("vorn-helper: Recording moves, not clicks: Clicks are off", err)

    @needs_screencast
    def test_each_sharing_choice_gives_moves_only_at_the_true_points(self):
        """What the user shares decides where the pointer is seen; where it
        is, it is seen exactly: a screen left out hides the pointer there,
        and a scaled screen shows it at its true point. KDE's portal gives
        streams no position, in the order the screens were chosen, a scaled
        screen's in pixels; GNOME's gives each its position."""
        with open_desktop() as desktop:
            env = dict(desktop.env)
            pointer = desktop.pointer()
            if DESKTOP == "kde":
                choices = [("whole workspace", dict(outputs=["Workspace"]), {0, 1}),
                           ("only the right screen", dict(outputs=["1280x0"]), {1}),
                           ("both, the right chosen first", dict(outputs=["1280x0", "0x0"]),
                            {0, 1})]
                scales = (1, 1.5)
            else:
                left, right = desktop.monitors()
                choices = [("only the right screen", dict(monitors=[right]), {1}),
                           ("only the left screen", dict(monitors=[left]), {0}),
                           ("both, the right chosen first", dict(monitors=[right, left]), {0, 1})]
                # Mutter offers the scales whose logical size it can lay out.
                offered = [s for s in desktop.scales(right.connector) if s > 1]
                scales = (1, min(offered, key=lambda s: abs(s - 1.5))) if offered else (1,)
                if not offered:
                    print("skipped: the scaled cases: mutter offers no scale but 1 for "
                          f"{right.connector}", file=sys.stderr)
            for scale in scales:
                if scale != 1:
                    desktop.set_scale(desktop.monitors()[1].connector, scale)
                    if DESKTOP != "kde":
                        pointer = desktop.renew_pointer()
                for name, choice, shared in choices:
                    with self.subTest(f"{name} at scale {scale}"):
                        grant(desktop, env, **choice)
                        self.check_choice(desktop, env, pointer, shared,
                                          partial=len(shared) < len(desktop.monitors()))
            if _shared and scales[-1] != 1:  # as it was, for the next test
                desktop.set_scale(desktop.monitors()[1].connector, 1)

    def check_choice(self, desktop, env, pointer, shared, partial):
        """Tracks from a page while the pointer goes to every monitor's
        corners and back to the first (each screen is left once), and checks
        that a move comes at each point on a shared screen, within 1 px, and
        at no other, and what the page is told of the choice. Each move on a
        shared screen is waited for, not a fixed time (--events watches for
        ten seconds): an emulated machine's KWin takes seconds to start a
        workspace cast and for each of its frames."""
        monitors = desktop.monitors()
        route = [(i, place) for place in points(desktop)
                 for i, m in enumerate(monitors) if on(m, place)]
        route.append(route[0])
        # Away from the first point, or going there would not move at all.
        last = monitors[-1]
        rest = (last.x + 10, last.y + 10)
        pointer.move(*rest)
        want = [place for i, place in route if i in shared]
        resting = reports_resting_pointer() and len(monitors) - 1 in shared
        if resting:
            want.insert(0, rest)  # the pointer at rest, on a shared screen
        moves, said = asyncio.run(self.follow_route(desktop, env, pointer, route, shared,
                                                    rest if resting else None))
        self.assertEqual(len(moves), len(want), (moves, want, said))
        for got, true in zip(moves, want):
            self.assertLessEqual(max(abs(got[0] - true[0]), abs(got[1] - true[1])), 1,
                                 (moves, want))
        self.assertTrue(said["positions"], said)
        self.assertEqual("Part of the desktop isn’t shared" in said["problem"], partial, said)

    async def follow_route(self, desktop, env, pointer, route, shared, rest, patience=60):
        """The moves a tracking page gets while the pointer goes along route,
        and the helper's last capture message. With rest, the pointer at
        rest is awaited first."""
        moves, said = [], None
        loop = asyncio.get_running_loop()

        async def until(place):
            """Takes messages until a move to place (within 1 px) came. Once
            one has not come in time, the rest of the route is not waited
            for: the test fails, and soon."""
            nonlocal said, patience
            deadline = time.monotonic() + patience
            while time.monotonic() < deadline:
                try:
                    message = await page.recv(max(0.01, deadline - time.monotonic()))
                except asyncio.TimeoutError:
                    break
                if message["type"] == "capture":
                    said = message
                elif message["type"] == "move":
                    moves.append((message["x"], message["y"]))
                    if max(abs(message["x"] - place[0]), abs(message["y"] - place[1])) <= 1:
                        return
            patience = 1.0

        with tray_helper(desktop, env) as (proc, port):
            async with Page(port) as page:
                await page.recv()  # hello
                await page.track(True)
                said = await page.recv_type("capture", timeout=patience)
                while said["pending"]:
                    said = await page.recv_type("capture", timeout=patience)
                if rest:
                    await until(rest)
                else:
                    await loop.run_in_executor(None, wait_streaming, desktop, proc.pid)
                for i, place in route:
                    await loop.run_in_executor(None, pointer.move, *place)
                    if i in shared:
                        await until(place)
                    else:
                        await asyncio.sleep(0.3)
                for message in await page.drain(quiet=1.0):
                    if message["type"] == "capture":
                        said = message
                    elif message["type"] == "move":
                        moves.append((message["x"], message["y"]))
        return moves, said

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
        with open_desktop() as desktop, tray_host(desktop) as tray_item:
            env = dict(desktop.env)
            token = grant(desktop, env)
            pointer = desktop.pointer()
            places = points(desktop)
            pointer.move(*places[-1])
            with tray_helper(desktop, env) as (proc, port):
                item = tray_item()
                async with Page(port) as page:
                    hello = await page.recv()
                    # Nobody has tracked yet: the desktop has not answered. No
                    # pointer device here, so no clicks.
                    capture = hello["capture"]
                    self.assertEqual((capture["positions"], capture["clicks"], capture["pending"]),
                                     (True, False, True), capture)
                    self.assertIn("Clicks are off", capture["problem"])
                    self.assertLess(abs(hello["now"] - uptime_ms()), 1000, hello["now"])

                    asked = uptime_ms()
                    await page.track(True)
                    # Screen sharing allowed from the stored choice, before any move.
                    confirmed = await page.recv_type("capture", timeout=10)
                    self.assertEqual(confirmed, dict(capture, type="capture", pending=False))
                    # Clicks off: the tray never says it records them.
                    wait_for(lambda: tray_words(item)[1] == "Recording moves, not clicks",
                             "the tray's words for moves without clicks", 10)
                    tooltip, title, detail = tray_words(item)
                    self.assertEqual(tooltip, "Vorn Helper — Recording moves, not clicks\n"
                                              + capture["problem"])
                    self.assertEqual(detail, capture["problem"])
                    labels = [str(p.get("label", "")) for _, p in item.rows()]
                    self.assertNotIn("Recording your clicks", tooltip + "".join(labels))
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
    async def test_rapid_track_on_and_off_leaves_no_session_or_stream(self):
        with open_desktop() as desktop:
            env = dict(desktop.env)
            grant(desktop, env)
            with tray_helper(desktop, env) as (proc, port):
                async with Page(port) as page:
                    await page.recv()  # hello
                    for _ in range(20):
                        await page.track(True)
                        await asyncio.sleep(0.05)
                        await page.track(False)
                        await asyncio.sleep(0.05)
                    # Sessions asked for along the way are made after tracking
                    # stopped: each must be closed as it comes.
                    started = time.monotonic()
                    wait_for(lambda: time.monotonic() - started > 3
                             and not desktop.screencast_sessions(),
                             "the portal sessions to close", 15)
                    wait_for(lambda: not desktop.pipewire_streams(proc.pid),
                             "the helper's PipeWire streams to end", 10)
                    time.sleep(1.0)
                    self.assertEqual(desktop.screencast_sessions(), [])
                    self.assertEqual(desktop.pipewire_streams(proc.pid), [])

                    # The grant outlives them: the portal takes the token of
                    # each restoring setup and gives it back only with Start's
                    # answer. A new track restores at once.
                    await page.drain(quiet=0.2)
                    # A cycle that lasted long enough to be granted leaves that
                    # answer standing, so the new track may first say it asks.
                    await page.track(True)
                    said = {"pending": True}
                    try:
                        while said["pending"]:
                            said = await page.recv_type("capture", timeout=10)
                    except asyncio.TimeoutError:
                        self.fail("the portal did not answer within 10 s of tracking; it "
                                  f"asks: {bool(desktop.screencast_dialogs())}")
                    self.assertTrue(said["positions"], said)

    @needs_screencast
    @harness.async_test
    async def test_a_new_primary_is_announced_before_moves_in_its_space(self):
        if DESKTOP != "gnome":
            self.skipTest("the primary is changed through mutter's display configuration")
        with open_desktop() as desktop:
            pointer = desktop.pointer()
            async with tracking_page(desktop) as (page, _):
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

    @needs_screencast
    @harness.async_test
    async def test_a_monitor_plugged_in_and_out_while_tracking_is_announced_once_each(self):
        if DESKTOP != "gnome" or not PIPEWIRE_PROBE:
            self.skipTest("a monitor is plugged in through mutter's screen cast, read by "
                          "pipewire_probe (--pipewire-probe)")
        with open_desktop() as desktop:
            async with tracking_page(desktop) as (page, hello):
                loop = asyncio.get_running_loop()
                unplug = await loop.run_in_executor(None, desktop.add_monitor, PIPEWIRE_PROBE)
                messages = await page.drain(quiet=1.5)
                announced = [m["displays"] for m in messages if m["type"] == "displays"]
                self.assertEqual(len(announced), 1, messages)
                want = expected_displays(desktop)
                self.assertEqual(len(want), len(hello["displays"]) + 1)
                self.assertEqual([{k: v for k, v in d.items() if k != "id"}
                                  for d in announced[0]], want)

                await loop.run_in_executor(None, unplug)
                messages = await page.drain(quiet=1.5)
                announced = [m["displays"] for m in messages if m["type"] == "displays"]
                self.assertEqual(len(announced), 1, messages)
                self.assertEqual(announced[0], hello["displays"])

    @needs_screencast
    @harness.async_test
    async def test_moves_along_a_shared_edge_are_all_seen(self):
        """Mutter reports the pointer in a monitor's stream while the cursor
        image overlaps that monitor, so next to a shared edge the
        neighbour's stream has it past its own size; with the primary on the
        right, the neighbour's report comes last. Every move on either side
        of the edge is still seen, at its true point."""
        if DESKTOP != "gnome":
            self.skipTest("KWin reports the pointer only in the stream of its own output")
        with open_desktop() as desktop:
            primary, other = desktop.monitors()
            desktop.move_monitors({primary.connector: (other.width, 0), other.connector: (0, 0)})
            wait_for(lambda: desktop.monitors()[1].primary, "the primary on the right")
            # A cursor whose image reaches past the edge: its hot spot is its centre.
            desktop.cursor_windows("crosshair")
            pointer = desktop.pointer()
            edge = other.width
            route = [(edge + dx, y) for y in (150, 400, 650)
                     for dx in (-9, -3, -1, 0, 1, 2, 4, 7, 11)]
            async with tracking_page(desktop) as (page, _):
                missed = []
                for x, y in route:
                    pointer.move(x, y)
                    deadline = time.monotonic() + 3
                    try:
                        while True:
                            move = await page.recv_type(
                                "move", timeout=max(0.01, deadline - time.monotonic()))
                            if (move["x"], move["y"]) == (x - edge, y):
                                break
                    except asyncio.TimeoutError:
                        missed.append((x, y))
                self.assertEqual(missed, [], f"moves not seen next to the edge at x = {edge}")

    @needs_screencast
    @harness.async_test
    async def test_the_first_display_list_has_the_primary_on_the_right(self):
        """GNOME says which monitor is primary only on its own D-Bus: the
        first list, printed by --events and sent in a page's hello, already
        has it at 0,0, in the space of the moves."""
        if DESKTOP != "gnome":
            self.skipTest("the primary is set through mutter's display configuration")
        with open_desktop() as desktop:
            right = desktop.monitors()[1]
            desktop.set_primary(right.connector)
            wait_for(lambda: desktop.monitors()[1].primary, "the right monitor to be primary")
            want = expected_displays(desktop)
            self.assertEqual((want[0]["x"], want[0]["main"], want[1]["x"]), (0, True, -right.x))
            env = dict(desktop.env)
            grant(desktop, env)
            pointer = desktop.pointer()
            place = (right.x + 100, 200)

            def during(proc):
                wait_streaming(desktop, proc.pid)
                pointer.move(*place)
                time.sleep(1.0)

            status, lines, err = self.events(desktop, env, during)
            self.assertEqual(status, 0, err)
            listed = [re.match(r"display \d+  (-?\d+),(-?\d+)  (\d+)×(\d+) pt  (\d+)×(\d+) px"
                               r"(  main)?$", line) for line in lines]
            first_move = next(i for i, line in enumerate(lines) if EVENT_LINE.match(line))
            self.assertEqual([(int(d[1]), int(d[2]), int(d[3]), int(d[4]), bool(d[7]))
                              for d in listed[:first_move] if d],
                             [(w["x"], w["y"], w["width"], w["height"], w["main"]) for w in want],
                             lines)
            self.assertEqual(EVENT_LINE.match(lines[first_move]).group(1, 3, 4),
                             ("move", "100", "200"), lines)

            with tray_helper(desktop, env) as (_, port):
                async with Page(port) as page:
                    hello = await page.recv()
                    self.assertEqual([{k: v for k, v in d.items() if k != "id"}
                                      for d in hello["displays"]], want)

    @harness.async_test
    async def test_declined_screen_sharing_says_so_and_sends_no_pointer_events(self):
        with open_desktop() as desktop, tray_host(desktop) as tray_item:
            env = dict(desktop.env)
            pointer = desktop.pointer()
            with tray_helper(desktop, env) as (proc, port):
                item = tray_item()
                async with Page(port) as page, Page(port) as watcher:
                    hello = await page.recv()
                    await watcher.recv()
                    self.assertEqual(len(hello["displays"]), len(desktop.monitors()))
                    await page.track(True)
                    wait_for(lambda: tray_words(item)[1] == "Waiting for screen sharing",
                             "the tray to wait for the desktop's answer", 10)
                    await asyncio.get_running_loop().run_in_executor(
                        None, desktop.decline_screencast_dialog)
                    for x, y in points(desktop):
                        pointer.move(x, y)
                        await asyncio.sleep(0.1)
                    # Pages learn it without waiting for events: one capture
                    # message each, tracking or not, and no pointer event.
                    messages = await page.drain(quiet=1.0)
                    self.assertEqual([m["type"] for m in messages], ["capture"], messages)
                    said = messages[0]
                    self.assertEqual((said["positions"], said["clicks"], said["pending"]),
                                     (False, False, False), said)
                    self.assertTrue(said["problem"].startswith("Screen sharing was declined"),
                                    said)
                    self.assertEqual(await watcher.drain(quiet=0.2), [said])
                    # The tray says the same: nothing is recorded, and why.
                    wait_for(lambda: tray_words(item)[1] == "Recording nothing",
                             "the tray to say nothing is recorded", 10)
                    tooltip, title, detail = tray_words(item)
                    self.assertEqual(tooltip, f"Vorn Helper — Recording nothing\n{said['problem']}")
                    self.assertEqual(detail, said["problem"])

            # --events says why on stderr, and prints no event.
            status, lines, err = self.events(
                desktop, env, lambda proc: (desktop.decline_screencast_dialog(),
                                            [pointer.move(x, y) for x, y in points(desktop)]))
            self.assertEqual(status, 0, err)
            self.assertIn("vorn-helper: Recording nothing: Screen sharing was declined", err)
            self.assertFalse([line for line in lines if EVENT_LINE.match(line)], lines)

    @needs_screencast
    def test_a_page_learns_what_the_helper_sees_without_waiting_for_events(self):
        """The client module in headless Chromium, as the web app uses it:
        screen sharing declined, the page learns that positions are not seen;
        allowed while the pointer devices cannot be read, that clicks are not."""
        cases = [
            # name, screen sharing, what the page must learn
            ("screen sharing declined", "decline",
             dict(positions=False, pending=False, confirmed=False,
                  confirmation=dict(positions=False, clicks=False), problem="Screen sharing was declined")),
            # Positions arrive and clicks do not: the recording is not
            # confirmed, and the page can say which half is missing.
            ("clicks off", "grant", dict(positions=True, clicks=False, pending=False, confirmed=False,
                                         confirmation=dict(positions=True, clicks=False),
                                         problem="Clicks")),
        ]
        readable = readable_pointers()
        for name, sharing, expected in cases:
            with self.subTest(name):
                if sharing == "grant" and readable:
                    self.skipTest(f"this user can read a pointer device ({readable[0]}), so "
                                  "clicks are on here")
                with open_desktop() as desktop, tempfile.TemporaryDirectory() as root:
                    env = dict(desktop.env)
                    if sharing == "grant":
                        grant(desktop, env)
                    processes = Processes(Path(harness.ARTIFACTS or root))
                    with tray_helper(desktop, env) as (proc, port):
                        page = ModulePage("chromium", [port], processes, root)
                        try:
                            page.wait_kind("connected", 20)
                            if page.js("return helper.capture") is None:
                                self.skipTest('this helper sends no capture status; the page side is '
                                              'ready and this runs once the helper sends "capture"')
                            page.js("return helper.track(true)")
                            if sharing == "decline":
                                desktop.decline_screencast_dialog()
                            learnt = wait_for(lambda: page.js(
                                "const c = helper.capture; return c && !c.pending && "
                                "{...c, confirmed: helper.confirmed, confirmation: {...helper.confirmation}, "
                                "kind: helper.kind}"),
                                "the page to learn what the helper sees", 20, 0.1)
                            for key, value in expected.items():
                                if key == "problem":
                                    self.assertIn(value, learnt["problem"])
                                else:
                                    self.assertEqual(learnt[key], value, (key, learnt))
                            self.assertEqual(learnt["kind"], "tracking")
                            if sharing == "decline":
                                self.assertEqual(page.js("return seen.pointer.length"), 0)
                        finally:
                            page.close()
                            processes.stop_all()


if __name__ == "__main__":
    for flag in ("--desktop", "--kwin-client", "--pipewire-probe", "--part"):
        if flag in sys.argv:
            i = sys.argv.index(flag)
            globals()[flag[2:].replace("-", "_").upper()] = sys.argv[i + 1]
            del sys.argv[i:i + 2]
    harness.main(PART, lambda: unavailable_on(new_desktop))
