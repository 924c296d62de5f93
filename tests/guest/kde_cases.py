#!/usr/bin/python3
"""The KDE screen-cast tests in the guest, where KWin composites with OpenGL.

KWin 6's virtual backend composites with OpenGL only on a DRM device, and
only an OpenGL KWin casts its screen. The guest has one (vgem, rendered on
by Mesa's llvmpipe), so there the tests that cast run in full:
desktop_kde_screencast and wayland_kde_session_screencast, with the helper
held to the screen cast (VORN_WAYLAND_POSITIONS=screencast). Each of their
test methods is a row. One more row needs what only the guest has, a
pointer device: a uinput mouse's click while an app hides the cursor (KWin
then casts no cursor) reaches a tracking page at the pointer's last place.
And, in the same KWin, where the helper's KWin plugin is built: while the
plugin serves clicks the helper reads no device (no node held or opened,
no input thread, which is where its libinput context lives), a press
through KWin's fake input reaches the page and the mouse's click does not;
with a plugin KWin would refuse, the devices serve the mouse's click and
the same look sees them read.

On the host (ctest):
    kde_cases.py --cache DIR --work DIR --helper H --kwin-client K --pipewire-probe P
boots the guest and runs this script there with --in-guest; skipped where
the host's own KWin casts (5.27: it composites with OpenGL without a DRM
device, so the same tests run on the host).
"""

import argparse
import asyncio
import os
import re
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
TESTS = HERE.parent
sys.path.insert(0, str(HERE))
from guest import MARK, SKIP  # noqa: E402

# The ctest name of each script's screen-cast part, and its command.
SCRIPTS = {
    "desktop_kde_screencast": lambda a: [
        TESTS / "desktops/kde_desktop_test.py", "--part", "screencast",
        "--kwin-client", a.kwin_client, "--pipewire-probe", a.pipewire_probe,
        "--artifacts", os.path.join(a.logs, "desktop")],
    "wayland_kde_session_screencast": lambda a: [
        TESTS / "platform/wayland_session_test.py", "--desktop", "kde", "--part", "screencast",
        "--kwin-client", a.kwin_client, "--helper", a.helper,
        "--artifacts", os.path.join(a.logs, "session")],
}


def kwin_casts_without_guest():
    """KWin 5 composites with OpenGL with no DRM device, so it casts on the
    host; KWin 6 needs the guest. A host without KWin has nothing to test.
    The version is the package's: the packaged kwin_wayland carries a file
    capability that a container may refuse to run."""
    out = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", "kwin-wayland"],
                         capture_output=True, text=True).stdout
    found = re.match(r"(?:\d+:)?(\d+)\.(\d+)", out)
    if not found:
        return "KWin is not installed (kwin-wayland)"
    if int(found[1]) < 6:
        return (f"KWin {found[1]}.{found[2]} casts its screen on this machine without a DRM "
                "device: desktop_kde_screencast and wayland_kde_session_screencast run here")
    return None


async def click_while_hidden(desktop, env, mouse):
    """The pointer seen at a place, then an app that hides the cursor there
    (fullscreen windows with the blank cursor, mapped under the pointer),
    then a click of the mouse: down and up at that place."""
    from evdev import ecodes as e
    from helper_cases import clicks, tray_helper
    from pointer_cases import row
    import harness
    place = (200, 200)
    with tray_helper(env, "helper.log") as (_, port):
        async with harness.Page(port) as page:
            await page.recv()  # hello
            await page.track(True)
            said = await page.recv_type("capture", timeout=120)
            if said.get("pending"):
                said = await page.recv_type("capture", timeout=120)
            # KWin casts the pointer once it moves: a move away and back.
            loop = asyncio.get_running_loop()
            await loop.run_in_executor(None, desktop.pointer().move, 600, 400)
            await loop.run_in_executor(None, desktop.pointer().move, *place)
            seen = None
            while seen != place:
                move = await page.recv_type("move", timeout=60)
                seen = (move["x"], move["y"])
            await loop.run_in_executor(None, desktop.cursor_windows, "none")
            await page.drain(quiet=1.0)
            got = await clicks(page, lambda: mouse.click(e.BTN_LEFT))
            want = [("down", 0, *place), ("up", 0, *place)]
            row("click while an app hides the cursor", got == want,
                f"got {got}, want {want}; capture {said.get('positions')}, "
                f"clicks {said.get('clicks')}")


