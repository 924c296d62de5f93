"""A headless GNOME desktop for tests: PipeWire and WirePlumber, mutter with
virtual monitors, the permission store and xdg-desktop-portal with its GNOME
backend, all on a private session bus (no service activation) in a private
root that is removed on exit. Start-up takes 1.5 to 3 s.

    with GnomeDesktop(monitors=[(1280, 720), (1024, 768)], artifacts=DIR) as d:
        d.env                       # for a client: WAYLAND_DISPLAY, the bus, ...
        d.monitors()                # mutter's monitors and their layout
        token = d.seed_screencast_token()
        d.pointer().move(x, y)      # absolute, in the logical layout
        unplug = d.add_monitor(PIPEWIRE_PROBE)  # a virtual monitor, while its stream is read
        d.cursor_windows("crosshair")  # that cursor over every monitor, until exit
        d.looking_glass("Main.sessionMode.pushMode('unlock-dialog')")  # shell=True only
        d.leave_overview()          # shell=True only
        d.decline_screencast_dialog()
        d.screencast_sessions(), d.pipewire_streams(pid)

Granting: seed_screencast_token() writes restore data for every monitor into
the permission store under a new UUID (the portal rejects restore tokens that
are not UUIDs). A ScreenCast SelectSources with that restore_token and persist
mode 2 then makes Start answer at once, without a dialog, with one stream per
monitor and a fresh restore_token that restores again.

Declining: without a usable token the GNOME backend shows its dialog on the
headless display; decline_screencast_dialog() waits for it and presses Escape
through mutter's remote desktop session, and Start answers response 1, as when
a user cancels. Neither a permission store entry of "no" (portal 1.16 restores
regardless) nor restore data that matches no monitor (the dialog shows) makes
the portal decline by itself.

Mutter sends cursor metadata in cursor-only buffers at the stream's frame
rate: a move reached a stream 0.05 to 0.8 s after NotifyPointerMotionAbsolute
on this busy 2-core machine (KWin: within milliseconds).

With shell=True GNOME Shell runs in mutter's place, its extensions copied in,
and the desktop is handed over out of the overview the shell starts in, its
windows given their presses as on a desktop in use.

Logs of every process go to ARTIFACTS/gnome-NAME.log when artifacts is given.
"""

import json
import os
import shutil
import socket
import time

from local import stop, wait_for
from session import GLib, Monitor, PrivateSession

DISPLAY_CONFIG = "org.gnome.Mutter.DisplayConfig"
SCREEN_CAST = "org.gnome.Mutter.ScreenCast"
REMOTE_DESKTOP = "org.gnome.Mutter.RemoteDesktop"
MUTTER_SESSIONS = "/org/gnome/Mutter/ScreenCast/Session"
SHELL = "org.gnome.Shell"
LAYOUT_LOGICAL = 1
KEY_LEFTALT, KEY_LEFTSHIFT, KEY_F2 = 56, 42, 60
# Evdev key codes of the US layout, and the characters typed with Shift.
KEYS = {"\n": 28, " ": 57, "-": 12, "=": 13, ";": 39, "'": 40, ",": 51, ".": 52, "/": 53,
        **{c: 2 + i for i, c in enumerate("1234567890")},
        **{c: 16 + i for i, c in enumerate("qwertyuiop")},
        **{c: 30 + i for i, c in enumerate("asdfghjkl")},
        **{c: 44 + i for i, c in enumerate("zxcvbnm")}}
SHIFTED = {"!": "1", "(": "9", ")": "0", "_": "-", "+": "=", ":": ";", '"': "'", "<": ",",
           ">": ".", "?": "/", **{c.upper(): c for c in "abcdefghijklmnopqrstuvwxyz"}}


