"""Desktop services on a private session bus, as a panel and a notification
daemon would offer them: a StatusNotifierWatcher with a host registered, and
an org.freedesktop.Notifications server. Each thing that happens is printed
on stdout as one JSON line.

    fake_tray.py [--watcher-after SECONDS] [--host-after SECONDS] [--no-watcher]
                 [--notifications]

Run with DBUS_SESSION_BUS_ADDRESS set to the private bus. Prints
{"event": "ready"} once its names are owned (the watcher's only after the
delay); the host registers with the watcher --host-after seconds later, as a
panel's does once it is drawn.
"""

import argparse
import json
import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"

# Qt reads the watcher's properties through introspection: without them in
# the XML it takes the tray for absent.
WATCHER_XML = """<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <method name="GetAll"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect"><arg type="s" direction="out"/></method>
  </interface>
</node>"""


def say(**event):
    print(json.dumps(event), flush=True)


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.items = []
        self.host = False

    @dbus.service.method("org.freedesktop.DBus.Introspectable", out_signature="s")
    def Introspect(self):
        return WATCHER_XML

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # An item may give its bus name or an object path on its connection.
        name = service if not service.startswith("/") else sender + service
        self.items.append(name)
        say(event="item", service=str(service), sender=str(sender))
        self.StatusNotifierItemRegistered(name)

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        self.host = True
        say(event="host", service=str(service))
        self.StatusNotifierHostRegistered()

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemUnregistered(self, service):
        pass

    @dbus.service.signal(WATCHER)
    def StatusNotifierHostRegistered(self):
        pass

    def _props(self):
        return {"RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
                "IsStatusNotifierHostRegistered": dbus.Boolean(self.host),
                "ProtocolVersion": dbus.Int32(0)}

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self._props()[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self._props()


class Notifications(dbus.service.Object):
    IFACE = "org.freedesktop.Notifications"

    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.count = 0

    @dbus.service.method(IFACE, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        self.count += 1
        say(event="notify", app=str(app), icon=str(icon), summary=str(summary), body=str(body),
            actions=[str(a) for a in actions], timeout=int(timeout))
        return dbus.UInt32(self.count)

    @dbus.service.method(IFACE, out_signature="as")
    def GetCapabilities(self):
        return ["body"]

    @dbus.service.method(IFACE, out_signature="ssss")
    def GetServerInformation(self):
        return ("fake", "vorn-tests", "1", "1.2")

    @dbus.service.method(IFACE, in_signature="u")
    def CloseNotification(self, id):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--watcher-after", type=float, default=0)
    parser.add_argument("--host-after", type=float, default=0)
    parser.add_argument("--no-watcher", action="store_true")
    parser.add_argument("--notifications", action="store_true")
    args = parser.parse_args()

    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    keep = []
    if args.notifications:
        keep.append(Notifications(bus))
        keep.append(dbus.service.BusName("org.freedesktop.Notifications", bus))

    def start_watcher():
        watcher = Watcher(bus)
        keep.append(watcher)
        keep.append(dbus.service.BusName(WATCHER, bus))
        # The host of this process: it registers the way a panel's would.
        host = f"org.kde.StatusNotifierHost-{os.getpid()}"
        keep.append(dbus.service.BusName(host, bus))
        say(event="ready")
        if args.host_after > 0:
            GLib.timeout_add(int(args.host_after * 1000), watcher.RegisterStatusNotifierHost, host)
        else:
            watcher.RegisterStatusNotifierHost(host)
        return False

    if args.no_watcher:
        say(event="ready")
    elif args.watcher_after > 0:
        GLib.timeout_add(int(args.watcher_after * 1000), start_watcher)
    else:
        start_watcher()
    GLib.MainLoop().run()


if __name__ == "__main__":
    sys.exit(main())
