#!/usr/bin/python3
"""While no page tracks, the helper sleeps: no timer, no tick, no busy event
loop. Watched for two seconds, once after start and once after a page has
tracked and left: how often its threads were switched in (a timer shows up
as hundreds a second) and how much CPU they used (a spinning loop, which is
seldom switched out on an idle machine, uses all of it)."""

import os
import threading
import time

import harness
from harness import Desktop, Helper, Page
from xserver import XTest

QUIET = 2.0  # seconds watched
MOST_SWITCHES = 10
MOST_CPU_MS = 100  # a spinning loop uses some 2,000 in two seconds


def usage(pid):
    """Context switches and CPU milliseconds of all the process's threads."""
    switched = cpu_ns = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        for line in open(f"/proc/{pid}/task/{task}/status"):
            if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                switched += int(line.split()[1])
        cpu_ns += int(open(f"/proc/{pid}/task/{task}/schedstat").read().split()[0])
    return switched, cpu_ns / 1e6


def usage_over(pid, seconds):
    switched, cpu = usage(pid)
    time.sleep(seconds)
    switched_after, cpu_after = usage(pid)
    return switched_after - switched, cpu_after - cpu


class moving_pointer:
    """Moves the pointer as a mouse does, every 10 ms, until the block ends."""

    def __init__(self, display):
        self.xtest = XTest(display)
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run)

    def run(self):
        step = 0
        while not self.done.wait(0.01):
            step += 1
            self.xtest.move(100 + step % 200, 100)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()
        self.xtest.close()
        return False


class IdleTest(harness.unittest.TestCase):
    @harness.async_test
    async def test_sleeps_while_nobody_tracks(self):
        with Desktop(tray=False) as desktop, Helper(desktop) as helper:
            helper.wait_listening()
            time.sleep(1.5)  # past the start-up work
            self.assert_asleep(helper.pid, "after start")

            async with Page(helper.port) as page:
                await page.recv()
                await page.track(True)
                time.sleep(0.3)
                # Tracking polls the pointer 120 times a second while it
                # moves (a still pointer lets the poll rest).
                with moving_pointer(desktop.xvfb.display):
                    self.assertGreater(usage_over(helper.pid, 0.5)[0], 30, "while tracking")
                await page.track(False)
            time.sleep(1.5)  # the page's connection and its clean-up are over
            self.assert_asleep(helper.pid, "after a page tracked and left")

    def assert_asleep(self, pid, when):
        switched, cpu_ms = usage_over(pid, QUIET)
        self.assertLessEqual(switched, MOST_SWITCHES, f"switched in {switched} times {when}")
        self.assertLessEqual(cpu_ms, MOST_CPU_MS, f"{cpu_ms:.0f} ms of CPU {when}")


if __name__ == "__main__":
    harness.main()
