#!/usr/bin/python3
"""The helper's pointer device layer against real event nodes, in the guest
(run by pointer_lane_test.py): udevd with the package's rule, uinput devices,
GNOME's settings in dconf, the pointer probe as the seat's user. Prints one
marked row per case, "case NAME: pass|FAIL — what came", and exits non-zero
when any failed.

    pointer_cases.py --probe PROGRAM --rule RULES_FILE --logs DIR [--only GROUP...]

GROUP: table, lifecycle, thread (the rule's rows and the typing nodes' row
always run).
"""

import argparse
import os
import sys
import time
import traceback
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import udev  # noqa: E402
from devices import Clickpad, Keyboard, KeyboardTouchpad, Mouse  # noqa: E402
from evdev import ecodes as e  # noqa: E402
from probe import Probe  # noqa: E402
from user_session import UserSession  # noqa: E402

MARK = "@@guest "
TOUCHPAD = "org.gnome.desktop.peripherals.touchpad"
MOUSE = "org.gnome.desktop.peripherals.mouse"
# The settings every case starts from; a case names only what it changes.
BASE = {(TOUCHPAD, "tap-to-click"): "true", (TOUCHPAD, "click-method"): "'fingers'",
        (TOUCHPAD, "tap-and-drag"): "true", (MOUSE, "left-handed"): "false",
        (TOUCHPAD, "left-handed"): "'mouse'", (TOUCHPAD, "send-events"): "'enabled'"}
# A release forced by a device going away comes at once, not at the next
# cursor sample (minutes later) or never. The row prints how long it took
# (tens of milliseconds on a quiet machine); the bound only tells "at once"
# from "late", since an emulated guest on a loaded machine can stall for a
# tenth of a second.
PROMPT_MS = 1000
# Long enough to cover 20 clicks at a person's fastest.
STALL_MS = 1500

failures = 0


def row(name, ok, detail):
    global failures
    failures += not ok
    print(f"{MARK}case {name}: {'pass' if ok else 'FAIL'} — {detail}", flush=True)


def shown(presses):
    return "[" + ", ".join(map(str, presses)) + "]"


class Lane:
    def __init__(self, args):
        self.args = args
        self.session = UserSession()
        self.settings = {}
        self.mouse = Mouse()
        self.pad = Clickpad()
        self.kbd_pad = KeyboardTouchpad()
        self.keyboard = Keyboard()
        self.devices = [self.mouse, self.pad, self.kbd_pad, self.keyboard]

    def apply(self, settings):
        wanted = {**BASE, **settings}
        for (schema, key), value in wanted.items():
            if self.settings.get((schema, key)) != value:
                self.session.gsettings(schema, key, value)
        changed = wanted != self.settings
        self.settings = wanted
        if changed:
            time.sleep(0.3)

    def grant_seat(self):
        """Read access for the session's user where the rules say so."""
        for device in self.devices:
            if "uaccess" in udev.tags(device.node):
                udev.grant(device.node, self.session.uid)


def rule_rows(lane):
    """The package's rule under udevd: without it no node is the seat's;
    with it the mouse and the clickpad are, nothing that types is."""
    before = {d.name: "uaccess" in udev.tags(d.node) for d in lane.devices}
    udev_rules = Path("/run/udev/rules.d")
    (udev_rules / Path(lane.args.rule).name).write_bytes(Path(lane.args.rule).read_bytes())
    os.system("udevadm control --reload && udevadm trigger --action=change --subsystem-match=input"
              " && udevadm settle --timeout=30")
    after = {d.name: "uaccess" in udev.tags(d.node) for d in lane.devices}
    for device, wanted in ((lane.mouse, True), (lane.pad, True), (lane.kbd_pad, False),
                           (lane.keyboard, False)):
        props = udev.properties(device.node)
        kinds = ",".join(k[9:].lower() for k in sorted(props) if k.startswith("ID_INPUT_") and props[k] == "1")
        ok = after[device.name] == wanted and not before[device.name]
        row(f"udev rule: {device.name} ({kinds}) {'tagged' if wanted else 'not tagged'} uaccess", ok,
            f"without the rule {before[device.name]}, with it {after[device.name]}")


