#!/usr/bin/python3
"""The helper in a headless GNOME Shell (45 and later): the delay from a
move sent through mutter's virtual pointer (RemoteDesktop) to the move
message at the page, with positions from the helper's extension beside the
same through the screen cast, and the helper's wake-ups (context switches
of all its threads) while a page tracks a pointer at rest.

usage: gnome_shell.py path/to/vorn-helper [moves]

GNOME Shell 48.7 (Debian 13 root, 15 cores), 200 moves:
  extension:   p50 12.5 ms, p99 74.8 ms; 0.0 wake-ups a second at rest
  screen cast: p50 24.3 ms, p99 80.7 ms; 72.8 wake-ups a second at rest"""

import asyncio
import importlib.util
import json
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../../tests/support"))
sys.path.insert(0, os.path.join(HERE, "../../tests/platform"))
from gnome import GnomeDesktop  # noqa: E402
from local import stop, wait_for  # noqa: E402
from session import GLib  # noqa: E402
import wayland_session_test as session  # noqa: E402


def sibling(name):
    """A bench of this folder, by path: tests/support has a gnome module too."""
    spec = importlib.util.spec_from_file_location(f"{name}_bench", os.path.join(HERE, f"{name}.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


bench = sibling("gnome")
kde = sibling("kde")
EXTENSION = os.path.join(HERE, "..", "..", "data", "gnome-shell")
REST_SECONDS = 10


def shell_up(desktop):
    try:
        return desktop.extension("none@vorn.example") == {}
    except GLib.Error:
        return False


async def run(source, moves):
    with GnomeDesktop(shell=True, extensions=[EXTENSION]) as desktop:
        env = dict(desktop.env, VORN_WAYLAND_POSITIONS=source)
        if source == "screencast":
            session.grant(desktop, env)
        # As at login: the helper starts once the shell is up.
        wait_for(lambda: shell_up(desktop), "GNOME Shell's extension calls", 20)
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
            before = kde.wakeups(proc.pid)
            start = time.monotonic()
            await asyncio.sleep(REST_SECONDS)
            rest = (kde.wakeups(proc.pid) - before) / (time.monotonic() - start)
            await ws.close()
            return latencies, rest
        finally:
            stop(proc)


def report(name, result):
    latencies, rest = result
    latencies.sort()
    p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))]
    print(f"{name}: virtual-pointer move to page, {len(latencies)} moves: "
          f"p50 {statistics.median(latencies):.1f} ms, p99 {p99:.1f} ms; "
          f"wake-ups at rest {rest:.1f}/s")


def main():
    bench.HELPER = os.path.abspath(sys.argv[1])
    moves = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    report("GNOME Shell extension", asyncio.run(run("gnome", moves)))
    report("screen cast", asyncio.run(run("screencast", moves)))


if __name__ == "__main__":
    main()
