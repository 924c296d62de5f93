#!/usr/bin/python3
"""The helper in a headless GNOME desktop, beside the same helper on X11:
CPU while a page tracks and the pointer rests, and the latency from a
pointer motion sent to mutter to the move message at the page.

usage: gnome.py path/to/vorn-helper [moves]"""

import asyncio
import glob
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../../tests/support"))
sys.path.insert(0, os.path.join(HERE, "../../tests/platform"))
import websockets  # noqa: E402
from gnome import GnomeDesktop  # noqa: E402
from local import free_ports, stop, wait_for  # noqa: E402
from xserver import Xvfb, private_env  # noqa: E402
import wayland_session_test as session  # noqa: E402

REST_SECONDS = 10


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def now_ms():
    return time.clock_gettime(time.CLOCK_MONOTONIC) * 1000


async def track(port):
    ws = await websockets.connect(f"ws://127.0.0.1:{port}/", origin="http://localhost:8000",
                                  ping_interval=None)
    await ws.recv()  # hello
    await ws.send(json.dumps({"type": "track", "on": True}))
    return ws


async def rest_cpu(pid, ws):
    """CPU per second of the helper while the page tracks and nothing moves."""
    await asyncio.sleep(3)
    before = cpu_seconds(pid)
    start = time.monotonic()
    end = start + REST_SECONDS
    while time.monotonic() < end:  # keep reading, as a page does
        try:
            await asyncio.wait_for(ws.recv(), end - time.monotonic())
        except asyncio.TimeoutError:
            pass
    return (cpu_seconds(pid) - before) / (time.monotonic() - start) * 1000


def start_helper(env):
    ports = free_ports()
    env = dict(env, VORN_HELPER_PORTS=",".join(map(str, ports)))
    proc = subprocess.Popen([HELPER], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    wait_for(lambda: session.harness.accepts(ports[0]), "the helper's port", 20)
    return proc, ports[0]


def wakeups(pid):
    """Context switches of every thread of pid so far."""
    total = 0
    for status in glob.glob(f"/proc/{pid}/task/*/status"):
        with open(status) as f:
            for line in f:
                if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                    total += int(line.split()[1])
    return total


async def move_delays(pointer, ws, moves):
    """Each move's delay from the desktop's pointer to the page's move."""
    latencies = []
    for i in range(moves):
        x, y = 200 + (i % 2) * 400 + i % 7, 300
        sent = now_ms()
        pointer.move(x, y)
        while True:
            message = json.loads(await asyncio.wait_for(ws.recv(), 5))
            if message["type"] == "move" and message["x"] == x:
                latencies.append(now_ms() - sent)
                break
        await asyncio.sleep(0.06)  # past the 1/30 s spacing of moves
    return latencies


async def moves_and_rest(desktop, env, source, moves):
    """The helper on `desktop` with positions from `source`: each move's
    delay from the desktop's pointer to the page, then the helper's wake-ups
    a second while the page tracks a pointer at rest."""
    pointer = desktop.pointer()
    proc, port = start_helper(env)
    try:
        ws = await track(port)
        if source == "screencast":
            await asyncio.get_running_loop().run_in_executor(
                None, session.wait_streaming, desktop, proc.pid)
        pointer.move(100, 100)
        latencies = await move_delays(pointer, ws, moves)
        await asyncio.sleep(2)  # the last ticks settle
        before = wakeups(proc.pid)
        start = time.monotonic()
        await asyncio.sleep(REST_SECONDS)
        rest = (wakeups(proc.pid) - before) / (time.monotonic() - start)
        await ws.close()
        return latencies, rest
    finally:
        stop(proc)


def report_moves(name, sent_through, result):
    latencies, rest = result
    latencies.sort()
    p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))]
    print(f"{name}: {sent_through} move to page, {len(latencies)} moves: "
          f"p50 {statistics.median(latencies):.1f} ms, p99 {p99:.1f} ms; "
          f"wake-ups at rest {rest:.1f}/s")


async def gnome(moves):
    with GnomeDesktop(monitors=[(1280, 720), (1024, 768)]) as desktop:
        env = dict(desktop.env)
        session.grant(desktop, env)
        pointer = desktop.pointer()
        proc, port = start_helper(env)
        try:
            ws = await track(port)
            cpu = await rest_cpu(proc.pid, ws)
            latencies = await move_delays(pointer, ws, moves)
            await ws.close()
            return cpu, latencies
        finally:
            stop(proc)


async def x11():
    with Xvfb() as xvfb:
        root = os.path.join(xvfb.root, "helper")
        env = private_env(root, xvfb.display)
        proc, port = start_helper(env)
        try:
            ws = await track(port)
            cpu = await rest_cpu(proc.pid, ws)
            await ws.close()
            return cpu
        finally:
            stop(proc)


def main():
    global HELPER
    HELPER = os.path.abspath(sys.argv[1])
    moves = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    cpu, latencies = asyncio.run(gnome(moves))
    x11_cpu = asyncio.run(x11())
    latencies.sort()
    p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))]
    print(f"CPU tracking at rest, headless GNOME: {cpu:.1f} ms/s")
    print(f"CPU tracking at rest, Xvfb:           {x11_cpu:.1f} ms/s")
    print(f"motion to move at the page, {len(latencies)} moves: "
          f"p50 {statistics.median(latencies):.1f} ms, p99 {p99:.1f} ms")


if __name__ == "__main__":
    main()