async def clicks_from_kwin(desktop, mouse, plugins, other_plugins):
    """The mouse plugged in throughout. Each helper is watched from before
    it starts: an open of any node under /dev/input shows, however short."""
    from evdev import ecodes as e
    from harness import Page, wait_for
    from helper_cases import clicks, held, tray_helper
    from input_held import NodeOpens, device_reads
    from kwin_clicks_test import PLUGIN, loaded_plugins
    from pointer_cases import row
    # Positions from KWin's script, as a Plasma 6 session has them.
    env = {k: v for k, v in desktop.env.items() if k != "VORN_WAYLAND_POSITIONS"}
    pointer = desktop.pointer()
    loop = asyncio.get_running_loop()

    async def tracking(page, place):
        """Tracking, with the pointer seen at `place`: moved there again
        until KWin's script, which may still be loading, reports it."""
        await page.recv()  # hello
        await page.track(True)
        for _ in range(20):
            await loop.run_in_executor(None, pointer.move, place[0] + 1, place[1])
            await loop.run_in_executor(None, pointer.move, *place)
            moves = [m for m in await page.drain(quiet=3.0) if m["type"] == "move"]
            if moves and (moves[-1]["x"], moves[-1]["y"]) == place:
                return
        raise AssertionError(f"the page never saw the pointer at {place}")

    def fake_click():
        pointer.button(e.BTN_LEFT, True)
        pointer.button(e.BTN_LEFT, False)

    place = (300, 250)
    want = [("down", 0, *place), ("up", 0, *place)]
    with NodeOpens() as opens:
        with tray_helper(dict(env, QT_PLUGIN_PATH=plugins), "helper-kwin-plugin.log") as (proc, port):
            async with Page(port) as page:
                await tracking(page, place)
                wait_for(lambda: PLUGIN in loaded_plugins(desktop), "the plugin in KWin", 15)
                got = await clicks(page, fake_click)
                row("KWin's plugin serves: a press through KWin's fake input reaches the page",
                    got == want, f"got {got}, want {want}")
                # KWin's virtual backend reads no device: a click of the
                # mouse reaches the page only if the helper reads it.
                got = await clicks(page, lambda: mouse.click(e.BTN_LEFT))
                seen = held(proc.pid, opens)
                row("KWin's plugin serves: the helper holds no /dev/input node, no input thread, "
                    "opened no node, and the mouse's click reaches nothing",
                    got == [] and not (seen["held"] or seen["input threads"] or seen["nodes opened"]),
                    f"got {got}; saw {seen}")
    place = (500, 350)
    want = [("down", 0, *place), ("up", 0, *place)]
    with NodeOpens() as opens:
        with tray_helper(dict(env, QT_PLUGIN_PATH=other_plugins),
                         "helper-kwin-refused.log") as (proc, port):
            async with Page(port) as page:
                await tracking(page, place)
                wait_for(lambda: mouse.node in device_reads(proc.pid), "the helper to open the mouse", 15)
                got = await clicks(page, lambda: mouse.click(e.BTN_LEFT))
                seen = held(proc.pid, opens)
                loaded = loaded_plugins(desktop)
                row("a plugin KWin would refuse: the devices serve the mouse's click",
                    got == want and PLUGIN not in loaded, f"got {got}, want {want}; KWin has {loaded}")
                row("a plugin KWin would refuse: the same look sees the helper read the mouse",
                    {mouse.node, "inotify on /dev/input"} <= set(seen["held"])
                    and seen["input threads"]
                    and os.path.basename(mouse.node) in seen["nodes opened"], f"saw {seen}")


def hidden_cursor_case(args, env):
    import harness
    import udev
    import wayland_session_test as wayland
    from devices import Mouse
    from kde import KdeDesktop
    harness.HELPER = os.path.abspath(args.helper)
    harness.ARTIFACTS = os.path.join(args.logs, "hidden")
    os.makedirs(harness.ARTIFACTS, exist_ok=True)
    udev.start(rules=[args.rule])
    mouse = Mouse()
    udev.settled(mouse.node)
    # KWin loads the helper's plugin only when asked: its folder changes
    # nothing for the helpers that are not shown it.
    plugins = {"QT_PLUGIN_PATH": args.plugins} if args.plugins else {}
    with KdeDesktop(args.kwin_client, artifacts=harness.ARTIFACTS, kwin_env=plugins) as desktop:
        session = dict(desktop.env, **{k: env[k] for k in ("VORN_WAYLAND_POSITIONS",)})
        wayland.grant(desktop, session)
        begun = time.monotonic()
        asyncio.run(click_while_hidden(desktop, session, mouse))
        print(f"{MARK}time hidden cursor: {time.monotonic() - begun:.1f} s", flush=True)
        if not args.plugins:
            print(f"{MARK}case clicks from KWin's plugin: skipped — built without kwin-dev",
                  flush=True)
            return
        begun = time.monotonic()
        asyncio.run(clicks_from_kwin(desktop, mouse, args.plugins, args.other_plugins))
        print(f"{MARK}time clicks from KWin's plugin: {time.monotonic() - begun:.1f} s", flush=True)


