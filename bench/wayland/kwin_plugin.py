#!/usr/bin/python3
"""The helper's KWin plugin in a headless KDE Plasma 6 desktop (KWin's
virtual backend), with the real helper and a tracking page:

- a press's delay from KWin's fake input to its down or up message at the
  page, through the plugin (p50, p99);
- KWin's processor time while the pointer moves at 125 Hz with a page
  tracking, with the plugin serving clicks and with the devices serving them
  (VORN_WAYLAND_CLICKS=devices: the plugin never loaded).

usage: kwin_plugin.py path/to/vorn-helper path/to/kwin_client path/to/build/plugins [presses]"""

import asyncio
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../../tests/support"))
sys.path.insert(0, os.path.join(HERE, "../../tests/platform"))
from kde import KdeDesktop  # noqa: E402
import wayland_session_test as session  # noqa: E402
import harness  # noqa: E402

BTN_LEFT = 0x110
MOVE_SECONDS = 5


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


async def moving_cpu(desktop):
    """KWin's processor share while the pointer moves at 125 Hz."""
    pointer = desktop.pointer()
    before, start = cpu_seconds(desktop.kwin_pid), time.monotonic()
    i = 0
    while time.monotonic() - start < MOVE_SECONDS:
        pointer.move(100 + i % 400, 200 + i % 2)
        i += 1
        await asyncio.sleep(max(0, start + i / 125 - time.monotonic()))
    return (cpu_seconds(desktop.kwin_pid) - before) / (time.monotonic() - start) * 100


async def run(clicks, presses):
    with KdeDesktop(KWIN_CLIENT, kwin_env={"QT_PLUGIN_PATH": PLUGINS}) as desktop:
        env = dict(desktop.env, QT_PLUGIN_PATH=PLUGINS, VORN_WAYLAND_CLICKS=clicks)
        with session.tray_helper(desktop, env) as (_proc, port):
            async with harness.Page(port) as page:
                await page.recv()
                await page.track(True)
                await page.recv_type("move", timeout=10)
                delays = []
                if clicks == "kwin":
                    pointer = desktop.pointer()
                    pointer.move(300, 300)
                    await page.drain(quiet=0.5)
                    for i in range(presses):
                        pressed = i % 2 == 0
                        sent = time.monotonic()
                        pointer.button(BTN_LEFT, pressed)
                        await page.recv_type("down" if pressed else "up", timeout=10)
                        delays.append((time.monotonic() - sent) * 1000)
                        await asyncio.sleep(0.01)
                    delays.sort()
                await page.drain(quiet=0.3)
                return delays, await moving_cpu(desktop)


async def main():
    presses = int(sys.argv[4]) if len(sys.argv) > 4 else 200
    delays, with_plugin = await run("kwin", presses)
    _, without = await run("devices", presses)
    print(f"press or release from KWin's fake input to the page through the plugin: p50 "
          f"{statistics.median(delays):.2f} ms, p99 {delays[int(len(delays) * 0.99)]:.2f} ms "
          f"({presses} presses and releases)")
    print(f"KWin's processor time, pointer moving at 125 Hz, a page tracking: "
          f"{with_plugin:.1f}% with the plugin, {without:.1f}% without")


if __name__ == "__main__":
    harness.HELPER, KWIN_CLIENT, PLUGINS = sys.argv[1:4]
    session.KWIN_CLIENT = KWIN_CLIENT
    asyncio.run(main())
