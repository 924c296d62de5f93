#!/usr/bin/python3
"""The whole helper in the guest (run by helper_lane_test.py): headless
GNOME (mutter, PipeWire, WirePlumber, the portals), the helper in its tray
mode with screen sharing allowed, a scripted page tracking; a uinput mouse
and clickpad clicked and tapped, and GNOME's tap-to-click turned off and on
with gsettings while the page tracks; nothing of either while logind says
the session is locked; a mouse whose node also types, named in the tray's
menu, to the page and by --events. One marked row per case.

    helper_cases.py --helper PROGRAM --rule RULES_FILE --logs DIR
"""

import argparse
import asyncio
import contextlib
import os
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
# The desktop's start-up waits, stretched for the emulated machine.
os.environ.setdefault("VORN_TIMEOUT_SCALE", "8")
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "platform"))
sys.path.insert(0, str(HERE.parent / "app" / "integration"))
sys.path.insert(0, str(HERE.parent / "support"))
import harness  # noqa: E402
import udev  # noqa: E402
import wayland_session_test as wayland  # noqa: E402
from devices import Clickpad, Mouse, TypingMouse  # noqa: E402
from evdev import ecodes as e  # noqa: E402
from gnome import GnomeDesktop  # noqa: E402
from local import free_ports, stop, wait_for  # noqa: E402
from pointer_cases import MARK, TOUCHPAD, row  # noqa: E402
from session_bus import FakeLogind, SessionBus  # noqa: E402
import pointer_cases  # noqa: E402

AT = (200, 200)


def guest_runtime():
    """What the desktop's services expect of a booted system: without the
    logind folders WirePlumber's logind monitor fails and it quits."""
    os.makedirs("/tmp/.X11-unix", exist_ok=True)
    os.chmod("/tmp/.X11-unix", 0o1777)
    for folder in ("seats", "sessions", "users"):
        os.makedirs(f"/run/systemd/{folder}", exist_ok=True)


def gsettings(env, key, value):
    subprocess.run(["gsettings", "set", TOUCHPAD, key, value], env=env, check=True)


async def clicks(page, action, quiet=2.5):
    """What the page gets for `action`: its downs and ups, as
    (type, button, x, y)."""
    await asyncio.get_running_loop().run_in_executor(None, action)
    messages = await page.drain(quiet=quiet)
    return [(m["type"], m["button"], m["x"], m["y"]) for m in messages if m["type"] in ("down", "up")]


@contextlib.contextmanager
def tray_helper(env, logs):
    """The helper in its tray mode on free ports, as wayland_session_test's,
    with the emulated machine's patience; yields its first port."""
    env = dict(env, VORN_HELPER_PORTS=",".join(map(str, free_ports())))
    port = int(env["VORN_HELPER_PORTS"].split(",")[0])
    with open(os.path.join(logs, "helper.log"), "w") as log:
        proc = subprocess.Popen([harness.HELPER], env=env, stdout=log, stderr=subprocess.STDOUT)
        try:
            wait_for(lambda: proc.poll() is not None or harness.accepts(port), f"port {port}", 30)
            if proc.poll() is not None:
                raise AssertionError(f"the helper ended with status {proc.returncode}")
            yield port
        finally:
            stop(proc)


# The mouse whose node also types, as the tray, the page and --events say it.
UNREAD = "Some clicks aren’t read — “Vorn Test Typing Mouse” also types, so it’s never read"


def tray_detail(item, timeout):
    """The tray menu's second line once it names a pointer not read, or as
    it is when `timeout` runs out."""
    deadline = time.monotonic() + timeout
    while True:
        detail = wayland.tray_words(item)[2]
        if UNREAD in detail or time.monotonic() > deadline:
            return detail
        time.sleep(0.5)


