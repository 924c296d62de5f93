"""What the headless desktops (gnome.py, kde.py) share: a private root with
its own runtime folder, home and session bus, processes started in it with
their logs kept, D-Bus calls through Gio, and a look at PipeWire's graph."""

import collections
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import uuid

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

from local import how_it_ended, stop, wait_for  # noqa: E402
from session_bus import CONFIG as bus_config  # noqa: E402
from xserver import private_env  # noqa: E402

PERMISSION_STORE = "org.freedesktop.impl.portal.PermissionStore"
PORTAL = "org.freedesktop.portal.Desktop"
PORTAL_REQUESTS = "/org/freedesktop/portal/desktop/request"
PORTAL_SESSIONS = "/org/freedesktop/portal/desktop/session"
KEY_ESC = 1

# A monitor as a desktop reports it: position and scale in the logical
# layout, size of the current mode in pixels.
Monitor = collections.namedtuple(
    "Monitor", "connector vendor product serial x y scale primary width height")


def log_end(path, lines=12):
    """The last lines of a log file."""
    try:
        with open(path, errors="replace") as f:
            return "".join(collections.deque(f, lines))
    except OSError as e:
        return f"({e})\n"


class Bus:
    """A connection to a message bus with the few calls the fixtures make."""

    def __init__(self, address):
        # Signals are delivered on a context of this connection's own, which
        # wait() runs: connections in different threads do not contend.
        self.context = GLib.MainContext()
        self.conn = Gio.DBusConnection.new_for_address_sync(
            address,
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
            | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)

    @property
    def unique_name(self):
        return self.conn.get_unique_name()

    def call(self, name, path, interface, method, args=None, reply="", timeout=10.0):
        """Calls a method; args is a GLib.Variant tuple or None. Returns the
        reply unpacked to Python values, or (values, fds) when it carries
        file descriptors."""
        result, out_fds = self.conn.call_with_unix_fd_list_sync(
            name, path, interface, method, args,
            GLib.VariantType.new(f"({reply})") if reply else None,
            Gio.DBusCallFlags.NO_AUTO_START, int(timeout * 1000), None, None)
        values = result.unpack() if result is not None else ()
        if out_fds is not None and out_fds.get_length():
            return values, out_fds.steal_fds()
        return values

    def get_property(self, name, path, interface, prop):
        (value,) = self.call(name, path, "org.freedesktop.DBus.Properties", "Get",
                             GLib.Variant("(ss)", (interface, prop)), "v")
        return value

    def has_owner(self, name):
        (owned,) = self.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "NameHasOwner",
                             GLib.Variant("(s)", (name,)), "b")
        return owned

    def children(self, name, path):
        """The object paths directly below path on name (none if it is not there)."""
        try:
            (xml,) = self.call(name, path, "org.freedesktop.DBus.Introspectable",
                               "Introspect", None, "s")
        except GLib.Error:
            return []
        node = Gio.DBusNodeInfo.new_for_xml(xml)
        return [path.rstrip("/") + "/" + child.path for child in node.nodes]

    def subscribe(self, name, interface, member, path, callback):
        """Calls callback(path, values) for each matching signal; returns the id
        to give to unsubscribe()."""
        self.context.push_thread_default()
        try:
            return self.conn.signal_subscribe(
                name, interface, member, path, None, Gio.DBusSignalFlags.NONE,
                lambda _c, _s, obj, _i, _m, params: callback(obj, params.unpack()))
        finally:
            self.context.pop_thread_default()

    def unsubscribe(self, subscription):
        self.conn.signal_unsubscribe(subscription)

    def wait(self, condition, what, timeout=10.0):
        """Delivers signals until condition() is truthy, and returns its value."""
        def probe():
            while self.context.iteration(False):
                pass
            return condition()
        return wait_for(probe, what, timeout, interval=0.01)

    def close(self):
        self.conn.close_sync(None)


def pw_dump(env):
    """PipeWire's graph as pw-dump prints it: a list of objects. When the
    graph changes while it is read, pw-dump prints the changes as further
    lists; the first one is a whole snapshot."""
    out = subprocess.run(["pw-dump", "--no-colors"], env=env, check=True, timeout=20,
                         capture_output=True, text=True).stdout
    return json.JSONDecoder().raw_decode(out)[0] if out.strip() else []


