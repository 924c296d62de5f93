"""What the tray application's integration tests share: a private desktop
(Xvfb, optionally an XEmbed tray host: trayer or stalonetray), the helper started on free
ports, the X windows it shows, and scripted WebSocket pages.

Every test script takes the same arguments:

    SCRIPT --helper PATH [--build-dir DIR] [--artifacts DIR] [unittest args]
"""

import argparse
import asyncio
import functools
import json
import os
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from local import TrayHost, free_ports, stop, wait_for  # noqa: E402,F401
from processes import as_user, descriptors  # noqa: E402
from screencast import run_tests  # noqa: E402
from xserver import Xvfb  # noqa: E402

HELPER = None
BUILD_DIR = None
INSTALL_PREFIX = None
ARTIFACTS = None

VORN_URL = "https://vorn.example/app"


def main(part=None, unavailable=None):
    """Parses the harness's own arguments and runs the script's tests: all
    of them, or one part (see screencast.py) given with what says why the
    desktop cannot cast its screen."""
    global HELPER, BUILD_DIR, INSTALL_PREFIX, ARTIFACTS
    parser = argparse.ArgumentParser()
    parser.add_argument("--helper", required=True)
    parser.add_argument("--build-dir")
    parser.add_argument("--install-prefix")
    parser.add_argument("--artifacts", default=tempfile.gettempdir())
    args, rest = parser.parse_known_args()
    HELPER = os.path.abspath(args.helper)
    BUILD_DIR = args.build_dir and os.path.abspath(args.build_dir)
    INSTALL_PREFIX = args.install_prefix and os.path.abspath(args.install_prefix)
    ARTIFACTS = os.path.abspath(args.artifacts)
    os.makedirs(ARTIFACTS, exist_ok=True)
    run_tests([sys.argv[0], *rest], part, unavailable)




def async_test(method):
    """Runs an async test method in a fresh event loop; unlike
    IsolatedAsyncioTestCase, without asyncio's debug mode, which would
    complain of every blocking X client the test runs."""
    @functools.wraps(method)
    def run(self):
        return asyncio.run(method(self))
    return run




def accepts(port):
    """Whether something listens on 127.0.0.1:port."""
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) == 0


def listening_ports(pid):
    """The TCP ports that process `pid` listens on, from /proc."""
    inodes = {target[8:-1] for target in descriptors(pid).values()
              if target.startswith("socket:[")}
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)
            for line in f:
                fields = line.split()
                if fields[3] == "0A" and fields[9] in inodes:  # 0A: LISTEN
                    ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


