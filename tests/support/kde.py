"""A headless KDE Plasma desktop for tests: PipeWire and WirePlumber, KWin
with virtual outputs side by side, the permission store and
xdg-desktop-portal with its KDE backend, all on a private session bus (no
service activation) in a private root that is removed on exit. Start-up takes
about 2 s. The interface is that of gnome.GnomeDesktop:

    with KdeDesktop(client=KWIN_CLIENT, monitors=[(1280, 720)] * 2, artifacts=DIR) as d:
        d.env                       # for a client: WAYLAND_DISPLAY, the bus, ...
        d.monitors()                # KWin's outputs and their layout
        token = d.seed_screencast_token()
        d.pointer().move(x, y)      # absolute, in the logical layout
        d.kwin_pointer()            # (x, y) where KWin has the pointer
        d.set_scale("Virtual-1", 1.5)
        d.set_layout([("Virtual-2", 1280, 0), ("Virtual-1", 0, 0)])  # primary first
        d.decline_screencast_dialog()
        d.screencast_sessions(), d.pipewire_streams(pid)

KWIN_CLIENT is the kwin_client program built from kwin_client.c: KWin's
outputs and its fake input protocol are reached through it. KWin runs with
KWIN_WAYLAND_NO_PERMISSION_CHECKS so that it grants fake input to that client;
clients started with `env` see KWin as it is in a Plasma session otherwise.

KWin's virtual outputs all have one size: monitors must all be the same.

Granting: the KDE backend keeps its restore data as ("KDE", 1, <ay>), the bytes
a Qt 5 QDataStream of a QVariantMap {"outputs": output ids, "windows": []};
an output's id is its position ("0x0", "1280x0") and "Workspace" selects the
whole workspace as one stream. A Start with a seeded token answers at once with
one stream per output (size and source type only: the KDE backend sends no
position) in the order of the ids.

Declining: without a usable token (none, or one naming no output) the backend
shows its dialog on the headless display; decline_screencast_dialog() presses
Escape through fake input until it is gone, and Start answers response 1.

Up: KWin 5.27's backend takes its bus name before it knows KWin's outputs,
which it learns on a Wayland connection of its own, and until then answers a
Start with response 2 and no dialog ("no screen to select"); a busy KWin
widens that gap to whole seconds. The desktop is up once the backend said it
added every output (its Wayland integration's debug messages). Plasma 6's
backend has the same gap (CreateSession answers 2) and no such messages: there
the desktop is up once the portal makes a screen-cast session, closed again at
once. kde_desktop_test.py's desktop with a busy KWin shows both.
"""

import os
import re
import shutil
import struct
import subprocess
import uuid

from local import wait_for
from portal import PORTAL, PortalError, ScreenCastPortal
from session import GLib, Monitor, PrivateSession

KWIN = "org.kde.KWin"
# The backend's messages that say which outputs it knows (KWin 5.27's).
OUTPUTS_KNOWN_RULES = "xdp-kde-wayland-integration.debug=true"
OUTPUT_ADDED = "xdp-kde-wayland-integration: Adding output:"
PORTAL_KDE = "/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde"
QT_STRING_LIST = 11  # QMetaType::QStringList in Qt 5


def qt5_string(text):
    data = text.encode("utf-16-be")
    return struct.pack(">I", len(data)) + data


def qt5_string_list_variant(items):
    return struct.pack(">IBI", QT_STRING_LIST, 0, len(items)) + b"".join(map(qt5_string, items))


def qt5_restore_map(outputs):
    """QDataStream bytes of {"outputs": outputs, "windows": []} as a QVariantMap."""
    entries = {"outputs": outputs, "windows": []}
    return struct.pack(">I", len(entries)) + b"".join(
        qt5_string(key) + qt5_string_list_variant(value) for key, value in entries.items())


def kwin_version():
    """The installed KWin's (major, minor) version, from its package (the
    packaged kwin_wayland carries a file capability a container may refuse
    to run); (0, 0) when it is not installed."""
    out = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", "kwin-wayland"],
                         capture_output=True, text=True).stdout
    found = re.match(r"(?:\d+:)?(\d+)\.(\d+)", out)
    return (int(found[1]), int(found[2])) if found else (0, 0)


def kwin_major():
    return kwin_version()[0]


