"""Runs a command inside a private Xvfb with two monitors (the primary on the
right) and a private environment; exits with the command's status. With
--tray first, trayer runs as the XEmbed tray host."""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from local import TRAYER, stop  # noqa: E402
from xserver import Xvfb  # noqa: E402

args = sys.argv[1:]
tray = args[:1] == ["--tray"]
if tray:
    args = args[1:]
with Xvfb() as x:
    x.two_monitors()
    trayer = subprocess.Popen(TRAYER, env=x.env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL) if tray else None
    try:
        status = subprocess.run(args, env=x.env).returncode
    finally:
        if trayer:
            stop(trayer)
    sys.exit(status)