class Desktop:
    """A private Xvfb (3840x1080, no window manager), with an XEmbed tray
    host docked at the top right when `tray` is true. Temporary files go under `root`.
    Unless `first_launch`, the account has launched the helper before, so
    no menu opens by itself. `clock_offset`: see Xvfb."""

    def __init__(self, tray=True, two_monitors=False, first_launch=False, clock_offset=0):
        self.tray = tray
        self.two_monitors = two_monitors
        self.first_launch = first_launch
        self.clock_offset = clock_offset
        self.tray_host = TrayHost() if tray else None
        self.tray_process = None

    def __enter__(self):
        self.xvfb = Xvfb(clock_offset=self.clock_offset).__enter__()
        self.env = self.xvfb.env
        self.root = self.xvfb.root
        if not self.first_launch:
            path = settings_path(self.env)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write("[General]\nlaunchedBefore=true\n")
        try:
            if self.two_monitors:
                self.xvfb.two_monitors()
            if self.tray:
                self.start_tray()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        if self.tray_process:
            self.tray_process.terminate()
            self.tray_process.wait(10)
        self.xvfb.__exit__(*exc)
        return False

    def x(self, *args, check=True):
        """Runs an X client against this display and returns its output."""
        done = subprocess.run(args, env=self.env, capture_output=True, text=True, timeout=30)
        if check and done.returncode != 0:
            raise RuntimeError(f"{' '.join(args)}: {done.stderr.strip()}")
        return done.stdout

    def start_tray(self):
        """Starts the tray host and waits for its panel."""
        self.tray_host = self.tray_host or TrayHost()
        self.tray_process = subprocess.Popen(self.tray_host.command, env=self.env,
                                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.panel = wait_for(self._find_panel, f"{self.tray_host.name}'s panel")

    def _find_panel(self):
        found = self.x("xdotool", "search", "--classname", f"^{self.tray_host.window_class}$",
                       check=False)
        return found.split()[0] if found.split() else None

    def windows_of(self, pid, visible=False):
        """Ids of the windows that carry `pid` as _NET_WM_PID."""
        args = ["xdotool", "search", *(["--onlyvisible"] if visible else []), "--pid", str(pid)]
        return {int(w) for w in self.x(*args, check=False).split()}

    def docked_icons(self, pid):
        """The windows of `pid` that sit inside the tray host's panel, each with its
        root geometry (x, y, width, height)."""
        tree = self.x("xwininfo", "-tree", "-id", self.panel, check=False)
        own = self.windows_of(pid)
        icons = {}
        for line in tree.splitlines():
            fields = line.split()
            if fields and fields[0].startswith("0x") and int(fields[0], 16) in own:
                icons[int(fields[0], 16)] = self.geometry(int(fields[0], 16))
        return icons

    def _info(self, window):
        info = self.x("xwininfo", "-children", "-stats", "-id", str(window))
        values = {}
        for line in info.splitlines():
            key, _, value = line.strip().partition(":")
            values[key] = value.strip()
        return values

    def geometry(self, window):
        values = self._info(window)
        return (int(values["Absolute upper-left X"]), int(values["Absolute upper-left Y"]),
                int(values["Width"]), int(values["Height"]))

    def open_menus(self, pid):
        """Mapped popup menus of `pid`, each with its root geometry: its
        top-level override-redirect windows that are not tooltips."""
        menus = {}
        for window in self.windows_of(pid, visible=True):
            try:
                values = self._info(window)
            except RuntimeError:
                continue  # closed meanwhile
            if (values.get("Override Redirect State") == "yes"
                    and "(the root window)" in values.get("Parent window id", "")
                    and "TOOLTIP" not in self.x("xprop", "-id", str(window),
                                                "_NET_WM_WINDOW_TYPE", check=False)):
                menus[window] = (int(values["Absolute upper-left X"]),
                                 int(values["Absolute upper-left Y"]),
                                 int(values["Width"]), int(values["Height"]))
        return menus

    def screenshot(self, name, window="root", crop=None):
        """Saves a PNG of the root window (or one window) as a test artifact
        and prints where it went."""
        path = os.path.join(ARTIFACTS, name)
        args = ["import", "-window", str(window)]
        if crop:
            args += ["-crop", "%dx%d+%d+%d" % crop, "+repage"]
        self.x(*args, path)
        print(f"screenshot: {path}", file=sys.stderr)
        return path

    def pixels(self, window, inset=0):
        """The raw RGB bytes of one window as it is drawn now, without a
        margin of `inset` pixels (where a tray host may paint its own)."""
        crop = []
        if inset:
            _, _, w, h = self.geometry(window)
            crop = ["-crop", "%dx%d+%d+%d" % (w - 2 * inset, h - 2 * inset, inset, inset)]
        return subprocess.run(["import", "-window", str(window), *crop, "rgb:-"], env=self.env,
                              capture_output=True, check=True, timeout=30).stdout

    def icon_pixels(self, window):
        return self.pixels(window, inset=2)

    def settled_icon(self, window, unlike=None, what="the icon to be redrawn"):
        """The tray icon's pixels once they differ from `unlike` and two
        captures in a row agree, so a half-finished repaint is not taken."""
        last = [None]

        def probe():
            now, before = self.icon_pixels(window), last[0]
            last[0] = now
            return now if now != unlike and now == before else None
        return wait_for(probe, what, interval=0.1)


class Helper:
    """One helper process on this desktop; `config` and `runtime` may be
    shared with other copies to make them one user's. With `uid` (root only)
    it runs as that user, with that user's own group and no other."""

    def __init__(self, desktop, *args, ports=None, executable=None, env=None, uid=None):
        self.desktop = desktop
        self.ports = ports or free_ports()
        self.args = [executable or HELPER, *args]
        self.env = dict(desktop.env, VORN_HELPER_PORTS=",".join(map(str, self.ports)))
        self.env.update(env or {})
        self.user = as_user(uid)
        self.proc = None
        self.last_right_click = float("-inf")

    def __enter__(self):
        self.started = time.monotonic()
        self.proc = subprocess.Popen(self.args, env=self.env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, **self.user)
        return self

    def __exit__(self, *exc):
        stop(self.proc)
        self.proc.communicate()
        return False

    @property
    def pid(self):
        return self.proc.pid

    @property
    def port(self):
        return self.ports[0]

    def wait_listening(self, timeout=10):
        wait_for(lambda: self.proc.poll() is not None or accepts(self.port),
                 f"port {self.port}", timeout)
        assert self.proc.poll() is None, f"the helper ended: {self.proc.communicate()}"

    def wait_docked(self, timeout=10):
        """Waits for the tray icon and returns its root geometry."""
        icons = wait_for(lambda: self.desktop.docked_icons(self.pid), "the icon to dock", timeout)
        assert len(icons) == 1, icons
        return next(iter(icons.items()))

    def wait_exit(self, timeout=10):
        """Waits for the process to end; returns (status, stdout, stderr)."""
        out, err = self.proc.communicate(timeout=timeout)
        return self.proc.returncode, out, err

    def wait_menu(self, timeout=10):
        menus = wait_for(lambda: self.desktop.open_menus(self.pid), "the menu to open", timeout)
        assert len(menus) == 1, menus
        return next(iter(menus.items()))

    def open_menu(self, icon):
        """Right-clicks the tray icon and returns the menu's window and geometry.
        A click that opened nothing in 5 s is made again, once, as a person
        would, and said on standard error: on a loaded machine Qt 6.11 once
        let a right click just after a menu closed go by (forky, stalonetray)."""
        x, y, w, h = icon[1]
        for attempt in range(2):
            # Two presses at one spot within Qt's double-click interval (400 ms)
            # make a double click, which opens no menu.
            time.sleep(max(0.0, self.last_right_click + 0.6 - time.monotonic()))
            self.desktop.x("xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", "3")
            self.last_right_click = time.monotonic()
            try:
                return self.wait_menu(5 if attempt == 0 else 10)
            except AssertionError:
                if attempt:
                    raise
                print("no menu 5 s after a right click on the tray icon: clicking again", file=sys.stderr)

    def choose(self, row):
        """Picks the `row`-th enabled row of the open menu with the keyboard:
        disabled rows are skipped by the arrow keys."""
        self.desktop.x("xdotool", "key", *["Down"] * row, "Return")
        wait_for(lambda: not self.desktop.open_menus(self.pid), "the menu to close")


# Rows of the menu as the arrow keys reach them.
OPEN_VORN, OPEN_AT_LOGIN, QUIT = 1, 2, 3


def url_opener_stub(root):
    """A directory with an `xdg-open` that records its arguments, one call
    per line, in root/xdg-open.log; returns (PATH, log path)."""
    bin_dir = os.path.join(root, "stub-bin")
    os.makedirs(bin_dir, exist_ok=True)
    log = os.path.join(root, "xdg-open.log")
    script = os.path.join(bin_dir, "xdg-open")
    with open(script, "w") as f:
        f.write(f'#!/bin/sh\nprintf "%s\\n" "$*" >> "{log}"\n')
    os.chmod(script, stat.S_IRWXU)
    return bin_dir + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"), log


def read_lines(path):
    try:
        with open(path) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def settings_path(env):
    return os.path.join(env["XDG_CONFIG_HOME"], "vorn-helper", "vorn-helper.conf")


def autostart_path(env):
    return os.path.join(env["XDG_CONFIG_HOME"], "autostart", "vorn-helper.desktop")


def install_stage():
    """Installs the build into its prefix and returns the installed
    executable. Only a prefix inside the build tree is used, so a test never
    installs onto the machine itself."""
    assert BUILD_DIR and INSTALL_PREFIX, "--build-dir and --install-prefix are needed to install"
    if not INSTALL_PREFIX.startswith(BUILD_DIR + os.sep):
        raise unittest.SkipTest(f"the install prefix {INSTALL_PREFIX} is outside the build tree; "
                                "configure with -DCMAKE_INSTALL_PREFIX=<build>/stage as tools/test.sh does")
    subprocess.run(["cmake", "--install", BUILD_DIR], check=True, timeout=120,
                   stdout=subprocess.DEVNULL)
    return os.path.join(INSTALL_PREFIX, "bin", "vorn-helper")


class Page:
    """A scripted web app page: one WebSocket connection to the helper."""

    def __init__(self, port, origin=None):
        self.port = port
        self.origin = origin or f"http://localhost:{port}"

    async def __aenter__(self):
        self.ws = await websockets.connect(f"ws://127.0.0.1:{self.port}/", origin=self.origin,
                                           ping_interval=None)
        return self

    async def __aexit__(self, *exc):
        await self.ws.close()

    async def recv(self, timeout=5.0):
        return json.loads(await asyncio.wait_for(self.ws.recv(), timeout))

    async def recv_type(self, kind, timeout=5.0):
        """The next message of one type; others (pointer moves) are skipped."""
        deadline = time.monotonic() + timeout
        while True:
            message = await self.recv(max(0.01, deadline - time.monotonic()))
            if message["type"] == kind:
                return message

    async def drain(self, quiet=0.5):
        """Every message that arrives until none has come for `quiet` seconds."""
        messages = []
        while True:
            try:
                messages.append(await self.recv(quiet))
            except asyncio.TimeoutError:
                return messages

    async def track(self, on):
        await self.ws.send(json.dumps({"type": "track", "on": on}))
