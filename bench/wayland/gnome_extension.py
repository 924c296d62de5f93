#!/usr/bin/python3
"""The helper's GNOME Shell extension (data/gnome-shell) in a headless GNOME
Shell, with the real helper and a tracking page:

- GNOME Shell's processor time while the pointer moves at 125 Hz through
  mutter's virtual pointer (RemoteDesktop) with a page tracking, with the
  extension's click watch and with a copy of the extension that adds none;
- a press's delay from mutter's virtual pointer to the page's down or up,
  through the extension (p50, p99);
- GNOME Shell's wake-ups at rest (context switches of each of its threads)
  with a page tracking and with a page connected that does not track, in
  windows that take turns, each after the last change has settled.

Shells differ from one start to the next by more than the cases differ, so
each figure comes from several shells, the two extensions taking turns, and
is given as the median with the range (min–max) over the runs; the wake-ups
also by thread, which says where any difference lives.

At rest GNOME Shell's main thread, where the extension runs, wakes for the
shell's own reasons alone: SpiderMonkey's garbage collections after input
(with its "JS Helper" threads), the top bar's clock each minute (a redraw:
llvmpipe's threads), GLib's gmain thread; from GNOME 49 also three
"blocking" threads of the image loader at 2 a second each. A strace of the
shell over a minute each way showed no D-Bus message between the helper and
the shell at rest, and the same main-loop wake-ups tracking or not.

usage: gnome_extension.py path/to/vorn-helper [runs [presses]]

5 shells each way, 200 presses a run, 20 windows of 5 s at rest each way
(a loaded 15-core machine; median (range)):
  GNOME Shell 48.7 (Debian 13 root):
    CPU at 125 Hz: 22.0 % (20.2–29.0) with the click watch, 22.2 % (19.2–27.6)
      without; each pair's difference 2.8 points (-6.6–5.0)
    press to page: p50 1.50 ms (1.46–1.67), p99 2.56 ms (2.23–6.41)
    at rest: 0.2 (0.2–51.0) tracking, 0.2 (0.2–53.0) nobody tracking; main
      thread 0.0 both; the helper 0.0; collections in 4 and 3 windows,
      redraws in 2 and 3
  GNOME Shell 50.5 (forky root):
    CPU at 125 Hz: 20.0 % (19.2–22.0) with the click watch, 18.4 % (16.6–21.2)
      without; each pair's difference 1.2 points (0.8–2.8)
    press to page: p50 1.55 ms (1.44–1.85), p99 2.46 ms (2.08–7.25)
    at rest: 6.4 (6.2–13.8) tracking, 6.4 (6.2–57.2) nobody tracking (6.0 of
      them the image loader's); main thread 0.0 both; the helper 0.0"""

import asyncio
import collections
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../../tests/support"))
sys.path.insert(0, os.path.join(HERE, "../../tests/platform"))
sys.path.append(HERE)  # after tests/support, whose gnome module is the desktop
from gnome import GnomeDesktop  # noqa: E402
from local import stop, wait_for  # noqa: E402
import gnome_shell  # noqa: E402

BTN_LEFT = 0x110
MOVE_HZ, MOVE_SECONDS = 125, 5
REST_WINDOWS, REST_SECONDS, SETTLE_SECONDS = 4, 5, 3
# The shell's garbage collection and redraws after the moves and presses
# come at a steady time after them: the windows at rest begin once they
# are over.
QUIET_SECONDS = 30


def without_click_watch(folder):
    """A copy of the extension that adds no user-active watch: positions
    only, as before it gave clicks."""
    copy = os.path.join(folder, "no-click-watch")
    shutil.copytree(gnome_shell.EXTENSION, copy)
    path = os.path.join(copy, "extension.js")
    with open(path) as f:
        code = f.read()
    changes = [("        this._watchInput();\n        // Where the pointer is now",
                "        // Where the pointer is now"),
               ("        this._monitor.remove_watch(this._inputWatch);\n", "")]
    for old, new in changes:
        if old not in code:
            raise SystemExit(f"the extension changed: {old.strip()!r} is not in it")
        code = code.replace(old, new)
    with open(path, "w") as f:
        f.write(code)
    return copy


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def switches(pid):
    """Context switches so far of each thread of pid, by thread id, with the
    thread's name ("main thread" for pid's first, where the shell runs its
    JavaScript: many of its workers have its name)."""
    counts = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
        except FileNotFoundError:
            continue  # ended meanwhile
        name = "main thread" if tid == str(pid) else fields["Name"].strip()
        counts[tid] = (name, int(fields["voluntary_ctxt_switches"])
                       + int(fields["nonvoluntary_ctxt_switches"]))
    return counts