class KdeDesktop(PrivateSession):
    NAME = "kde"
    PORTAL_BACKEND = "org.freedesktop.impl.portal.desktop.kde"

    def __init__(self, client, monitors=((1280, 720), (1280, 720)), artifacts=None, kwin_env=None,
                 lock_screen=False):
        super().__init__(artifacts)
        # KWin's lock screen, locked with lock(): off otherwise, as a test
        # must not find the desktop locked when it has been idle a while.
        self.lock_screen = lock_screen
        # Added to KWin's own environment (QT_PLUGIN_PATH for plugins of a
        # build tree: KWin looks in kwin/plugins under each of its folders).
        self.kwin_env = dict(kwin_env or {})
        if len(set(monitors)) != 1:
            raise ValueError("KWin's virtual outputs all have one size")
        self.client = client
        self.sizes = list(monitors)
        self._pointer = None

    def start(self):
        # As Plasma's own session start sets them.
        env = dict(self.base_env, XDG_CURRENT_DESKTOP="KDE", XDG_SESSION_TYPE="wayland",
                   KDE_SESSION_VERSION=str(kwin_major()))
        self.start_pipewire(env)
        # KWin 6 holds the pointer at the edge of an output for the first
        # 100 points of motion across it (its edge barrier) and in the
        # corners, and an absolute move of fake input is motion like any:
        # a move onto the next output stopped 100 points short. Tests put
        # the pointer where they say; without the barrier, as a user may set.
        #
        # No window decorations: KWin 6.3 crashed (SIGSEGV in QPainter::drawImage
        # from the Breeze decoration's animation, on a timer) in the emulated
        # guest on two cores, taking the helper, the portal backend and
        # kwin_client with it. Nothing here looks at a window's frame.
        with open(os.path.join(env["XDG_CONFIG_HOME"], "kwinrc"), "a") as f:
            f.write("[EdgeBarrier]\nEdgeBarrier=0\nCornerBarrier=false\n"
                    "[org.kde.kdecoration2]\nNoPlugin=true\n")
        # The packaged binary carries a file capability that cannot be used
        # here; a copy has none.
        kwin = os.path.join(self.root, "kwin_wayland")
        shutil.copy("/usr/bin/kwin_wayland", kwin)
        display = "wayland-vorn"
        width, height = self.sizes[0]
        proc = self.spawn("kwin", [
            kwin, "--virtual", "--width", str(width), "--height", str(height),
            "--output-count", str(len(self.sizes)),
            *([] if self.lock_screen else ["--no-lockscreen"]), "--no-global-shortcuts",
            "--no-kactivities", "--socket", display],
            # KDE_DEBUG: no crash handler, so a crash ends KWin with its signal,
            # which ended() then names, not with the handler's own exit.
            dict(env, KWIN_WAYLAND_NO_PERMISSION_CHECKS="1", KDE_DEBUG="1", **self.kwin_env))
        socket = os.path.join(env["XDG_RUNTIME_DIR"], display)
        self.wait_up(proc, "the Wayland socket", lambda: os.path.exists(socket))
        self.wait_name(proc, KWIN)
        env["WAYLAND_DISPLAY"] = display
        # Desktops of one test may share a log folder: this backend's lines are those after `logged`.
        log = os.path.join(self.logs, f"{self.NAME}-portal-backend.log")
        logged = os.path.getsize(log) if os.path.exists(log) else 0
        self.start_portal(env, [PORTAL_KDE], dict(env, QT_QPA_PLATFORM="wayland",
                                                  QT_LOGGING_RULES=OUTPUTS_KNOWN_RULES))
        if kwin_major() < 6:
            def outputs_known():
                with open(log, "rb") as f:
                    f.seek(logged)
                    return f.read().decode(errors="replace").count(OUTPUT_ADDED) >= len(self.sizes)
        else:
            outputs_known = self.portal_makes_sessions
        backend = next(proc for name, proc in self.procs if name == "portal-backend")
        self.wait_up(backend, "the portal backend to know KWin's outputs", outputs_known)
        self.env = env

    def portal_makes_sessions(self):
        """Whether the portal makes a screen-cast session now, which Plasma 6's
        backend refuses (response 2) while it knows no output; the session is
        closed again, and gone, before this answers."""
        probe = ScreenCastPortal(self.bus, timeout=5.0)
        try:
            session = probe.create_session()
        except PortalError:
            return False
        self.bus.call(PORTAL, session, "org.freedesktop.portal.Session", "Close")
        wait_for(lambda: not self.portal_sessions(), "the probe's portal session to close", 10.0)
        return True

    def monitors(self):
        """KWin's outputs, left to right."""
        result = []
        for line in self.pointer().command("outputs"):
            name, x, y, lw, _, pw, ph, primary, make, model = line.split("\t")[1:]
            result.append(Monitor(name, make, model, "", int(x), int(y), int(pw) / int(lw),
                                  primary == "1", int(pw), int(ph)))
        return sorted(result, key=lambda m: (m.x, m.y))

    def seed_screencast_token(self, token=None, outputs=None):
        """Seeds restore data under token (a UUID string; a new one when not
        given) that selects the given output ids ("XxY" positions or
        "Workspace"), all outputs by default. Returns the token."""
        if outputs is None:
            outputs = [f"{m.x}x{m.y}" for m in self.monitors()]
        return self.seed_restore_data(token, GLib.Variant(
            "(suv)", ("KDE", 1, GLib.Variant("ay", qt5_restore_map(outputs)))))

    def set_scale(self, connector, scale):
        """Scales an output, as the display settings do (KWin's output
        management, through kwin_client), and waits for the new layout."""
        self.pointer().command(f"scale {connector} {scale}")
        wait_for(lambda: any(
            m.connector == connector and abs(m.scale - scale) < 0.01 for m in self.monitors()),
            f"{connector} at scale {scale}", 10)

    def set_layout(self, places):
        """Places every output at once, as the display settings do: places
        is [(connector, x, y), ...] in the logical layout, the first one
        primary. Waits for the new layout."""
        self.pointer().command("layout " + " ".join(f"{c} {x} {y}" for c, x, y in places))
        want = {c: (x, y, i == 0) for i, (c, x, y) in enumerate(places)}
        wait_for(lambda: {m.connector: (m.x, m.y, m.primary) for m in self.monitors()} == want,
                 f"the layout {places}", 10)

    def kwin_pointer(self):
        """Where KWin has the pointer, as its scripts see it
        (workspace.cursorPos): a one-off script prints it to KWin's log."""
        marker = f"vorn-pointer-{uuid.uuid4().hex}"
        path = os.path.join(self.root, f"{marker}.js")
        with open(path, "w") as f:
            f.write(f'print("{marker} " + workspace.cursorPos.x + " " + workspace.cursorPos.y);\n')
        scripting = ("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting")
        (number,) = self.bus.call(*scripting, "loadScript", GLib.Variant("(ss)", (path, marker)), "i")
        # KWin 6 puts a script's object at /Scripting/Script<number>, 5.27 at /<number>.
        run = f"/Scripting/Script{number}" if kwin_major() >= 6 else f"/{number}"
        try:
            self.bus.call(KWIN, run, "org.kde.kwin.Script", "run")
            log = os.path.join(self.logs, f"{self.NAME}-kwin.log")

            def printed():
                with open(log, errors="replace") as f:
                    found = re.search(rf"{marker} (-?[\d.]+) (-?[\d.]+)", f.read())
                return found and (float(found[1]), float(found[2]))
            return wait_for(printed, "KWin's script to print where the pointer is", 10)
        finally:
            self.bus.call(*scripting, "unloadScript", GLib.Variant("(s)", (marker,)), "b")

    def screencast_unavailable(self):
        """KWin 6 casts only while it composites with OpenGL, which its
        virtual backend does only where it finds a DRM device; KWin 5.27
        composites with OpenGL without one."""
        kind = self.bus.get_property(KWIN, "/Compositor", "org.kde.kwin.Compositing",
                                     "compositingType")
        if kind.startswith("gl"):
            return None
        return (f"KWin composites with {kind}, not OpenGL (no DRM render node here): "
                "\"OpenGL compositing is required for screencasting\"; guest_kde_screencast "
                "runs these tests in a guest Linux that has one")

    def pointer(self):
        """The desktop's pointer and keyboard, driven through KWin's fake input."""
        if self._pointer is None:
            self._pointer = KwinClient(self)
        return self._pointer

    def screencast_sessions(self):
        """Screen casts still open: the portal's session objects and the video
        sources KWin offers on PipeWire."""
        return self.portal_sessions() + [
            f"pipewire node {s['id']} {s['name']}"
            for s in self.pipewire_streams(self.kwin_pid) if s["media.class"] == "Stream/Output/Video"]

    @property
    def kwin_pid(self):
        return next(proc.pid for name, proc in self.procs if name == "kwin")


