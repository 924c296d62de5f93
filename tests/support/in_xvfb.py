"""Runs a command inside a private Xvfb with two monitors (the primary on the
right) and a private environment; exits with the command's status."""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xserver import Xvfb  # noqa: E402

with Xvfb() as x:
    x.two_monitors()
    sys.exit(subprocess.run(sys.argv[1:], env=x.env).returncode)