def wakeups(before, after, seconds):
    """Wake-ups a second over a window, by thread name (threads that came
    and went in it count from zero)."""
    rates = collections.Counter()
    for tid, (name, count) in after.items():
        rates[name] += (count - before.get(tid, (name, 0))[1]) / seconds
    return rates


class Page:
    """A page's connection, read all along as a page does."""

    def __init__(self, ws):
        self.ws = ws
        self.messages = asyncio.Queue()
        self.reader = asyncio.create_task(self._read())

    async def _read(self):
        async for text in self.ws:
            await self.messages.put(json.loads(text))

    async def next(self, *types, timeout=10):
        while True:
            message = await asyncio.wait_for(self.messages.get(), timeout)
            if message["type"] in types:
                return message

    def drain(self):
        while not self.messages.empty():
            self.messages.get_nowait()

    async def track(self, on):
        await self.ws.send(json.dumps({"type": "track", "on": on}))

    async def close(self):
        self.reader.cancel()
        await self.ws.close()


def motion(pointer):
    """Absolute motion through mutter's virtual pointer without a look at
    the display state each time (it would cost the shell more than the
    motion): points on the first monitor, from its stream's corner."""
    stream, sx, sy = pointer._on_monitor(100, 200)
    if pointer._on_monitor(101, 201) != (stream, sx + 1, sy + 1):
        raise SystemExit("the first monitor is scaled: points on it are not pixels")

    def move(dx, dy):
        pointer._call("NotifyPointerMotionAbsolute", "sdd", stream, sx + dx, sy + dy)
    return move


async def moving(move, shell):
    """GNOME Shell's processor share while the pointer moves at 125 Hz."""
    before, start = cpu_seconds(shell), time.monotonic()
    i = 0
    while time.monotonic() - start < MOVE_SECONDS:
        move(i % 400, i % 2)
        i += 1
        await asyncio.sleep(max(0, start + i / MOVE_HZ - time.monotonic()))
    return (cpu_seconds(shell) - before) / (time.monotonic() - start) * 100


async def press_delays(pointer, page, presses):
    delays = []
    for i in range(presses):
        pressed = i % 2 == 0
        sent = time.monotonic()
        pointer.button(BTN_LEFT, pressed)
        await page.next("down" if pressed else "up")
        delays.append((time.monotonic() - sent) * 1000)
        await asyncio.sleep(0.01)
    return sorted(delays)


async def at_rest(page, shell, helper, first):
    """Wake-ups a second of the shell's threads and of the helper, with the
    page tracking and not, the two taking turns and each first in turn
    (`first`: the case that starts)."""
    rates = {True: [], False: []}
    was = True
    for window in range(REST_WINDOWS):
        for tracking in ((first, not first) if window % 2 == 0 else (not first, first)):
            await page.track(tracking)
            if tracking and not was:
                await page.next("move")  # the position at rest, once asked
            was = tracking
            await asyncio.sleep(SETTLE_SECONDS)
            page.drain()
            before, helper_before, start = switches(shell), switches(helper), time.monotonic()
            await asyncio.sleep(REST_SECONDS)
            seconds = time.monotonic() - start
            rates[tracking].append((wakeups(before, switches(shell), seconds),
                                    sum(wakeups(helper_before, switches(helper), seconds).values()),
                                    page.messages.qsize()))
    return rates


async def run(extension, watch, presses, first=True):
    with GnomeDesktop(shell=True, extensions=[extension], portal=False) as desktop:
        shell = next(p.pid for name, p in desktop.procs if name == "gnome-shell")
        wait_for(lambda: gnome_shell.shell_up(desktop), "GNOME Shell's extension calls", 20)
        pointer = desktop.pointer()
        move = motion(pointer)
        proc, port = gnome_shell.bench.start_helper(desktop.env)
        try:
            page = Page(await gnome_shell.bench.track(port))
            await page.next("move", timeout=20)  # the helper turned its extension on
            move(0, 0)  # mutter 50 lands a virtual pointer's first motion on one axis only
            await asyncio.sleep(0.5)
            result = {"cpu": await moving(move, shell)}
            if watch:
                await asyncio.sleep(0.5)
                page.drain()
                result["presses"] = await press_delays(pointer, page, presses)
                await asyncio.sleep(QUIET_SECONDS)
                result["rest"] = await at_rest(page, shell, proc.pid, first)
            await page.close()
            return result
        finally:
            stop(proc)