def presses_case(lane, probe, name, action, want, settings=None):
    lane.apply(settings or {})
    action()
    got = probe.presses()
    row(name, [str(p) for p in got] == want, f"got {shown(got)}, want [{', '.join(want)}]")


def click(device, code):
    return lambda: device.click(code)


def table(lane, probe):
    m, pad = lane.mouse, lane.pad
    tap_off = {(TOUCHPAD, "tap-to-click"): "false"}
    areas = {(TOUCHPAD, "click-method"): "'areas'"}
    cases = [
        ("mouse left", click(m, e.BTN_LEFT), ["down 0", "up 0"], None),
        ("mouse right", click(m, e.BTN_RIGHT), ["down 1", "up 1"], None),
        ("mouse middle", click(m, e.BTN_MIDDLE), ["down 2", "up 2"], None),
        ("mouse side", click(m, e.BTN_SIDE), ["down 3", "up 3"], None),
        ("tap", lambda: pad.tap(1), ["down 0", "up 0"], None),
        ("two-finger tap", lambda: pad.tap(2), ["down 1", "up 1"], None),
        ("three-finger tap", lambda: pad.tap(3), ["down 2", "up 2"], None),
        ("two-finger press, click method fingers", lambda: pad.press(2), ["down 1", "up 1"], None),
        ("one-finger press, click method fingers", lambda: pad.press(1), ["down 0", "up 0"], None),
        ("bottom-right press, click method areas", lambda: pad.press(1, at=(0.9, 0.95)),
         ["down 1", "up 1"], areas),
        ("bottom-left press, click method areas", lambda: pad.press(1, at=(0.2, 0.95)),
         ["down 0", "up 0"], areas),
        ("taps off: tap", lambda: pad.tap(1), [], tap_off),
        ("taps off: pad pressed", lambda: pad.press(1), ["down 0", "up 0"], tap_off),
        ("taps on again: tap", lambda: pad.tap(1), ["down 0", "up 0"], None),
        ("left-handed mouse left", click(m, e.BTN_LEFT), ["down 1", "up 1"],
         {(MOUSE, "left-handed"): "true"}),
        ("left-handed mouse right", click(m, e.BTN_RIGHT), ["down 0", "up 0"],
         {(MOUSE, "left-handed"): "true"}),
        ("left-handed undone: mouse left", click(m, e.BTN_LEFT), ["down 0", "up 0"], None),
        ("tap-and-drag", pad.tap_and_drag, ["down 0", "up 0"], None),
        ("keyboard's touchpad tapped and pressed",
         lambda: (lane.kbd_pad.tap(1), time.sleep(0.3), lane.kbd_pad.press(1)), [], None),
    ]
    for name, action, want, settings in cases:
        try:
            presses_case(lane, probe, name, action, want, settings)
        except Exception:
            row(name, False, traceback.format_exc().replace("\n", " | "))


def plugged_while_tracking(lane, probe):
    before = probe.summary["open"]
    mouse = Mouse("Vorn Test Mouse Two", 0x0011)
    udev.settled(mouse.node)
    udev.grant(mouse.node, lane.session.uid)
    summary = probe.wait_summary(lambda s: s["open"] == before + 1)
    mouse.click(e.BTN_RIGHT)
    got = probe.presses()
    row("mouse plugged in while tracking", summary["open"] == before + 1
        and [str(p) for p in got] == ["down 1", "up 1"],
        f"open {before} → {summary['open']}, got {shown(got)}")
    return mouse