class GnomeDesktop(PrivateSession):
    NAME = "gnome"
    PORTAL_BACKEND = "org.freedesktop.impl.portal.desktop.gnome"

    def __init__(self, monitors=((1280, 720), (1024, 768)), artifacts=None, shell=False,
                 extensions=(), portal=True):
        super().__init__(artifacts)
        self.sizes = list(monitors)
        self.shell = shell
        self.extensions = list(extensions)
        self.portal = portal
        self._pointer = None

    def start(self):
        env = dict(self.base_env, XDG_CURRENT_DESKTOP="GNOME", XDG_SESSION_TYPE="wayland",
                   GSETTINGS_BACKEND="memory", NO_AT_BRIDGE="1", GTK_A11Y="none")
        self.start_pipewire(env)
        display = "wayland-vorn"
        program = ["mutter"]
        if self.shell:
            program = ["gnome-shell"]
            env.update(self._shell_env())
        log = os.path.join(self.logs, f"{self.NAME}-{program[0]}.log")
        begun = os.path.getsize(log) if os.path.exists(log) else 0
        mutter = self.spawn(program[0], [
            *program, "--headless", "--wayland", "--no-x11", "--wayland-display", display,
            *[a for w, h in self.sizes for a in ("--virtual-monitor", f"{w}x{h}")]], env)
        socket = os.path.join(env["XDG_RUNTIME_DIR"], display)
        self.wait_up(mutter, "the Wayland socket", lambda: os.path.exists(socket))
        for name in (DISPLAY_CONFIG, SCREEN_CAST, REMOTE_DESKTOP) + ((SHELL,) if self.shell else ()):
            self.wait_name(mutter, name)
        if self.shell:
            self._leave_overview(mutter, log, begun)
        env["WAYLAND_DISPLAY"] = display
        if self.portal:
            self.start_portal(env, ["/usr/libexec/xdg-desktop-portal-gnome"])
        self.env = {k: v for k, v in env.items()
                    if k not in ("GSETTINGS_BACKEND", "NO_AT_BRIDGE", "GTK_A11Y")}

    def _shell_env(self):
        """GNOME Shell's needs beyond mutter's: a system bus (a second
        dbus-daemon; without any it stops at start, without logind it only
        warns) and its user extensions under XDG_DATA_HOME, each copied from
        the folder given (its metadata.json names the uuid)."""
        address = self.start_dbus_daemon("system-bus", "system-bus")
        data = os.path.join(self.root, "data")
        for source in self.extensions:
            with open(os.path.join(source, "metadata.json")) as f:
                uuid = json.load(f)["uuid"]
            shutil.copytree(source, os.path.join(data, "gnome-shell", "extensions", uuid))
        return {"DBUS_SYSTEM_BUS_ADDRESS": address, "XDG_DATA_HOME": data}

    def _leave_overview(self, shell, log, begun):
        """GNOME Shell starts a session with an animation into the overview,
        where windows are thumbnails and the shell takes every press over
        them; until the animation ends, a pane over every monitor takes
        them all. A person leaves the overview to use a window: here once
        the shell has said in its log (from byte `begun`) that it started.
        Left while the animation still runs, GNOME Shell 50 may never end
        its start-up, and its pane takes every press for good."""
        def started():
            with open(log, "rb") as f:
                f.seek(begun)
                return b"GNOME Shell started at" in f.read()
        self.wait_up(shell, "GNOME Shell to say it started", started)
        self.leave_overview()

    def leave_overview(self):
        """Leaves GNOME Shell's overview, through the shell's own
        OverviewActive, as a person would with Escape; at once where it is
        not shown."""
        self.bus.call(SHELL, "/org/gnome/Shell", "org.freedesktop.DBus.Properties", "Set",
                      GLib.Variant("(ssv)", (SHELL, "OverviewActive", GLib.Variant("b", False))))
        wait_for(lambda: not self.bus.get_property(SHELL, "/org/gnome/Shell", SHELL,
                                                   "OverviewActive"),
                 "GNOME Shell to leave the overview", 10)

    def shell_version(self):
        """GNOME Shell's version as (major, minor)."""
        version = self.bus.get_property(SHELL, "/org/gnome/Shell", SHELL, "ShellVersion")
        return tuple(int(p) if p.isdigit() else 0 for p in (version.split(".") + ["0"])[:2])

    def extension(self, uuid):
        """What the shell says of an extension: {} when it does not know it."""
        (info,) = self.bus.call(SHELL, "/org/gnome/Shell", SHELL + ".Extensions",
                                "GetExtensionInfo", GLib.Variant("(s)", (uuid,)), "a{sv}")
        return info

    def extension_call(self, method, uuid):
        """EnableExtension / DisableExtension on the shell."""
        (ok,) = self.bus.call(SHELL, "/org/gnome/Shell", SHELL + ".Extensions", method,
                              GLib.Variant("(s)", (uuid,)), "b")
        return ok

    def _state(self):
        return self.bus.call(
            DISPLAY_CONFIG, "/org/gnome/Mutter/DisplayConfig", DISPLAY_CONFIG, "GetCurrentState",
            None, "ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv}")

    def monitors(self):
        """Mutter's monitors, each with its logical position, scale, whether it
        is primary and the pixel size of its current mode, left to right."""
        _, monitors, logical, _ = self._state()
        modes = {name: next((w, h) for _, w, h, _, _, _, p in mode_list if p.get("is-current"))
                 for name, mode_list, _ in monitors}
        return sorted((Monitor(*name, x, y, scale, primary, *modes[tuple(name)])
                       for x, y, scale, _, primary, names, _ in logical for name in names),
                      key=lambda m: (m.x, m.y))

    def set_primary(self, connector):
        """Makes the monitor on `connector` primary, every monitor staying
        where it is (a temporary configuration, as the Settings panel tries)."""
        self._apply(lambda x, y, names, _: (x, y, names[0][0] == connector))

    def move_monitors(self, places):
        """Puts monitors at new places in the logical layout, given as
        {connector: (x, y)}; the primary stays primary."""
        self._apply(lambda x, y, names, primary: (*places.get(names[0][0], (x, y)), primary))

    def _apply(self, change):
        """Applies the current configuration with each logical monitor's
        place and primary flag as change(x, y, names, primary) returns them,
        temporarily, as the Settings panel tries one."""
        serial, monitors, logical, _ = self._state()
        modes = {name[0]: next(m[0] for m in mode_list if m[6].get("is-current"))
                 for name, mode_list, _ in monitors}
        config = []
        for x, y, scale, transform, primary, names, _ in logical:
            x, y, primary = change(x, y, names, primary)
            config.append((x, y, scale, transform, primary,
                           [(n[0], modes[n[0]], {}) for n in names]))
        self.bus.call(DISPLAY_CONFIG, "/org/gnome/Mutter/DisplayConfig", DISPLAY_CONFIG,
                      "ApplyMonitorsConfig",
                      GLib.Variant("(uua(iiduba(ssa{sv}))a{sv})", (serial, 1, config, {})))

    def scales(self, connector):
        """The scales mutter offers for the current mode of `connector`."""
        _, monitors, _, _ = self._state()
        return next([float(s) for s in mode[5]] for name, modes, _ in monitors
                    if name[0] == connector for mode in modes if mode[6].get("is-current"))

    def set_scale(self, connector, scale):
        """Scales the monitor on `connector`, every monitor staying where it
        is (a temporary configuration, as the Settings panel tries), and
        waits for the new layout."""
        serial, monitors, logical, _ = self._state()
        modes = {name[0]: next(m[0] for m in mode_list if m[6].get("is-current"))
                 for name, mode_list, _ in monitors}
        config = [(x, y, scale if names[0][0] == connector else old, transform, primary,
                   [(n[0], modes[n[0]], {}) for n in names])
                  for x, y, old, transform, primary, names, _ in logical]
        self.bus.call(DISPLAY_CONFIG, "/org/gnome/Mutter/DisplayConfig", DISPLAY_CONFIG,
                      "ApplyMonitorsConfig",
                      GLib.Variant("(uua(iiduba(ssa{sv}))a{sv})", (serial, 1, config, {})))
        wait_for(lambda: any(m.connector == connector and abs(m.scale - scale) < 0.01
                             for m in self.monitors()), f"{connector} at scale {scale}", 10)

    def seed_screencast_token(self, token=None, monitors=None):
        """Seeds restore data under token (a UUID string; a new one when not
        given) that selects the given monitors, all of them by default.
        Returns the token."""
        chosen = [(i, 1, GLib.Variant("s", f"{m.vendor}:{m.product}:{m.serial}"))
                  for i, m in enumerate(self.monitors() if monitors is None else monitors)]
        return self.seed_restore_data(token, GLib.Variant(
            "(suv)", ("GNOME", 1, GLib.Variant("(xxa(uuv))", (0, 0, chosen)))))

    def add_monitor(self, probe):
        """Plugs in a monitor: a virtual one from mutter's screen cast, which
        appears only once a consumer takes its stream; `probe` is the
        pipewire_probe program, run as that consumer. Returns a function
        that unplugs it again."""
        bus = self.bus
        (session,) = bus.call(SCREEN_CAST, "/org/gnome/Mutter/ScreenCast", SCREEN_CAST,
                              "CreateSession", GLib.Variant("(a{sv})", ({},)), "o")
        nodes = {}
        subscription = bus.subscribe(
            SCREEN_CAST, SCREEN_CAST + ".Stream", "PipeWireStreamAdded", None,
            lambda path, values: nodes.__setitem__(path, values[0]))
        (stream,) = bus.call(SCREEN_CAST, session, SCREEN_CAST + ".Session", "RecordVirtual",
                             GLib.Variant("(a{sv})", ({"cursor-mode": GLib.Variant("u", 2)},)),
                             "o")
        before = len(self.monitors())
        bus.call(SCREEN_CAST, session, SCREEN_CAST + ".Session", "Start")
        bus.wait(lambda: stream in nodes, "the virtual monitor's stream")
        bus.unsubscribe(subscription)
        remote = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        remote.connect(os.path.join(self.env["XDG_RUNTIME_DIR"], "pipewire-0"))
        consumer = self.spawn("virtual-monitor-consumer", [probe, str(remote.fileno()),
                                                           str(nodes[stream])], self.env,
                                   pass_fds=(remote.fileno(),))
        remote.close()
        wait_for(lambda: len(self.monitors()) > before, "the virtual monitor", 20)

        def unplug():
            bus.call(SCREEN_CAST, session, SCREEN_CAST + ".Session", "Stop")
            stop(consumer)
            wait_for(lambda: len(self.monitors()) == before, "the virtual monitor to go", 20)
        return unplug

    def pointer(self):
        """The desktop's pointer and keyboard, driven through mutter's remote
        desktop API."""
        if self._pointer is None:
            self._pointer = MutterPointer(self)
        return self._pointer

    def renew_pointer(self):
        """A new remote desktop session for the pointer: mutter ends the old
        one's monitor streams when the monitors change (a new scale)."""
        if self._pointer:
            try:
                self._pointer.close()
            except GLib.Error:
                pass  # mutter closed it already
            self._pointer = None
        return self.pointer()

    def looking_glass(self, code):
        """Runs JavaScript inside GNOME Shell as a developer would: Alt+F2,
        "lg", the code typed into Looking Glass on mutter's virtual keyboard
        (the US layout the headless shell starts with), Enter. Only code
        made of the characters MutterPointer.type() knows."""
        keyboard = self.pointer()
        keyboard.chord(KEY_LEFTALT, KEY_F2)
        time.sleep(1.0)  # the run dialog takes the keyboard
        keyboard.type("lg\n")
        time.sleep(1.5)  # Looking Glass slides in
        keyboard.type(code + "\n")

    def screencast_sessions(self):
        """Screen-cast sessions still open: the portal's session objects and
        mutter's screen-cast sessions, apart from the fixture's own."""
        own = self._pointer and self._pointer.screen_cast
        return self.portal_sessions() + [
            s for s in self.bus.children(SCREEN_CAST, MUTTER_SESSIONS) if s != own]

    def __exit__(self, *exc):
        if self._pointer:
            self._pointer.close()
            self._pointer = None
        return super().__exit__(*exc)