def pipewire_streams(env, pid):
    """The PipeWire nodes owned by process pid (its streams), each as
    {"id", "name", "media.class", "state"}."""
    graph = pw_dump(env)
    clients = {o["id"] for o in graph
               if o.get("type") == "PipeWire:Interface:Client"
               and str(o["info"]["props"].get("application.process.id")) == str(pid)}
    streams = []
    for o in graph:
        if o.get("type") != "PipeWire:Interface:Node":
            continue
        props = o["info"]["props"]
        if props.get("client.id") in clients or \
                str(props.get("application.process.id")) == str(pid):
            streams.append({"id": o["id"], "name": props.get("node.name"),
                            "media.class": props.get("media.class"),
                            "state": o["info"].get("state")})
    return streams


class PrivateSession:
    """A private root (runtime folder mode 700, home, config) with a session
    bus, and the processes started in it. Subclasses start a desktop on top
    in start(), set `env` for clients and provide pointer() with key()."""

    NAME = "session"
    PORTAL_BACKEND = None  # the bus name of the desktop's portal backend

    def __init__(self, artifacts=None):
        self.artifacts = artifacts
        self.procs = []
        self.bus = None

    def __enter__(self):
        self.root = tempfile.mkdtemp(prefix=f"vorn-{self.NAME}-")
        self.logs = self.artifacts or os.path.join(self.root, "logs")
        os.makedirs(self.logs, exist_ok=True)
        base = private_env(self.root, "")
        del base["DISPLAY"]
        self.base_env = base
        try:
            self._start_bus()
            self.start()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        if self.bus:
            self.bus.close()
            self.bus = None
        for name, proc in reversed(self.procs):
            stop(proc)
            for stream in (proc.log, proc.stdin, proc.stdout):
                if stream:
                    stream.close()
        self.procs = []
        shutil.rmtree(self.root, ignore_errors=True)
        return False

    def start(self):
        raise NotImplementedError

    def ended(self):
        """Which of the desktop's processes have ended, how, and the end of
        each one's log; None while they all run. What a failure that met a
        broken desktop says, so that it tells what died and why."""
        gone = [(name, proc) for name, proc in self.procs if proc.poll() is not None]
        if not gone:
            return None
        return "".join(f"{self.NAME} desktop: {name} (pid {proc.pid}) "
                       f"{how_it_ended(proc.returncode)}; the end of {proc.log.name}:\n"
                       f"{log_end(proc.log.name)}" for name, proc in gone)

    def screencast_unavailable(self):
        """Why this desktop cannot cast its screen here, or None."""
        return None

    def _start_bus(self):
        address = self.start_dbus_daemon("bus", "dbus-daemon")
        self.base_env["DBUS_SESSION_BUS_ADDRESS"] = address
        self.bus = Bus(address)

    def start_dbus_daemon(self, socket_name, name):
        """A dbus-daemon of this session on XDG_RUNTIME_DIR/socket_name, with
        no service folders; returns its address."""
        config = os.path.join(self.root, f"{socket_name}.conf")
        with open(config, "w") as f:
            socket = os.path.join(self.base_env["XDG_RUNTIME_DIR"], socket_name)
            f.write(bus_config.format(listen=f"unix:path={socket}"))
        proc = self.spawn(name, ["dbus-daemon", f"--config-file={config}",
                                 "--print-address", "--nofork"],
                          stdout=subprocess.PIPE)
        address = proc.stdout.readline().decode().strip()
        if not address:
            raise RuntimeError(f"{name} did not start")
        return address

    def spawn(self, name, argv, env=None, stdout=None, stdin=subprocess.DEVNULL, pass_fds=()):
        """Starts a process of the desktop with its output appended to
        NAME-name.log, so the logs of several desktops in one folder stay."""
        log = open(os.path.join(self.logs, f"{self.NAME}-{name}.log"), "ab")
        log.write(f"--- {time.strftime('%H:%M:%S')} {' '.join(argv)}\n".encode())
        log.flush()
        proc = subprocess.Popen(argv, env=env or self.base_env, stdin=stdin,
                                stdout=stdout or log, stderr=log, pass_fds=pass_fds)
        proc.log = log
        self.procs.append((name, proc))
        return proc

    def cursor_windows(self, cursor="crosshair"):
        """Covers every monitor with a fullscreen window that shows `cursor`
        (cursor_windows.py), as a text field shows its I-beam, or none at
        all with "none", as a game or a video player hides it; they stay
        until the desktop ends."""
        proc = self.spawn(f"cursor-windows-{cursor}", [
            sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                         "cursor_windows.py"), cursor],
            dict(self.env, GDK_BACKEND="wayland", NO_AT_BRIDGE="1", GTK_A11Y="none"),
            stdout=subprocess.PIPE)
        ready = proc.stdout.readline()
        if ready != b"ready\n":
            raise RuntimeError(f"cursor_windows.py did not show its windows; see {self.logs}")

    def wait_up(self, proc, what, probe, timeout=30.0):
        """Waits until probe() is truthy, failing early if proc died."""
        def check():
            if proc.poll() is not None:
                raise RuntimeError(f"{what} never came:\n{self.ended()}")
            return probe()
        return wait_for(check, what, timeout)

    def wait_name(self, proc, name, timeout=30.0):
        return self.wait_up(proc, f"{name} on the session bus",
                            lambda: self.bus.has_owner(name), timeout)

    def start_pipewire(self, env):
        pipewire = self.spawn("pipewire", ["pipewire"], env)
        socket = os.path.join(env["XDG_RUNTIME_DIR"], "pipewire-0")
        self.wait_up(pipewire, "the PipeWire socket", lambda: os.path.exists(socket))
        wireplumber = self.spawn("wireplumber", ["wireplumber"], env)
        # WirePlumber is ready when it shows up as a PipeWire client.
        self.wait_up(wireplumber, "WirePlumber", lambda: any(
            o.get("type") == "PipeWire:Interface:Client"
            and o["info"]["props"].get("application.name") == "WirePlumber"
            for o in pw_dump(env)))

    def start_portal(self, env, backend_argv, backend_env=None):
        """Starts the permission store, the portal backend and the portal."""
        self.wait_name(self.spawn("permission-store", ["/usr/libexec/xdg-permission-store"], env),
                       PERMISSION_STORE)
        self.wait_name(self.spawn("portal-backend", backend_argv, backend_env or env),
                       self.PORTAL_BACKEND)
        self.wait_name(self.spawn("portal", ["/usr/libexec/xdg-desktop-portal"], env), PORTAL)

    def seed_restore_data(self, token, data):
        """Stores screen-cast restore data (a GLib.Variant) under token, a
        UUID string (a new one when None), granted to host programs; returns
        the token."""
        token = token or str(uuid.uuid4())
        self.bus.call(PERMISSION_STORE, "/org/freedesktop/impl/portal/PermissionStore",
                      PERMISSION_STORE, "Set",
                      GLib.Variant("(sbsa{sas}v)", ("screencast", True, token, {"": ["yes"]}, data)))
        return token

    def portal_sessions(self):
        """The object paths of the portal's open sessions."""
        return [session for sender in self.bus.children(PORTAL, PORTAL_SESSIONS)
                for session in self.bus.children(PORTAL, sender)]

    def decline_screencast_dialog(self, timeout=20.0):
        """Waits for the portal's screen-cast dialog and declines it as a user
        would, with Escape, so the pending Start answers response 1. The
        dialog is up while the backend holds a request object; Escape is
        pressed until that is gone, since presses before the dialog has the
        keyboard focus are lost."""
        keyboard = self.pointer()
        wait_for(self.screencast_dialogs, "the screen-cast dialog", timeout)

        def dismissed():
            keyboard.key(KEY_ESC)
            return not self.screencast_dialogs()
        wait_for(dismissed, "the screen-cast dialog to close", timeout, interval=0.1)

    def screencast_dialogs(self):
        """The request objects the portal backend holds: one is there while
        its screen-cast dialog is up."""
        return [request for sender in self.bus.children(self.PORTAL_BACKEND, PORTAL_REQUESTS)
                for request in self.bus.children(self.PORTAL_BACKEND, sender)]

    def pipewire_streams(self, pid):
        """PipeWire nodes owned by process pid; see session.pipewire_streams."""
        return pipewire_streams(self.env, pid)