def held_then(lane, probe, name, device, take_away, give_back=None, gone=False):
    """A button held on `device`, then it is taken away: the release must
    come at once; the device's own release after that gives nothing more."""
    device.button(e.BTN_LEFT, True)
    down = probe.wait_press()
    started = time.monotonic() * 1000
    take_away()
    up = probe.wait_press(timeout=3)
    if not gone:
        device.button(e.BTN_LEFT, False)
    if give_back:
        give_back()
    rest = probe.presses()
    ms = up.now - started if up else None
    ok = (down is not None and str(down) == "down 0" and up is not None and str(up) == "up 0"
          and ms <= PROMPT_MS and not rest)
    after = f"{ms:.0f} ms" if ms is not None else "never"
    row(name, ok, f"got {down} then {up} after {after}, then {shown(rest)}")


def lifecycle(lane, probe):
    mouse = plugged_while_tracking(lane, probe)
    held_then(lane, probe, "removed while held", mouse, mouse.close, gone=True)
    held_then(lane, probe, "session switched while held", lane.mouse,
              lambda: probe.send("session 0"), lambda: probe.send("session 1"))
    node = lane.mouse.node
    held_then(lane, probe, "read access taken away while held", lane.mouse,
              lambda: udev.revoke(node), lambda: udev.grant(node, lane.session.uid))
    probe.wait_summary(lambda s: s["open"] == 2)
    presses_case(lane, probe, "mouse left after access given back", click(lane.mouse, e.BTN_LEFT),
                 ["down 0", "up 0"])


def burst_while_stalled(lane, probe):
    """A mouse clicked 20 times while moving, the probe's main thread asleep
    meanwhile (as a slow D-Bus call would hold it): the kernel's buffer of
    the node holds a few clicks of a moving mouse, so only a reading of its
    own keeps every click, in order, with its own time. The clicks are 30 ms
    down and 30 ms apart: libinput takes faster ones for a switch's bounce."""
    lane.mouse.click(e.BTN_RIGHT, hold=0.1)  # libinput's code warm (see below)
    probe.presses()
    probe.send(f"stall {STALL_MS}")
    time.sleep(0.05)
    started = time.monotonic()
    for _ in range(20):
        lane.mouse.button(e.BTN_LEFT, True)
        for _ in range(3):
            time.sleep(0.01)
            lane.mouse.move(2, 1)
        lane.mouse.button(e.BTN_LEFT, False)
        for _ in range(3):
            time.sleep(0.01)
            lane.mouse.move(-2, -1)
    spent = (time.monotonic() - started) * 1000
    got = probe.presses(quiet=1.0, limit=10)
    times = [p.t for p in got]
    ordered = all(a < b for a, b in zip(times, times[1:]))
    held = max((p.now - p.t for p in got), default=0)
    row(f"20 clicks while the main thread is held {STALL_MS} ms",
        [str(p) for p in got] == ["down 0", "up 0"] * 20 and ordered,
        f"got {len(got)} (want 40), times increasing {ordered}, sent in {spent:.0f} ms, "
        f"the first waited {held:.0f} ms")


def released_by_setting(lane, probe, name, hold, settings, let_go):
    """A held button that a settings change ends: libinput queues the release
    and nothing becomes readable for it, so it must be read at once."""
    try:
        hold()
        down = probe.wait_press()
        started = time.monotonic() * 1000
        lane.apply(settings)
        up = probe.wait_press(timeout=3)
        let_go()
        rest = probe.presses()
    finally:
        lane.apply({})
    ms = up.now - started if up else None
    ok = str(down) == "down 0" and str(up) == "up 0" and not rest
    after = f"{ms:.0f} ms after the change began" if ms is not None else "not before the next input"
    row(name, ok, f"got {down} then {up} {after}, then {shown(rest)}")