def spread(values, unit="", digits=1):
    return (f"{statistics.median(values):.{digits}f}{unit} "
            f"({min(values):.{digits}f}–{max(values):.{digits}f})")


def main():
    gnome_shell.bench.HELPER = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    presses = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    with tempfile.TemporaryDirectory() as folder:
        plain = without_click_watch(folder)
        watched, unwatched = [], []
        for i in range(runs):
            watched.append(asyncio.run(run(gnome_shell.EXTENSION, True, presses, i % 2 == 0)))
            unwatched.append(asyncio.run(run(plain, False, presses)))
            rest = watched[-1]["rest"]
            print(f"run {i + 1}: GNOME Shell CPU at 125 Hz {watched[-1]['cpu']:.1f} % with the "
                  f"click watch, {unwatched[-1]['cpu']:.1f} % without; wake-ups a second at rest "
                  "tracking " + ", ".join(f"{sum(r.values()):.1f}" for r, _, _ in rest[True])
                  + "; nobody tracking " + ", ".join(f"{sum(r.values()):.1f}"
                                                     for r, _, _ in rest[False]), flush=True)

    print(f"GNOME Shell {shell_version()}, {runs} shells each way, median (range) over runs:")
    print("  CPU, pointer moving at 125 Hz, a page tracking: with the click watch "
          + spread([r["cpu"] for r in watched], " %") + ", without "
          + spread([r["cpu"] for r in unwatched], " %") + "; the difference of each pair of "
          "shells started in turn " + spread([w["cpu"] - u["cpu"] for w, u in zip(watched, unwatched)],
                                             " points"))
    p50 = [statistics.median(r["presses"]) for r in watched]
    p99 = [r["presses"][min(len(r["presses"]) - 1, int(len(r["presses"]) * 0.99))] for r in watched]
    print(f"  press or release from mutter's virtual pointer to the page ({presses} a run): "
          f"p50 {spread(p50, ' ms', 2)}, p99 {spread(p99, ' ms', 2)}")
    cases = {}
    for tracking in (True, False):
        windows = [w for r in watched for w in r["rest"][tracking]]
        cases[tracking] = {
            "GNOME Shell": [sum(rates.values()) for rates, _, _ in windows],
            "the helper": [h for _, h, _ in windows],
            "messages": sum(m for _, _, m in windows),
            "groups": [group(rates) for rates, _, _ in windows]}
    count = len(cases[True]["GNOME Shell"])
    print(f"  wake-ups a second at rest ({count} windows of {REST_SECONDS} s each way), a page "
          f"tracking against nobody tracking: GNOME Shell {spread(cases[True]['GNOME Shell'])} "
          f"against {spread(cases[False]['GNOME Shell'])}; the helper "
          f"{spread(cases[True]['the helper'])} against {spread(cases[False]['the helper'])}; "
          f"messages to the page at rest {cases[True]['messages']}")
    # What the windows that stand out hold: SpiderMonkey's collections (its
    # helper threads, with the main thread) and redraws (llvmpipe's), which
    # come at their own times, tracking or not: the minute's clock in the
    # top bar, and collections some 10 to 40 s apart after input.
    for label, thread in (("a garbage collection", "JS Helper"), ("a redraw", "llvmpipe")):
        held = {t: sum(1 for g in cases[t]["groups"] if g.get(thread, 0) > 0) for t in cases}
        print(f"    windows with {label}: {held[True]} of {count} tracking, {held[False]} of "
              f"{count} with nobody tracking")
    names = set().union(*cases[True]["groups"], *cases[False]["groups"])
    for name in sorted(names, key=lambda n: n != "main thread"):
        values = {t: [g.get(name, 0) for g in cases[t]["groups"]] for t in cases}
        if max(values[True] + values[False]) > 0:
            print(f"    {name}: {spread(values[True])} against {spread(values[False])}")


def group(rates):
    """Wake-ups by kind of thread: a pool's threads ("blocking-3") together."""
    groups = collections.Counter()
    for name, rate in rates.items():
        groups[name.rstrip("0123456789").rstrip("-:# ") or name] += rate
    return groups


def shell_version():
    out = subprocess.run(["gnome-shell", "--version"], capture_output=True, text=True).stdout
    return out.split()[-1] if out else "?"


if __name__ == "__main__":
    main()
