"""`vorn-helper --events` against real X servers: Xvfb with input through
XTEST (xdotool), and a scripted server for missing extensions.

Usage: events_check_test.py PATH_TO_VORN_HELPER [unittest args]"""

import os
import re
import signal
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from processes import switches  # noqa: E402
from xserver import FakeXServer, Xvfb, XTest  # noqa: E402

HELPER = None

BANNER = "Watching the pointer for 10 seconds \u2014 move and click\u2026"
DISPLAY_LINE = re.compile(
    r"^display (\d+)  (-?\d+),(-?\d+)  (\d+)\u00d7(\d+) pt  (\d+)\u00d7(\d+) px(  main)?$")
EVENT_LINE = re.compile(
    r"^(?:(move)  (\d+)  (-?\d+),(-?\d+)|(down)  (\d+)  (-?\d+),(-?\d+)  button (\d+)"
    r"|(up)    (\d+)  (-?\d+),(-?\d+)  button (\d+))$")


def parse_event(line):
    m = EVENT_LINE.match(line)
    if not m:
        return None
    g = [x for x in m.groups() if x is not None]
    kind, t, x, y = g[0], int(g[1]), int(g[2]), int(g[3])
    return (kind, t, x, y, int(g[4]) if len(g) > 4 else None)


class EventsRun:
    """One `vorn-helper --events` process whose output lines are collected
    as they come."""

    def __init__(self, env):
        self.started = time.monotonic()
        self.proc = subprocess.Popen([HELPER, "--events"], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, encoding="utf-8")
        self.lines = []
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()

    def wait_for(self, predicate, timeout=5.0):
        """Index of the first line that satisfies `predicate`."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for i, line in enumerate(self.lines):
                    if predicate(line):
                        return i
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no such line in %r" % self.lines)
                self.cond.wait(left)

    def events(self, since=0):
        with self.cond:
            lines = list(self.lines[since:])
        return [e for e in map(parse_event, lines) if e]

    def count(self):
        with self.cond:
            return len(self.lines)

    def finish(self, timeout=20):
        rc = self.proc.wait(timeout)
        self.reader.join(5)
        return rc, self.proc.stderr.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(10)
        self.reader.join(5)
        self.proc.stdout.close()
        self.proc.stderr.close()


class WithXvfb(unittest.TestCase):
    screen = "3840x1080x24"

    def setUp(self):
        self.x = Xvfb(self.screen)
        self.x.__enter__()
        self.addCleanup(self.x.__exit__, None, None, None)

    def start_check(self):
        run = EventsRun(self.x.env)
        self.addCleanup(run.stop)
        run.wait_for(lambda line: line.startswith("move"))
        return run

    def displays(self, run):
        return [DISPLAY_LINE.match(line) for line in run.lines[:run.lines.index(BANNER)]]


class TwoMonitors(WithXvfb):
    def setUp(self):
        super().setUp()
        self.x.two_monitors()
        self.x.run("xdotool", "mousemove", "2000", "100")

    def test_display_lines_then_banner_then_a_move_at_once(self):
        run = self.start_check()
        # A first move even though the pointer rests, in the primary's space.
        first_move = run.wait_for(lambda line: line.startswith("move"))
        self.assertEqual(first_move, 3, run.lines)
        _, t, x, y, _ = parse_event(run.lines[3])
        self.assertEqual((x, y), (80, 100))
        self.assertLess(abs(t - time.monotonic() * 1000), 2000, "t is not on the uptime clock")

        primary, left = [DISPLAY_LINE.match(line) for line in run.lines[:2]]
        self.assertTrue(primary and left, run.lines)
        self.assertEqual(primary.groups()[1:], ("0", "0", "1920", "1080", "1920", "1080", "  main"))
        self.assertEqual(left.groups()[1:], ("-1920", "0", "1920", "1080", "1920", "1080", None))
        self.assertNotEqual(primary.group(1), left.group(1))
        self.assertEqual(run.lines[2], BANNER)

        # At rest: nothing more.
        time.sleep(1)
        self.assertEqual(run.count(), 4, run.lines)

    def test_clicks_report_each_button_once_and_scrolling_never(self):
        run = self.start_check()
        self.x.run("xdotool", "mousemove", "100", "200")
        run.wait_for(lambda line: line.endswith("-1820,200"))
        since = run.count()
        for button in ("1", "3", "2", "8"):
            # Held long enough for the poll to see it as well as the monitors.
            self.x.run("xdotool", "mousedown", button, "sleep", "0.1", "mouseup", button, "sleep",
                       "0.1")
        for button in ("4", "5", "6", "7"):
            self.x.run("xdotool", "click", button)
        self.x.run("xdotool", "click", "1")  # over before any tick: monitors only
        time.sleep(0.3)

        events = run.events(since)
        self.assertEqual([(e[0], e[4]) for e in events],
                         [("down", 0), ("up", 0), ("down", 1), ("up", 1), ("down", 2), ("up", 2),
                          ("down", 3), ("up", 3), ("down", 0), ("up", 0)])
        # Positions fall on the left display as its display line places it.
        left = next(m for m in self.displays(run) if not m.group(8))
        lx, ly, lw, lh = (int(left.group(i)) for i in (2, 3, 4, 5))
        for kind, t, x, y, _ in events:
            self.assertEqual((x, y), (-1820, 200))
            self.assertTrue(lx <= x < lx + lw and ly <= y < ly + lh)
        times = [e[1] for e in events]
        self.assertEqual(times, sorted(times))

    def test_moves_are_at_most_thirty_a_second_and_stop_at_rest(self):
        run = self.start_check()
        since = run.count()
        steps = []
        for i in range(150):
            steps += ["mousemove", str(2000 + i * 3), "300", "sleep", "0.01"]
        began = time.monotonic()
        self.x.run("xdotool", *steps)
        spent = time.monotonic() - began
        time.sleep(0.3)
        moves = [e for e in run.events(since) if e[0] == "move"]
        self.assertGreater(len(moves), 10)
        self.assertLessEqual(len(moves), 30 * spent + 1)
        gaps = [b[1] - a[1] for a, b in zip(moves, moves[1:])]
        self.assertGreaterEqual(min(gaps), 33, gaps)  # 33.3 ms, printed in whole ms
        self.assertEqual(moves[-1][2:4], (80 + 149 * 3, 300))
        settled = run.count()
        time.sleep(0.5)
        self.assertEqual(run.count(), settled, run.lines[settled:])

    def test_left_handed_map_turns_a_physical_left_click_into_button_1(self):
        run = self.start_check()
        # Changed while running: the helper must notice the new map.
        self.x.run("xmodmap", "-e", "pointer = 3 2 1")
        time.sleep(0.2)
        since = run.count()
        # Apart by more than the 60 ms in which a repeat counts as the same.
        self.x.run("xdotool", "mousedown", "1", "sleep", "0.1", "mouseup", "1", "sleep", "0.1")
        self.x.run("xdotool", "click", "1", "sleep", "0.1")
        self.x.run("xdotool", "mousedown", "3", "sleep", "0.1", "mouseup", "3")
        time.sleep(0.3)
        self.assertEqual([(e[0], e[4]) for e in run.events(since)],
                         [("down", 1), ("up", 1), ("down", 1), ("up", 1), ("down", 0), ("up", 0)])

    def test_exits_with_status_0_after_ten_seconds_with_a_button_held(self):
        run = self.start_check()
        self.x.run("xdotool", "mousedown", "1")
        run.wait_for(lambda line: line.startswith("down"))
        rc, err = run.finish(timeout=20)
        elapsed = time.monotonic() - run.started
        self.assertEqual(rc, 0)
        self.assertEqual(err, "")
        self.assertGreaterEqual(elapsed, 9.9)
        self.assertLess(elapsed, 13)
        kinds = [e[0] for e in run.events()]
        self.assertEqual(kinds[-1], "down", run.lines)
        self.assertNotIn("up", kinds)


class StalledProcess(WithXvfb):
    """A loaded machine leaves the helper's process unscheduled for a while:
    the desktop's button events and the poll's view of the buttons then
    reach it together, the events stamped when the buttons moved, the poll
    when it ran. Stopping the process with SIGSTOP does the same on cue."""

    def test_each_click_once_and_in_time_order_when_the_process_stalls(self):
        run = self.start_check()
        xtest = XTest(self.x.display)
        self.addCleanup(xtest.close)

        def stalled(press, seconds):
            began = time.monotonic()
            os.kill(run.proc.pid, signal.SIGSTOP)
            try:
                xtest.button(1, press)
                time.sleep(max(0.0, began + seconds - time.monotonic()))
            finally:
                os.kill(run.proc.pid, signal.SIGCONT)

        since = run.count()
        stalls = (0.03, 0.08, 0.15, 0.3)
        for stall in stalls:
            for _ in range(3):
                stalled(True, stall)
                time.sleep(0.1)
                stalled(False, stall)
                time.sleep(0.1)
        # A whole click inside one stall reaches the helper only as events.
        stalled_click_began = time.monotonic()
        os.kill(run.proc.pid, signal.SIGSTOP)
        try:
            xtest.button(1, True)
            time.sleep(0.1)
            xtest.button(1, False)
            time.sleep(max(0.0, stalled_click_began + 0.3 - time.monotonic()))
        finally:
            os.kill(run.proc.pid, signal.SIGCONT)
        time.sleep(0.3)

        events = run.events(since)
        clicks = [(e[0], e[4]) for e in events if e[0] != "move"]
        self.assertEqual(clicks, [("down", 0), ("up", 0)] * (3 * len(stalls) + 1), events)
        times = [e[1] for e in events]
        self.assertEqual(times, sorted(times), events)


class AtRest(WithXvfb):
    """A still pointer sends no input events, so a tracking helper has
    nothing to do: after its few settle ticks none of its threads wakes
    until the pointer moves, and that move still comes out."""

    def move_line(self, x, y):
        return lambda line: line.startswith("move") and line.endswith(" %d,%d" % (x, y))

    def test_no_wake_ups_while_the_pointer_rests_and_the_next_move_is_seen(self):
        run = self.start_check()
        xtest = XTest(self.x.display)
        self.addCleanup(xtest.close)
        for x, y in ((300, 300), (301, 300), (900, 500)):
            xtest.move(x, y)
            run.wait_for(self.move_line(x, y), timeout=2)
            time.sleep(0.3)  # the settle ticks, with room to spare
            before = switches(run.proc.pid)
            time.sleep(1)
            self.assertEqual(switches(run.proc.pid) - before, 0, "wake-ups at rest")
        # A warp sends no raw event; over the bare root its motion is seen.
        self.x.run("xdotool", "mousemove", "50", "60")
        run.wait_for(self.move_line(50, 60), timeout=2)


class DisplayAbovePrimary(WithXvfb):
    screen = "1920x2160x24"

    def test_display_above_the_primary_has_negative_y(self):
        self.x.run("xrandr", "--setmonitor", "TOP", "1920/508x1080/286+0+0", "screen")
        self.x.run("xrandr", "--setmonitor", "*BOTTOM", "1920/508x1080/286+0+1080", "none")
        self.x.run("xdotool", "mousemove", "10", "20")
        run = self.start_check()
        primary, top = self.displays(run)
        self.assertEqual(primary.groups()[1:3] + primary.groups()[7:], ("0", "0", "  main"))
        self.assertEqual(top.groups()[1:3] + top.groups()[7:], ("0", "-1080", None))
        self.assertEqual(run.events()[0][2:4], (10, -1060))


class MissingParts(unittest.TestCase):
    """Without a usable desktop: one line on standard error, no output, a
    non-zero status, at once."""

    def check_refusal(self, env, *words):
        # Under the sanitizers, LeakSanitizer lists the suppressions it used
        # (libXrandr keeps a record when the server lacks RandR).
        env = dict(env, LSAN_OPTIONS=os.environ.get("LSAN_OPTIONS", "") + ":print_suppressions=0")
        began = time.monotonic()
        proc = subprocess.run([HELPER, "--events"], env=env, capture_output=True, text=True,
                              timeout=10)
        self.assertLess(time.monotonic() - began, 5)
        self.assertNotEqual(proc.returncode, 0)
        self.assertEqual(proc.stdout, "")
        lines = proc.stderr.splitlines()
        self.assertEqual(len(lines), 1, proc.stderr)
        self.assertTrue(lines[0].startswith("vorn-helper: "), lines[0])
        for word in words:
            self.assertIn(word, lines[0])

    def test_neither_wayland_nor_x_display_variable(self):
        with FakeXServer() as x:
            env = dict(x.env)
            del env["DISPLAY"]
            self.assertNotIn("WAYLAND_DISPLAY", env)
            self.check_refusal(env, "neither WAYLAND_DISPLAY nor DISPLAY is set", "Wayland or X11")

    def test_display_that_nobody_serves(self):
        with FakeXServer() as x:
            env = dict(x.env, DISPLAY="unix:/nonexistent/X0")
            self.check_refusal(env, "cannot open the X display", "/nonexistent/X0")

    def test_server_without_randr(self):
        with Xvfb("800x600x24", ["-extension", "RANDR"]) as x:
            self.check_refusal(x.env, "RandR 1.5")

    def test_servers_without_the_needed_versions(self):
        cases = [
            ("no XInput", dict(xinput=None), "no XInput extension"),
            ("XInput 2.0", dict(xinput=(2, 0)), "offers XInput 2.0"),
            ("XInput 2.1", dict(xinput=(2, 1)), "offers XInput 2.1"),
            ("no RandR", dict(randr=None), "no RandR extension"),
            ("RandR 1.4", dict(randr=(1, 4)), "offers RandR 1.4"),
        ]
        for name, versions, words in cases:
            with self.subTest(name), FakeXServer(**versions) as x:
                self.check_refusal(x.env, words)


if __name__ == "__main__":
    HELPER = os.path.abspath(sys.argv.pop(1))
    unittest.main()
