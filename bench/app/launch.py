#!/usr/bin/python3
"""Time from start to a served hello in a headless GNOME session whose
session bus has desktop services that never answer: the display
configuration, the tray's StatusNotifierWatcher and the portal are owned
there, and every call to them is swallowed. The helper must listen and
answer pages at once all the same.

usage: launch.py path/to/vorn-helper [runs]"""

import os
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../../tests/support"))
from gi.repository import Gio, GLib  # noqa: E402
from gnome import GnomeDesktop  # noqa: E402
from local import free_ports, stop  # noqa: E402
from memory import REQUEST  # noqa: E402
from session_bus import SessionBus  # noqa: E402

SILENT = ("org.gnome.Mutter.DisplayConfig", "org.kde.StatusNotifierWatcher",
          "org.freedesktop.portal.Desktop")


def silent_services(address):
    """Owns SILENT on the bus at address and drops every call to them
    unanswered; returns the connection, which keeps them."""
    conn = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
        | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)

    def swallow(_conn, message, incoming):
        if incoming and message.get_message_type() == Gio.DBusMessageType.METHOD_CALL:
            return None
        return message

    conn.add_filter(swallow)
    for name in SILENT:
        conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                       "RequestName", GLib.Variant("(su)", (name, 4)), None,
                       Gio.DBusCallFlags.NONE, 5000, None)
    return conn


def first_hello(port, deadline):
    """Seconds until a page's handshake on port is answered with hello."""
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                s.sendall(REQUEST.format("dGhlIHNhbXBsZSBub25jZQ==").encode())
                got = b""
                while b'"hello"' not in got:
                    chunk = s.recv(4096)
                    if not chunk:
                        raise OSError("closed")
                    got += chunk
                return
        except OSError:
            time.sleep(0.005)
    raise RuntimeError("no hello")


def time_to_hello(helper, env, runs):
    took = []
    for _ in range(runs):
        ports = free_ports()
        began = time.monotonic()
        proc = subprocess.Popen([helper], env=dict(env, VORN_HELPER_PORTS=",".join(map(str, ports))),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            first_hello(ports[0], began + 30)
            took.append(time.monotonic() - began)
        finally:
            stop(proc)
    took.sort()
    return f"median {took[len(took) // 2] * 1000:6.0f} ms   (min {took[0] * 1000:.0f}, max {took[-1] * 1000:.0f}, {runs} runs)"


def main():
    helper = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    with GnomeDesktop() as desktop, SessionBus(desktop.root) as bus:
        keep = silent_services(bus.address)
        env = dict(desktop.env)
        folder = os.path.join(env["XDG_CONFIG_HOME"], "vorn-helper")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "vorn-helper.conf"), "w") as f:
            f.write("[General]\nlaunchedBefore=true\n")
        answering = time_to_hello(helper, env, runs)
        silent = time_to_hello(helper, dict(env, DBUS_SESSION_BUS_ADDRESS=bus.address), runs)
        keep.close_sync(None)
    print(f"start to hello, desktop services answering   {answering}")
    print(f"start to hello, desktop services silent      {silent}")


if __name__ == "__main__":
    main()