class KwinClient:
    """The kwin_client process, kept running: one Wayland connection for all
    commands, authenticated for fake input once."""

    def __init__(self, desktop):
        if not desktop.client:
            raise RuntimeError("KdeDesktop needs the path of the kwin_client program")
        self.desktop = desktop
        self.proc = desktop.spawn("kwin-client", [desktop.client], desktop.env,
                                  stdout=subprocess.PIPE, stdin=subprocess.PIPE)

    def command(self, line):
        """Sends one command; returns the lines before its "ok"."""
        try:
            self.proc.stdin.write(line.encode() + b"\n")
            self.proc.stdin.flush()
        except BrokenPipeError:
            self.fail(line, "could not be sent: kwin_client is gone")
        lines = []
        while True:
            answer = self.proc.stdout.readline().decode()
            if answer == "ok\n":
                return lines
            if not answer or answer.startswith("error"):
                self.fail(line, f"answered {answer!r}" if answer else "got no answer")
            lines.append(answer.rstrip("\n"))

    def fail(self, line, what):
        """Fails a command, saying which of the desktop's processes ended
        and how: a client whose connection broke ends at once, and KWin
        before it when it took the client along."""
        try:
            self.proc.wait(2)
        except subprocess.TimeoutExpired:
            pass
        ended = self.desktop.ended()
        raise RuntimeError(f"kwin_client: {line!r} {what}" + (f"\n{ended}" if ended else ""))

    def move(self, x, y):
        """Puts the pointer at (x, y) in the logical layout."""
        if not any(m.x <= x < m.x + m.width / m.scale and m.y <= y < m.y + m.height / m.scale
                   for m in self.desktop.monitors()):
            raise ValueError(f"({x}, {y}) is on no monitor")
        self.command(f"move {x} {y}")

    def button(self, code, pressed):
        """Presses or releases a button given by its evdev code (BTN_LEFT 0x110)."""
        self.command(f"button {code} {int(pressed)}")

    def key(self, code):
        """Presses and releases a key given by its evdev code."""
        self.command(f"key {code} 1")
        self.command(f"key {code} 0")
