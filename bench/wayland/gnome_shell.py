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
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../../tests/support"))
sys.path.insert(0, os.path.join(HERE, "../../tests/platform"))
from gnome import GnomeDesktop  # noqa: E402
from local import wait_for  # noqa: E402
from session import GLib  # noqa: E402
import wayland_session_test as session  # noqa: E402


def sibling(name):
    """A bench of this folder, by path: tests/support has a gnome module too."""
    spec = importlib.util.spec_from_file_location(f"{name}_bench", os.path.join(HERE, f"{name}.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


bench = sibling("gnome")
EXTENSION = os.path.join(HERE, "..", "..", "data", "gnome-shell")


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
        return await bench.moves_and_rest(desktop, env, source, moves)


def report(name, result):
    bench.report_moves(name, "virtual-pointer", result)


def main():
    bench.HELPER = os.path.abspath(sys.argv[1])
    moves = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    report("GNOME Shell extension", asyncio.run(run("gnome", moves)))
    report("screen cast", asyncio.run(run("screencast", moves)))


if __name__ == "__main__":
    main()