def in_guest(args):
    for folder in ("support", "platform", "app/integration"):
        sys.path.insert(0, str(TESTS / folder))
    from helper_cases import guest_runtime
    import pointer_cases
    guest_runtime()
    os.makedirs(args.logs, exist_ok=True)
    env = dict(os.environ,
               # The cast, not another source of positions, is under test.
               VORN_WAYLAND_POSITIONS="screencast",
               # The desktops' start-up waits, stretched for the emulated machine.
               VORN_TIMEOUT_SCALE=os.environ.get("VORN_TIMEOUT_SCALE", "8"),
               # The guest casts: a KWin that cannot is a failure here, not a skip.
               VORN_SCREENCAST_REQUIRED="1",
               # One KWin for all of a script's tests: each start costs 20–120 s here.
               VORN_SHARED_DESKTOP="1")
    started = time.monotonic()
    failed = False
    for name, command in SCRIPTS.items():
        begun = time.monotonic()
        rows = Path(args.logs, f"{name}.rows")
        rows.unlink(missing_ok=True)
        run = subprocess.run(["/usr/bin/python3", *map(str, command(args))],
                             env=dict(env, VORN_TEST_ROWS=str(rows)),
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        Path(args.logs, f"{name}.log").write_text(run.stdout)
        found = [line.split("\t", 1) for line in
                 (rows.read_text().splitlines() if rows.exists() else [])]
        # A skip is a test of GNOME's alone, which says so.
        bad = [(test, outcome) for test, outcome in found
               if outcome != "ok" and not outcome.startswith("skipped")]
        for test, outcome in found:
            ok = (test, outcome) not in bad
            print(f"{MARK}case {name} {test}: {'pass' if ok else 'FAIL'} — {outcome}", flush=True)
        if run.returncode != 0 or not found or bad:
            failed = True
            tail = "\n".join(run.stdout.splitlines()[-40:])
            print(f"{MARK}case {name}: FAIL — status {run.returncode}\n{tail}", flush=True)
        print(f"{MARK}time {name}: {time.monotonic() - begun:.1f} s", flush=True)
    begun = time.monotonic()
    os.environ.update(env)
    hidden_cursor_case(args, env)
    print(f"{MARK}time KWin and its rows: {time.monotonic() - begun:.1f} s", flush=True)
    print(f"{MARK}time all: {time.monotonic() - started:.1f} s", flush=True)
    sys.exit(1 if failed or pointer_cases.failures else 0)


def main():
    parser = argparse.ArgumentParser()
    for name in ("helper", "kwin-client", "pipewire-probe", "rule"):
        parser.add_argument(f"--{name}", required=True)
    # The helper's KWin plugin and one made for another KWin release
    # (QT_PLUGIN_PATH folders), where kwin-dev is.
    parser.add_argument("--plugins")
    parser.add_argument("--other-plugins")
    parser.add_argument("--in-guest", action="store_true")
    parser.add_argument("--logs")
    parser.add_argument("--cache")
    parser.add_argument("--work")
    args, rest = parser.parse_known_args()
    if args.in_guest:
        return in_guest(args)
    reason = kwin_casts_without_guest()
    if reason:
        print(f"skipped: {reason}", file=sys.stderr)
        sys.exit(SKIP)
    import lane_test
    sys.argv = [str(HERE / "lane_test.py"), "--cache", args.cache, "--work", args.work,
                "--gpu", "--memory", "3072", "--cpus", "2", *rest,
                "kde_cases.py", "--in-guest", "--helper", os.path.abspath(args.helper),
                "--kwin-client", os.path.abspath(args.kwin_client),
                "--pipewire-probe", os.path.abspath(args.pipewire_probe),
                "--rule", os.path.abspath(args.rule)]
    for name in ("plugins", "other_plugins"):
        if getattr(args, name):
            sys.argv += [f"--{name.replace('_', '-')}", os.path.abspath(getattr(args, name))]
    lane_test.main()


if __name__ == "__main__":
    main()