def events_mode(env):
    """--events for its ten seconds: what it says on standard error."""
    proc = subprocess.Popen([harness.HELPER, "--events"], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    try:
        return proc.communicate(timeout=120)[1]
    finally:
        stop(proc)


async def on_page(desktop, env, mouse, pad, started):
    # logind for the helper alone, so that the test can lock its session.
    with SessionBus(desktop.root) as system_bus, FakeLogind(system_bus) as logind, \
            wayland.tray_host(desktop) as tray_item, \
            tray_helper(dict(env, DBUS_SYSTEM_BUS_ADDRESS=system_bus.address),
                        harness.ARTIFACTS) as port:
        item = tray_item()
        async with harness.Page(port) as page:
            await page.recv()  # hello
            await page.track(True)
            confirmed = await page.recv_type("capture", timeout=120)
            print(f"{MARK}time capture confirmed: {time.monotonic() - started:.1f} s; "
                  f"clicks {confirmed.get('clicks')}, problem {confirmed.get('problem')!r}", flush=True)
            row("page: a mouse whose node also types is named, clicks still on",
                confirmed.get("clicks") is True and confirmed.get("problem") == UNREAD,
                f"got {confirmed}")
            detail = tray_detail(item, 30)
            row("tray: a mouse whose node also types is named", detail == UNREAD, f"got {detail!r}")
            desktop.pointer().move(*AT)
            await page.recv_type("move", timeout=60)
            await page.drain(quiet=0.5)
            click = [("down", 0, *AT), ("up", 0, *AT)]
            cases = [
                ("page: mouse left", lambda: mouse.click(e.BTN_LEFT), None, click),
                ("page: mouse right", lambda: mouse.click(e.BTN_RIGHT), None,
                 [("down", 1, *AT), ("up", 1, *AT)]),
                ("page: clickpad tap", lambda: pad.tap(1), None, click),
                ("page: tap-to-click turned off while tracking, then a tap", lambda: pad.tap(1),
                 "false", []),
                ("page: tap-to-click on again, then a tap", lambda: pad.tap(1), "true", click),
            ]
            for name, action, tapping, want in cases:
                if tapping:
                    gsettings(env, "tap-to-click", tapping)
                    time.sleep(0.5)
                got = await clicks(page, action)
                row(name, got == want, f"got {got}, want {want}")
            await locked_cases(desktop, page, mouse, pad, logind)


async def locked_cases(desktop, page, mouse, pad, logind):
    """Nothing done at the locked machine reaches the page: the devices'
    clicks and taps, nor the moves the compositor's source still reports;
    both again once it is unlocked."""
    logind.set_locked(True)
    # Heard over the bus as the clicks are at the nodes: the lock goes a
    # moment ahead.
    time.sleep(0.5)

    def at_the_locked_machine():
        mouse.click(e.BTN_LEFT)
        pad.tap(1)
        desktop.pointer().move(400, 300)
        mouse.click(e.BTN_RIGHT)

    await asyncio.get_running_loop().run_in_executor(None, at_the_locked_machine)
    got = [m["type"] for m in await page.drain(quiet=2.5) if m["type"] in ("move", "down", "up")]
    row("page: nothing of a click, a tap or a move while the session is locked", got == [],
        f"got {got}")
    logind.set_locked(False)
    move = await page.recv_type("move", timeout=60)
    row("page: the pointer again once unlocked", (move["x"], move["y"]) == (400, 300), f"got {move}")
    await page.drain(quiet=0.5)
    got = await clicks(page, lambda: mouse.click(e.BTN_LEFT))
    want = [("down", 0, 400, 300), ("up", 0, 400, 300)]
    row("page: a click once unlocked", got == want, f"got {got}, want {want}")


def main():
    parser = argparse.ArgumentParser()
    for name in ("helper", "rule", "logs"):
        parser.add_argument(f"--{name}", required=True)
    args = parser.parse_args()
    harness.HELPER = os.path.abspath(args.helper)
    harness.ARTIFACTS = args.logs
    os.makedirs(args.logs, exist_ok=True)
    started = time.monotonic()
    guest_runtime()
    udev.start(rules=[args.rule])
    mouse, pad, typing = Mouse(), Clickpad(), TypingMouse()
    for device in (mouse, pad, typing):
        udev.settled(device.node)
    with GnomeDesktop(monitors=[(1280, 720)], artifacts=args.logs) as desktop:
        env = dict(desktop.env)
        # GNOME's settings in dconf, as a session has them (the desktop's
        # bus activates nothing by itself).
        desktop.wait_name(desktop.spawn("dconf", ["/usr/libexec/dconf-service"], env),
                          "ca.desrt.dconf")
        gsettings(env, "tap-to-click", "true")
        print(f"{MARK}time desktop up: {time.monotonic() - started:.1f} s", flush=True)
        wayland.grant(desktop, env)
        asyncio.run(on_page(desktop, env, mouse, pad, started))
        said = events_mode(env)
        row("--events: a mouse whose node also types is named",
            f"vorn-helper: Recording your clicks: {UNREAD}\n" in said, f"said {said!r}")
    print(f"{MARK}time whole helper: {time.monotonic() - started:.1f} s", flush=True)
    sys.exit(1 if pointer_cases.failures else 0)


if __name__ == "__main__":
    main()