class MutterPointer:
    """A remote desktop session with one screen-cast stream per monitor,
    which absolute motion needs to name the monitor it is relative to."""

    def __init__(self, desktop):
        self.desktop = desktop
        bus = desktop.bus
        (self.session,) = bus.call(REMOTE_DESKTOP, "/org/gnome/Mutter/RemoteDesktop",
                                   REMOTE_DESKTOP, "CreateSession", None, "o")
        session_id = bus.get_property(REMOTE_DESKTOP, self.session, REMOTE_DESKTOP + ".Session",
                                      "SessionId")
        (self.screen_cast,) = bus.call(
            SCREEN_CAST, "/org/gnome/Mutter/ScreenCast", SCREEN_CAST, "CreateSession",
            GLib.Variant("(a{sv})", ({"remote-desktop-session-id": GLib.Variant("s", session_id)},)),
            "o")
        self.streams = {}
        nodes = {}
        self.subscription = bus.subscribe(
            SCREEN_CAST, SCREEN_CAST + ".Stream", "PipeWireStreamAdded", None,
            lambda path, values: nodes.__setitem__(path, values[0]))
        for monitor in desktop.monitors():
            (self.streams[monitor.connector],) = bus.call(
                SCREEN_CAST, self.screen_cast, SCREEN_CAST + ".Session", "RecordMonitor",
                GLib.Variant("(sa{sv})", (monitor.connector, {})), "o")
        self._call("Start")
        bus.wait(lambda: set(self.streams.values()) <= set(nodes), "mutter's streams")

    def _call(self, method, signature="", *args):
        self.desktop.bus.call(REMOTE_DESKTOP, self.session, REMOTE_DESKTOP + ".Session", method,
                              GLib.Variant(f"({signature})", args) if signature else None)

    def _on_monitor(self, x, y):
        """The stream of the monitor at (x, y) in the logical layout, and the
        point in that stream's pixels."""
        _, _, _, props = self.desktop._state()
        logical = props.get("layout-mode") == LAYOUT_LOGICAL
        for m in self.desktop.monitors():
            factor = m.scale if logical else 1
            if m.x <= x < m.x + m.width / factor and m.y <= y < m.y + m.height / factor:
                return self.streams[m.connector], (x - m.x) * factor, (y - m.y) * factor
        raise ValueError(f"({x}, {y}) is on no monitor")

    def move(self, x, y):
        """Puts the pointer at (x, y) in the logical layout."""
        self._call("NotifyPointerMotionAbsolute", "sdd", *self._on_monitor(x, y))

    def touch(self, slot, x=None, y=None):
        """A finger down at (x, y) in the logical layout, or, without a
        point, that slot's finger up."""
        if x is None:
            self._call("NotifyTouchUp", "u", slot)
        else:
            stream, sx, sy = self._on_monitor(x, y)
            self._call("NotifyTouchDown", "sudd", stream, slot, sx, sy)

    def button(self, code, pressed):
        """Presses or releases a button given by its evdev code (BTN_LEFT 0x110)."""
        self._call("NotifyPointerButton", "ib", code, pressed)

    def key(self, code):
        """Presses and releases a key given by its evdev code."""
        self._call("NotifyKeyboardKeycode", "ub", code, True)
        self._call("NotifyKeyboardKeycode", "ub", code, False)

    def chord(self, *codes):
        """Holds the keys down in order, then lets them go in reverse."""
        for code in codes:
            self._call("NotifyKeyboardKeycode", "ub", code, True)
        for code in reversed(codes):
            self._call("NotifyKeyboardKeycode", "ub", code, False)

    def type(self, text):
        """Types text on the US layout, a key every 10 ms: faster, GNOME
        Shell's entries drop some."""
        for c in text:
            if c in SHIFTED:
                self.chord(KEY_LEFTSHIFT, KEYS[SHIFTED[c]])
            else:
                self.chord(KEYS[c])
            time.sleep(0.01)

    def close(self):
        self.desktop.bus.unsubscribe(self.subscription)
        self._call("Stop")
