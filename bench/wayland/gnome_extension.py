#!/usr/bin/python3
"""The helper's GNOME Shell extension in a headless GNOME Shell, with a
stand-in for the helper's bus side (tests/desktops/gnome_extension_test.py):

- a move's delay from mutter's virtual pointer (RemoteDesktop) to the
  position's arrival on the helper's bus name;
- a press's delay the same way, to its Clicked call (p50, p99);
- GNOME Shell's wake-ups (context switches of its main thread) while the
  pointer rests, with the helper tracking and with nobody tracking: a timer
  left by the extension shows as a difference.

usage: gnome_extension.py [moves [presses]]"""

import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../../tests/support"))
sys.path.insert(0, os.path.join(HERE, "../../tests/desktops"))
from gnome import GnomeDesktop  # noqa: E402
from local import wait_for  # noqa: E402
import gnome_extension_test as extension  # noqa: E402

REST_SECONDS = 5


def wakeups(pid):
    """Context switches of the shell's main thread, where extensions run
    (its worker threads come and go)."""
    total = 0
    with open(f"/proc/{pid}/task/{pid}/status") as f:
        for line in f:
            if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                total += int(line.split()[1])
    return total


def rest(pid):
    before = wakeups(pid)
    time.sleep(REST_SECONDS)
    return (wakeups(pid) - before) / REST_SECONDS


def main():
    moves = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    presses = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    with GnomeDesktop(shell=True, extensions=[extension.SOURCE], portal=False) as d:
        shell = next(p for name, p in d.procs if name == "gnome-shell")
        pointer = d.pointer()
        helper = extension.StandIn(d.env["DBUS_SESSION_BUS_ADDRESS"])
        d.extension_call("EnableExtension", extension.UUID)
        wait_for(lambda: d.extension(extension.UUID).get("state") == extension.STATE_ACTIVE,
                 "the extension active", 20)
        helper.track(True)
        helper.drain()
        delays = []
        for i in range(moves):
            point = (100 + i % 500, 200 + i % 2)
            sent = time.clock_gettime(time.CLOCK_MONOTONIC)
            pointer.move(*point)
            while True:
                method, _, arrived, args = helper.calls.get(timeout=10)
                if method == "Moved" and args[:2] == point:
                    break
            delays.append((arrived - sent) * 1000)
            time.sleep(0.03)
        delays.sort()
        print(f"move to the helper's bus name through the extension: median "
              f"{statistics.median(delays):.1f} ms, p95 {delays[int(len(delays) * 0.95)]:.1f} ms "
              f"({moves} moves)")
        helper.drain()
        delays = []
        for i in range(presses):
            pressed = i % 2 == 0
            sent = time.clock_gettime(time.CLOCK_MONOTONIC)
            pointer.button(extension.BTN_LEFT, pressed)
            while True:
                method, _, arrived, args = helper.calls.get(timeout=10)
                if method == "Clicked" and args[0] == pressed:
                    break
            delays.append((arrived - sent) * 1000)
            time.sleep(0.01)
        delays.sort()
        print(f"press or release to the helper's bus name through the extension: p50 "
              f"{statistics.median(delays):.2f} ms, p99 {delays[int(len(delays) * 0.99)]:.2f} ms "
              f"({presses} presses and releases)")
        # Each after the last move's effects have settled.
        helper.track(False)
        helper.drain(2)
        idle = rest(shell.pid)
        helper.track(True)
        helper.drain(2)
        tracking = rest(shell.pid)
        quiet = len(helper.drain(0.1))
        print(f"GNOME Shell wake-ups a second, pointer still: {tracking:.1f} tracking, "
              f"{idle:.1f} with nobody tracking; calls to the helper while still: {quiet}")
        helper.close()


if __name__ == "__main__":
    main()
