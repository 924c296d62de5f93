#!/usr/bin/python3
"""What reading the pointer devices costs, on a real kernel in the guest
Linux of tests/guest: for each pointer probe given (the helper's input
layer, tests/guest/pointer_probe, e.g. of two builds), the time from the
kernel's event to the press delivered by the layer, over uinput mouse
clicks and clickpad taps, the probe's wake-ups (context switches) in
10 s with a mouse and a clickpad open and untouched, and the longest the
probe's main thread is blocked when a mouse is plugged in (a node udev has
set up, and one udev has not finished with yet). Prints figures only.

usage: input_cost.py [--clicks N] [--plugs N] [--cache DIR] PROBE [PROBE...]
"""

import argparse
import os
import shlex
import statistics
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
GUEST = HERE.parent.parent / "tests" / "guest"
sys.path.insert(0, str(GUEST))

REST_SECONDS = 10


def switches(pid):
    with open(f"/proc/{pid}/status") as f:
        fields = dict(line.split(":", 1) for line in f if "ctxt_switches" in line)
    return sum(int(v) for v in fields.values())


def in_guest(args):
    import udev
    from devices import Clickpad, Mouse
    from evdev import ecodes as e
    from pointer_cases import MARK, TOUCHPAD
    from probe import Probe
    from user_session import UserSession

    udev.start()
    mouse, pad = Mouse(), Clickpad()
    for device in (mouse, pad):
        udev.settled(device.node)
        udev.grant(device.node, 1000)
    session = UserSession()
    session.gsettings(TOUCHPAD, "tap-to-click", "true")
    for program in args.probe:
        probe = Probe(session, program, "/dev/null")
        probe.wait_summary(lambda s: s["open"] == 2)
        time.sleep(1)
        for name, action in (("mouse click", lambda: mouse.click(e.BTN_LEFT, hold=0.02)),
                             ("clickpad tap", lambda: pad.tap(1))):
            delays = []
            for _ in range(args.clicks):
                action()
                press = probe.wait_press(2)
                if press:
                    delays.append(press.now - press.t)
                probe.presses(quiet=0.4)
            figures = (f"median {statistics.median(delays):.2f} ms, max {max(delays):.2f} ms"
                       if delays else "no press")
            print(f"{MARK}{program}: {name}, kernel event to press: {figures} "
                  f"({len(delays)} of {args.clicks})", flush=True)
        before = switches(probe.process.pid)
        time.sleep(REST_SECONDS)
        woke = switches(probe.process.pid) - before
        print(f"{MARK}{program}: wake-ups in {REST_SECONDS} s, devices open and untouched: {woke}",
              flush=True)
        plugged(args, probe, program)
        probe.close()
    session.close()


def plugged(args, probe, program):
    """The main thread's longest block while a mouse comes: udev done with
    the node before the probe may read it, or the node readable at once and
    udev held back for a second (as on a loaded machine)."""
    import subprocess

    import udev
    from devices import Mouse
    from pointer_cases import MARK

    def settled():
        mouse = Mouse("Vorn Bench Mouse", 0x0021)
        udev.settled(mouse.node)
        udev.grant(mouse.node, 1000)
        return mouse

    def unsettled():
        subprocess.run(["udevadm", "control", "--stop-exec-queue"], check=True)
        try:
            mouse = Mouse("Vorn Bench Mouse", 0x0021)
            udev.grant(mouse.node, 1000)
            time.sleep(1)
        finally:
            subprocess.run(["udevadm", "control", "--start-exec-queue"], check=True)
        udev.settled(mouse.node)
        udev.grant(mouse.node, 1000)  # udev's own mode replaced the early one
        return mouse

    def nothing():
        time.sleep(0.5)
        return None

    base = probe.summary["open"]
    for name, plug in (("nothing plugged in (the guest's own floor)", nothing),
                       ("a mouse plugged in, a node udev has set up", settled),
                       ("a mouse plugged in, a node udev has not", unsettled)):
        blocks = []
        for _ in range(args.plugs):
            probe.send("watch")
            time.sleep(0.3)
            mouse = plug()
            opened = probe.wait_summary(lambda s: s["open"] == base + (mouse is not None), timeout=10)
            time.sleep(0.3)
            block = probe.blocked()
            if mouse:
                mouse.close()
            probe.wait_summary(lambda s: s["open"] == base, timeout=10)
            if block is not None and opened["open"] == base + (mouse is not None):
                blocks.append(block)
        figures = (f"median {statistics.median(blocks):.1f} ms, max {max(blocks):.1f} ms"
                   if blocks else "never opened")
        print(f"{MARK}{program}: {name}: main thread's longest block {figures} "
              f"({len(blocks)} of {args.plugs})", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--clicks", type=int, default=30)
    parser.add_argument("--plugs", type=int, default=5)
    parser.add_argument("--cache", default=str(HERE.parent.parent / "build/tests/guest/kernel"))
    parser.add_argument("--in-guest", action="store_true")
    parser.add_argument("probe", nargs="+")
    args = parser.parse_args()
    if args.in_guest:
        return in_guest(args)
    from guest import Guest, unavailable
    reason = unavailable()
    if reason:
        sys.exit(f"cannot run: {reason}")
    probes = [os.path.abspath(p) for p in args.probe]
    # The guest sees this root read-only but for its own /tmp, /run and
    # home: the checkout and each probe's folder are shared at their own
    # paths, wherever they are.
    shares = [HERE.parent.parent, *(Path(p).parent for p in probes)]
    with tempfile.TemporaryDirectory(dir=Path(args.cache).resolve().parent) as work:
        script = shlex.join(["/usr/bin/python3", str(Path(__file__).resolve()), "--in-guest", "--clicks",
                             str(args.clicks), "--plugs", str(args.plugs), *probes]) + "\n"
        # Two processors, as the guest lane has: with one, udevd and the
        # input thread take turns with the main thread on it.
        result = Guest(args.cache, work, memory=3072, cpus=2, shares=shares).run(script, timeout=1200, echo=print)
    print(f"guest run: {result.seconds:.0f} s, status {result.status}")


if __name__ == "__main__":
    main()
