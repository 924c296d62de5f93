#!/usr/bin/python3
"""The helper in a headless KDE Plasma desktop (KWin's virtual backend):
the delay from a move sent through KWin's fake input to the move message at
the page, with positions from the helper's KWin script beside the same
through the screen cast, and the helper's wake-ups (context switches of
all its threads) while a page tracks a pointer at rest.

usage: kde.py path/to/vorn-helper path/to/kwin_client [moves]"""

import asyncio
import glob
import importlib.util
import json
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../../tests/support"))
sys.path.insert(0, os.path.join(HERE, "../../tests/platform"))
from kde import KdeDesktop  # noqa: E402
from local import stop  # noqa: E402
import wayland_session_test as session  # noqa: E402

# This folder's GNOME bench, for its helpers: by path, as tests/support has
# a module of the same name.
_spec = importlib.util.spec_from_file_location("gnome_bench", os.path.join(HERE, "gnome.py"))
bench = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(bench)

REST_SECONDS = 10


def wakeups(pid):
    """Context switches of every thread of pid so far."""
    total = 0
    for status in glob.glob(f"/proc/{pid}/task/*/status"):
        with open(status) as f:
            for line in f:
                if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                    total += int(line.split()[1])
    return total


async def run(source, moves):
    with KdeDesktop(KWIN_CLIENT) as desktop:
        env = dict(desktop.env, VORN_WAYLAND_POSITIONS=source)
        if source == "screencast":
            if desktop.screencast_unavailable():
                return None
            session.grant(desktop, env)
        pointer = desktop.pointer()
        proc, port = bench.start_helper(env)
        try:
            ws = await bench.track(port)
            if source == "screencast":
                await asyncio.get_running_loop().run_in_executor(
                    None, session.wait_streaming, desktop, proc.pid)
            pointer.move(100, 100)
            latencies = []
            for i in range(moves):
                x, y = 200 + (i % 2) * 400 + i % 7, 300
                sent = bench.now_ms()
                pointer.move(x, y)
                while True:
                    message = json.loads(await asyncio.wait_for(ws.recv(), 5))
                    if message["type"] == "move" and message["x"] == x:
                        latencies.append(bench.now_ms() - sent)
                        break
                await asyncio.sleep(0.06)  # past the 1/30 s spacing of moves
            await asyncio.sleep(2)  # the last ticks settle
            before = wakeups(proc.pid)
            start = time.monotonic()
            await asyncio.sleep(REST_SECONDS)
            rest = (wakeups(proc.pid) - before) / (time.monotonic() - start)
            await ws.close()
            return latencies, rest
        finally:
            stop(proc)


def report(name, result):
    if result is None:
        print(f"{name}: KWin cannot cast here")
        return
    latencies, rest = result
    latencies.sort()
    p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))]
    print(f"{name}: fake-input move to page, {len(latencies)} moves: "
          f"p50 {statistics.median(latencies):.1f} ms, p99 {p99:.1f} ms; "
          f"wake-ups at rest {rest:.1f}/s")


def main():
    global KWIN_CLIENT
    bench.HELPER = os.path.abspath(sys.argv[1])
    KWIN_CLIENT = os.path.abspath(sys.argv[2])
    moves = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    report("KWin script", asyncio.run(run("kwin", moves)))
    report("screen cast", asyncio.run(run("screencast", moves)))


if __name__ == "__main__":
    main()