def unplugged_without_inotify(lane, probe, logs):
    """A probe that could not start inotify: an unplug is known only from the
    node's read failing."""
    before = probe.summary["open"]
    mouse = Mouse("Vorn Test Mouse Three", 0x0012)
    udev.settled(mouse.node)
    udev.grant(mouse.node, lane.session.uid)
    limit = Path("/proc/sys/fs/inotify/max_user_instances")
    old = limit.read_text()
    limit.write_text("0\n")
    try:
        blind = Probe(lane.session, lane.args.probe, logs / "probe-no-inotify.log")
        blind.wait_summary(lambda s: s["open"] == before + 1)
    finally:
        limit.write_text(old)
    try:
        # A fresh process's first click runs libinput's code cold, slow
        # enough in an emulated guest for its debounce to drop it.
        mouse.click(e.BTN_RIGHT, hold=0.1)
        blind.presses()
        held_then(lane, blind, "unplugged mid-press, no inotify", mouse, mouse.close, gone=True)
    finally:
        blind.close()


def thread_rows(lane, probe, logs):
    burst_while_stalled(lane, probe)
    pad = lane.pad
    at = (0.3, 0.4)

    pad.tap()  # libinput's tap code warm, as for the mouse above
    probe.presses()

    def pressed():
        pad.down([at])
        time.sleep(0.05)
        pad.button(e.BTN_LEFT, True)

    def lift():
        pad.button(e.BTN_LEFT, False)
        pad.up(1)

    released_by_setting(lane, probe, "taps turned off mid tap-and-drag",
                        lambda: pad.tap_and_hold(at, steps=5),
                        {(TOUCHPAD, "tap-to-click"): "false"}, lambda: pad.up(1))
    released_by_setting(lane, probe, "send-events turned off with the pad pressed", pressed,
                        {(TOUCHPAD, "send-events"): "'disabled'"}, lift)
    unplugged_without_inotify(lane, probe, logs)


def never_opened(lane, probe, seen):
    """Both nodes that type were readable by the user all along."""
    typing = {lane.keyboard.node, lane.kbd_pad.node}
    opened = seen & typing
    summary = probe.summary or {}
    row("keyboard and keyboard's touchpad never opened", not opened and summary.get("typing") == 1,
        f"opened {sorted(opened) or 'none'}; summary typing={summary.get('typing')}, "
        f"pointers={summary.get('pointers')}, touchpad={summary.get('touchpad')}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    parser.add_argument("--rule", required=True)
    parser.add_argument("--logs", required=True)
    parser.add_argument("--only", nargs="*", choices=("table", "lifecycle", "thread"))
    args = parser.parse_args()
    groups = set(args.only or ("table", "lifecycle", "thread"))
    logs = Path(args.logs)
    logs.mkdir(parents=True, exist_ok=True)
    started = time.monotonic()
    udev.start()
    lane = Lane(args)
    for device in lane.devices:
        udev.settled(device.node)
    print(f"{MARK}time udevd and devices ready: {time.monotonic() - started:.1f} s", flush=True)
    rule_rows(lane)
    lane.grant_seat()
    for device in (lane.keyboard, lane.kbd_pad):  # readable, so only the helper's choice keeps them shut
        os.chmod(device.node, 0o666)
    lane.apply({})
    probe = Probe(lane.session, args.probe, logs / "probe.log")
    summary = probe.wait_summary(lambda s: s["open"] == 2)
    row("probe opens the mouse and the clickpad", summary and summary["open"] == 2
        and summary["touchpad"] == 1, f"summary {summary}")
    seen = set()
    try:
        seen |= probe.open_nodes()
        if "table" in groups:
            table(lane, probe)
            seen |= probe.open_nodes()
        if "lifecycle" in groups:
            lifecycle(lane, probe)
            seen |= probe.open_nodes()
        if "thread" in groups:
            thread_rows(lane, probe, logs)
            seen |= probe.open_nodes()
        never_opened(lane, probe, seen)
    finally:
        probe.close()
        lane.session.close()
    print(f"{MARK}time cases: {time.monotonic() - started:.1f} s", flush=True)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
