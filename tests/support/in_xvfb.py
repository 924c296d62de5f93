"""Runs a command inside a private Xvfb with two monitors (the primary on the
right) and a private environment; exits with the command's status. With
--tray first, an XEmbed tray host runs too (trayer or stalonetray)."""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from local import TrayHost, stop  # noqa: E402
from xserver import Xvfb  # noqa: E402

args = sys.argv[1:]
tray = args[:1] == ["--tray"]
if tray:
    args = args[1:]
host = TrayHost() if tray else None
with Xvfb() as x:
    x.two_monitors()
    tray_process = subprocess.Popen(host.command, env=x.env, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL) if host else None
    try:
        status = subprocess.run(args, env=x.env).returncode
    finally:
        if tray_process:
            stop(tray_process)
    sys.exit(status)
