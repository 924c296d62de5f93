"""X servers for integration tests: a private Xvfb, and a scripted fake
server that answers only the handshake and the version queries, for servers
that lack an extension Xvfb cannot switch off."""

import ctypes
import os
import random
import select
import shutil
import socket
import struct
import subprocess
import tempfile
import threading

from local import stop


def private_env(root, display):
    """An environment that shares nothing with the user's session."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "DBUS_", "WAYLAND"))}
    runtime = os.path.join(root, "runtime")
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    os.chmod(runtime, 0o700)
    for name in ("home", "config"):
        os.makedirs(os.path.join(root, name), exist_ok=True)
    env.update(
        DISPLAY=display,
        HOME=os.path.join(root, "home"),
        XDG_RUNTIME_DIR=runtime,
        XDG_CONFIG_HOME=os.path.join(root, "config"),
        DBUS_SESSION_BUS_ADDRESS="disabled:",
    )
    return env


class Xvfb:
    """A fresh Xvfb on a free display number (chosen by the server itself
    through -displayfd), torn down on exit. With `clock_offset` (seconds) the
    server runs in a time namespace whose monotonic clock is that far ahead
    of ours, as a server on another machine would be."""

    def __init__(self, screen="3840x1080x24", extra_args=(), clock_offset=0):
        self.screen = screen
        self.extra_args = list(extra_args)
        self.clock_offset = clock_offset
        self.proc = None

    def __enter__(self):
        self.root = tempfile.mkdtemp(prefix="vorn-xvfb-")
        read_end, write_end = os.pipe()
        prefix = []
        if self.clock_offset:
            # A time namespace needs CAP_SYS_ADMIN, which a user namespace gives.
            prefix = ["unshare", *([] if os.geteuid() == 0 else ["--map-root-user"]),
                      "--time", "--monotonic", str(self.clock_offset)]
        self.proc = subprocess.Popen(
            [*prefix, "Xvfb", "-displayfd", str(write_end), "-screen", "0", self.screen,
             "-nolisten", "tcp", "-noreset", *self.extra_args],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        while not number.endswith(b"\n"):
            ready, _, _ = select.select([read_end], [], [], 20)
            chunk = os.read(read_end, 16) if ready else b""
            if not chunk:
                os.close(read_end)
                self.__exit__(None, None, None)
                raise RuntimeError("Xvfb did not start")
            number += chunk
        os.close(read_end)
        self.display = ":" + number.decode().strip()
        self.env = private_env(self.root, self.display)
        return self

    def __exit__(self, *exc):
        if self.proc:
            stop(self.proc)
        shutil.rmtree(self.root, ignore_errors=True)
        return False

    def run(self, *args):
        """Runs an X client (xdotool, xrandr, xmodmap) against this server."""
        subprocess.run(args, env=self.env, check=True, timeout=30,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def two_monitors(self):
        """Two 1920x1080 monitors side by side, the primary on the right."""
        self.run("xrandr", "--setmonitor", "LEFT", "1920/508x1080/286+0+0", "screen")
        self.run("xrandr", "--setmonitor", "*RIGHT", "1920/508x1080/286+1920+0", "none")


class XTest:
    """Presses and releases mouse buttons and moves the pointer through XTEST
    from this process,
    each request flushed and answered before the call returns: exact to the
    millisecond, where starting an xdotool process takes tens of them."""

    def __init__(self, display):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                                   ctypes.c_ulong]
        self.xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                                   ctypes.c_int, ctypes.c_ulong]
        self.display = self.x11.XOpenDisplay(display.encode())
        if not self.display:
            raise RuntimeError("cannot open X display %s" % display)

    def button(self, number, press):
        self.xtst.XTestFakeButtonEvent(self.display, number, 1 if press else 0, 0)
        self.x11.XSync(self.display, 0)

    def move(self, x, y):
        """Moves as a mouse does, with raw motion events (a warp, as
        `xdotool mousemove` makes, has none)."""
        self.xtst.XTestFakeMotionEvent(self.display, -1, x, y, 0)
        self.x11.XSync(self.display, 0)

    def close(self):
        if self.display:
            self.x11.XCloseDisplay(self.display)
            self.display = None


class FakeXServer:
    """Accepts X11 clients on a private unix socket and answers the setup,
    QueryExtension and the version queries of XInput and RandR with the
    versions given (None: the extension is absent). Any other request with a
    reply is answered as GetInputFocus would be, so a client never waits."""

    XI_OPCODE = 131
    RANDR_OPCODE = 140

    def __init__(self, xinput=(2, 2), randr=(1, 5)):
        self.xinput = xinput
        self.randr = randr

    def __enter__(self):
        self.root = tempfile.mkdtemp(prefix="vorn-fakex-")
        # Listens on Linux's abstract socket for a high display number, which
        # clients try first: binding it reserves the number atomically and
        # leaves nothing in /tmp/.X11-unix.
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        for number in random.sample(range(600, 1000), 400):
            try:
                self.listener.bind(b"\0/tmp/.X11-unix/X%d" % number)
                break
            except OSError:
                continue
        else:
            raise RuntimeError("no free display number for the fake X server")
        self.listener.listen(4)
        self.stopping = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()
        self.display = ":%d" % number
        self.env = private_env(self.root, self.display)
        return self

    def __exit__(self, *exc):
        self.stopping = True
        self.listener.shutdown(socket.SHUT_RDWR)
        self.listener.close()
        self.thread.join(5)
        shutil.rmtree(self.root, ignore_errors=True)
        return False

    def _serve(self):
        while not self.stopping:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._client, args=(conn,), daemon=True).start()

    @staticmethod
    def _read(conn, n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    @staticmethod
    def _pad(n):
        return (4 - n % 4) % 4

    def _setup_reply(self):
        vendor = b"fake"
        visual = struct.pack("<IBBHIIII", 0x21, 4, 8, 256, 0xFF0000, 0xFF00, 0xFF, 0)
        depth = struct.pack("<BBHI", 24, 0, 1, 0) + visual
        screen = struct.pack("<IIIIIHHHHHHIBBBB", 0x100, 0x20, 0xFFFFFF, 0, 0,
                             800, 600, 200, 150, 1, 1, 0x21, 0, 0, 24, 1) + depth
        formats = struct.pack("<BBBxxxxx", 24, 32, 32)
        body = struct.pack("<IIIIHHBBBBBBBBxxxx", 1, 0x200000, 0x1FFFFF, 0, len(vendor),
                           65535, 1, 1, 0, 0, 32, 32, 8, 255)
        body += vendor + b"\0" * self._pad(len(vendor)) + formats + screen
        return struct.pack("<BxHHH", 1, 11, 0, len(body) // 4) + body

    def _reply(self, seq, data1=0, payload=b""):
        payload = payload.ljust(24, b"\0")
        return struct.pack("<BBHI", 1, data1, seq & 0xFFFF, (len(payload) - 24) // 4) + payload

    def _answer(self, seq, opcode, minor, body):
        if opcode == 98:  # QueryExtension
            length = struct.unpack_from("<H", body, 0)[0]
            name = body[4:4 + length].decode()
            ext = {"XInputExtension": (self.xinput, self.XI_OPCODE),
                   "RANDR": (self.randr, self.RANDR_OPCODE)}.get(name)
            if ext and ext[0] is not None:
                return self._reply(seq, 0, struct.pack("<BBBB", 1, ext[1], 64, 128))
            return self._reply(seq, 0, struct.pack("<BBBB", 0, 0, 0, 0))
        if opcode == self.XI_OPCODE and minor == 1:  # GetExtensionVersion
            major, minor_version = self.xinput
            return self._reply(seq, 1, struct.pack("<HHB", major, minor_version, 1))
        if opcode == self.XI_OPCODE and minor == 47:  # XIQueryVersion
            return self._reply(seq, 47, struct.pack("<HH", *self.xinput))
        if opcode == self.RANDR_OPCODE and minor == 0:  # RRQueryVersion
            return self._reply(seq, 0, struct.pack("<II", *self.randr))
        if opcode == 20:  # GetProperty: no such property
            return self._reply(seq, 0)
        # Requests that expect a reply and are not scripted get an empty one;
        # void requests (no reply) are indistinguishable here, so answer only
        # the ones a client waits on: GetInputFocus (XSync) and the above.
        if opcode == 43:
            return self._reply(seq, 0)
        return b""

    def _client(self, conn):
        try:
            head = self._read(conn, 12)
            name_len, data_len = struct.unpack_from("<HH", head, 6)
            self._read(conn, name_len + self._pad(name_len) + data_len + self._pad(data_len))
            conn.sendall(self._setup_reply())
            seq = 0
            while True:
                header = self._read(conn, 4)
                opcode, minor, length = struct.unpack("<BBH", header)
                body = self._read(conn, length * 4 - 4) if length else b""
                seq += 1
                answer = self._answer(seq, opcode, minor, body)
                if answer:
                    conn.sendall(answer)
        except (EOFError, OSError):
            pass
        finally:
            conn.close()
