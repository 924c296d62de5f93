#!/usr/bin/python3
"""The helper in a headless KDE Plasma desktop (KWin's virtual backend):
the delay from a move sent through KWin's fake input to the move message at
the page, with positions from the helper's KWin script beside the same
through the screen cast, and the helper's wake-ups (context switches of
all its threads) while a page tracks a pointer at rest.

usage: kde.py path/to/vorn-helper path/to/kwin_client [moves]"""

import asyncio
import importlib.util
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../../tests/support"))
sys.path.insert(0, os.path.join(HERE, "../../tests/platform"))
from kde import KdeDesktop  # noqa: E402
import wayland_session_test as session  # noqa: E402

# This folder's GNOME bench, for its helpers: by path, as tests/support has
# a module of the same name.
_spec = importlib.util.spec_from_file_location("gnome_bench", os.path.join(HERE, "gnome.py"))
bench = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(bench)


async def run(source, moves):
    with KdeDesktop(KWIN_CLIENT) as desktop:
        env = dict(desktop.env, VORN_WAYLAND_POSITIONS=source)
        if source == "screencast":
            if desktop.screencast_unavailable():
                return None
            session.grant(desktop, env)
        return await bench.moves_and_rest(desktop, env, source, moves)


def report(name, result):
    if result is None:
        print(f"{name}: KWin cannot cast here")
        return
    bench.report_moves(name, "fake-input", result)


def main():
    global KWIN_CLIENT
    bench.HELPER = os.path.abspath(sys.argv[1])
    KWIN_CLIENT = os.path.abspath(sys.argv[2])
    moves = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    report("KWin script", asyncio.run(run("kwin", moves)))
    report("screen cast", asyncio.run(run("screencast", moves)))


if __name__ == "__main__":
    main()
