"""logind as the helper asks it, on a private bus: one user with one
display session, active, whose LockedHint follows the lines read on stdin
("lock", "unlock"), as a desktop's lock screen sets it. Prints
{"event": "ready"} once its name is owned, and {"event": "locked", "locked": …}
once each change is announced.

    fake_logind.py   (with DBUS_SESSION_BUS_ADDRESS set to the private bus)
"""

import json
import os
import sys
import threading

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.login1"
MANAGER_PATH = "/org/freedesktop/login1"
SESSION_PATH = "/org/freedesktop/login1/session/_37"
USER_PATH = f"/org/freedesktop/login1/user/_{os.getuid()}"
SESSION = "org.freedesktop.login1.Session"
PROPERTIES = "org.freedesktop.DBus.Properties"


def say(**event):
    print(json.dumps(event), flush=True)


class Manager(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, MANAGER_PATH)

    @dbus.service.method("org.freedesktop.login1.Manager", in_signature="s", out_signature="o")
    def GetSession(self, _id):
        return dbus.ObjectPath(SESSION_PATH)

    @dbus.service.method("org.freedesktop.login1.Manager", in_signature="u", out_signature="o")
    def GetUser(self, _uid):
        return dbus.ObjectPath(USER_PATH)


class Session(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, SESSION_PATH)
        self.locked = False

    def properties(self):
        return {"Id": "37", "Active": dbus.Boolean(True), "LockedHint": dbus.Boolean(self.locked)}

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.properties()[name]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.properties() if interface == SESSION else {}

    @dbus.service.signal(PROPERTIES, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass

    def set_locked(self, locked):
        self.locked = locked
        self.PropertiesChanged(SESSION, {"LockedHint": dbus.Boolean(locked)}, [])
        say(event="locked", locked=locked)


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    keep = [Manager(bus), Session(bus)]
    session = keep[1]
    name = dbus.service.BusName(NAME, bus)
    loop = GLib.MainLoop()

    def read():
        for line in sys.stdin:
            command = line.strip()
            if command in ("lock", "unlock"):
                GLib.idle_add(session.set_locked, command == "lock")
        GLib.idle_add(loop.quit)

    threading.Thread(target=read, daemon=True).start()
    say(event="ready")
    loop.run()
    del name


if __name__ == "__main__":
    main()
