#!/usr/bin/python3
"""A fullscreen window on one monitor of a Wayland desktop that logs every
press, release and touch it is given, one JSON line each:

    press_window.py X Y [--pointer]   # the logical origin of the monitor to fill

{"kind": "down"|"up", "button": N, "x": X, "y": Y, "t": MS, "finger": B}: the GDK
button (1 left, 2 middle, 3 right, 8 and 9 side; 1 for a touch), the point
in the window (the monitor's own logical space, since the window fills it)
and the compositor's own time for the event, in ms of CLOCK_MONOTONIC.
With --pointer also {"kind": "pointer", "x": X, "y": Y} for each entry and
motion of the pointer: where the compositor has put the pointer in the window.
Prints "ready" once the window is mapped, and runs until it is stopped.
"""

import json
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402

KINDS = {Gdk.EventType.BUTTON_PRESS: "down", Gdk.EventType.BUTTON_RELEASE: "up",
         Gdk.EventType.TOUCH_BEGIN: "down", Gdk.EventType.TOUCH_END: "up"}


def main():
    origin = (int(sys.argv[1]), int(sys.argv[2]))
    display = Gdk.Display.get_default()
    monitor = next(n for n in range(display.get_n_monitors())
                   if (display.get_monitor(n).get_geometry().x,
                       display.get_monitor(n).get_geometry().y) == origin)
    window = Gtk.Window(title=f"presses {monitor}")
    pointer = "--pointer" in sys.argv[3:]
    window.add_events(Gdk.EventMask.BUTTON_PRESS_MASK | Gdk.EventMask.BUTTON_RELEASE_MASK
                      | Gdk.EventMask.TOUCH_MASK)
    if pointer:
        window.add_events(Gdk.EventMask.ENTER_NOTIFY_MASK | Gdk.EventMask.POINTER_MOTION_MASK)

    # Every event as GDK has it from the compositor, before GTK's widgets
    # and gestures (GtkWindow's own take the primary and secondary buttons
    # on GTK 3.24.5x), then handed on to GTK.
    def log(event):
        kind = KINDS.get(event.get_event_type())
        if kind is not None:
            touch = event.get_event_type() in (Gdk.EventType.TOUCH_BEGIN, Gdk.EventType.TOUCH_END)
            _, x, y = event.get_coords()
            print(json.dumps({"kind": kind, "button": 1 if touch else event.get_button()[1],
                              "x": x, "y": y, "t": event.get_time(), "finger": touch}),
                  flush=True)
        elif pointer and event.get_event_type() in (Gdk.EventType.ENTER_NOTIFY,
                                                    Gdk.EventType.MOTION_NOTIFY):
            _, x, y = event.get_coords()
            print(json.dumps({"kind": "pointer", "x": x, "y": y}), flush=True)
        Gtk.main_do_event(event)

    Gdk.Event.handler_set(log)
    window.connect("map-event", lambda *_: print("ready", flush=True))
    window.connect("destroy", Gtk.main_quit)
    window.fullscreen_on_monitor(window.get_screen(), monitor)
    window.show_all()
    Gtk.main()


if __name__ == "__main__":
    main()
