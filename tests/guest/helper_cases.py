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
from input_held import NodeOpens, device_reads, holders, input_threads  # noqa: E402
from local import free_ports, stop, wait_for  # noqa: E402
from pointer_cases import MARK, TOUCHPAD, row  # noqa: E402
from session_bus import FakeLogind, SessionBus  # noqa: E402
import pointer_cases  # noqa: E402
import gnome_positions_test as positions  # noqa: E402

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
def tray_helper(env, log_name):
    """The helper in its tray mode on free ports, as wayland_session_test's,
    with the emulated machine's patience; yields it and its first port."""
    env = dict(env, VORN_HELPER_PORTS=",".join(map(str, free_ports())))
    port = int(env["VORN_HELPER_PORTS"].split(",")[0])
    with open(os.path.join(harness.ARTIFACTS, log_name), "w") as log:
        proc = subprocess.Popen([harness.HELPER], env=env, stdout=log, stderr=subprocess.STDOUT)
        try:
            wait_for(lambda: proc.poll() is not None or harness.accepts(port), f"port {port}", 30)
            if proc.poll() is not None:
                raise AssertionError(f"the helper ended with status {proc.returncode}")
            yield proc, port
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
                        "helper.log") as (_, port):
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


# The tray's words while GNOME Shell serves, and once a person turned its
# extension off.
FROM_SHELL = "\nPointer and clicks from GNOME Shell"
TURNED_OFF = ("\nPointer from screen sharing, clicks from the mouse and touchpad — "
              "Vorn Helper’s GNOME Shell extension was turned off")


def tray_says(item, words, timeout):
    """The tray's tooltip and menu lines once one holds `words`, or as they
    are when `timeout` runs out."""
    deadline = time.monotonic() + timeout
    while True:
        said = wayland.tray_words(item)
        if any(words in line for line in said) or time.monotonic() > deadline:
            return said
        time.sleep(0.5)


def held(pid, opens):
    """What the helper holds of the devices, as a row shows it: its nodes
    and watches, its input threads, and the nodes anyone opened since the
    last look (with who holds one now)."""
    others = {p: name for p, name in holders().items() if p != os.getpid()}
    return {"held": device_reads(pid), "input threads": input_threads(pid),
            "nodes opened": opens.taken(), "held by others than this test": others}


async def shell_serves(mouse, started):
    """GNOME Shell serving clicks through the helper's extension, a uinput
    mouse plugged in: the helper opens no node and makes no libinput
    context (its input thread), so the mouse's click, which the headless
    shell does not read either, reaches no page, while the shell's own
    click (mutter's virtual pointer) does. Then the extension turned off as
    a person would: the devices serve, the mouse's click reaches the page,
    and the tray says why. Skipped before GNOME Shell 45, where no
    extension serves and the cases above show the devices serving."""
    major = positions.shell_major()
    if major < 45:
        print(f"{MARK}case GNOME Shell serves: skipped — GNOME Shell {major or 'absent'}: no "
              "extension before 45, the devices serve (the cases above)", flush=True)
        return
    begun = time.monotonic()
    with GnomeDesktop(monitors=[(1280, 720)], artifacts=harness.ARTIFACTS, shell=True,
                      extensions=[positions.SOURCE]) as desktop, \
            wayland.tray_host(desktop) as tray_item:
        env = dict(desktop.env)
        print(f"{MARK}time GNOME Shell {major} up: {time.monotonic() - started:.1f} s", flush=True)
        # For the fallback: screen sharing allowed once before.
        wayland.grant(desktop, env)
        with NodeOpens() as opens, tray_helper(env, "helper-shell.log") as (proc, port):
            item = tray_item()
            async with harness.Page(port) as page:
                await page.recv()  # hello
                await page.track(True)
                await page.recv_type("capture", timeout=120)
                said = tray_says(item, FROM_SHELL, 60)
                row("GNOME Shell: the tray names it", FROM_SHELL in said[0], f"said {said}")
                pointer = desktop.pointer()
                for _ in range(2):  # mutter 50 lands some first motions on one axis only
                    pointer.move(*AT)
                    move = await page.recv_type("move", timeout=60)
                    if (move["x"], move["y"]) == AT:
                        break
                await page.drain(quiet=0.5)
                got = await clicks(page, lambda: mouse.click(e.BTN_LEFT))
                row("GNOME Shell: a uinput click is no desktop click, nor read by the helper",
                    got == [], f"got {got}")

                def shell_click():
                    pointer.button(e.BTN_LEFT, True)
                    pointer.button(e.BTN_LEFT, False)
                got = await clicks(page, shell_click)
                want = [("down", 0, *AT), ("up", 0, *AT)]
                row("GNOME Shell: its own click reaches the page", got == want,
                    f"got {got}, want {want}")
                seen = held(proc.pid, opens)
                row("GNOME Shell: no node open nor opened, no libinput context in the helper",
                    not (seen["held"] or seen["input threads"] or seen["nodes opened"]),
                    f"saw {seen}")

                # A person turns the extension off, with the Extensions app's
                # switch (gnome-extensions writes the shell's settings, which
                # the test's shell keeps in memory): the devices serve.
                off = time.monotonic()
                desktop.extension_call("DisableExtension", positions.UUID)
                said = tray_says(item, TURNED_OFF, 60)
                row("extension off: the tray says the devices serve and why",
                    TURNED_OFF in said[0], f"said {said}")
                await asyncio.get_running_loop().run_in_executor(
                    None, wayland.wait_streaming, desktop, proc.pid)
                print(f"{MARK}time screen share after the extension was turned off: "
                      f"{time.monotonic() - off:.1f} s", flush=True)
                at = (400, 300)
                pointer.move(*at)
                await page.recv_type("move", timeout=60)
                await page.drain(quiet=0.5)
                got = await clicks(page, lambda: mouse.click(e.BTN_LEFT))
                want = [("down", 0, *at), ("up", 0, *at)]
                row("extension off: the uinput click reaches the page", got == want,
                    f"got {got}, want {want}")
                # What the check above looks for is there once the devices serve.
                seen = held(proc.pid, opens)
                node = os.path.basename(mouse.node)
                row("extension off: the helper holds the mouse's node and its input thread",
                    mouse.node in seen["held"] and seen["input threads"]
                    and node in seen["nodes opened"], f"saw {seen}")
    print(f"{MARK}time GNOME Shell cases: {time.monotonic() - begun:.1f} s", flush=True)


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
    asyncio.run(shell_serves(mouse, started))
    print(f"{MARK}time whole helper: {time.monotonic() - started:.1f} s", flush=True)
    sys.exit(1 if pointer_cases.failures else 0)


if __name__ == "__main__":
    main()
