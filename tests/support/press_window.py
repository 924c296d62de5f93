#!/usr/bin/python3
"""A fullscreen GTK window on one monitor of a Wayland desktop that logs each
button press and release it is given, as KWin hands it over:

    press_window.py X        # the monitor whose logical left edge is at X

Prints "ready" once on screen, then one line per button event:
"press|release BUTTON TIME" (GTK's button number, 1 left, 2 middle, 3 right,
8 back; the event's own time in ms). Runs until it is stopped.
"""

import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402


def main():
    left = int(sys.argv[1])
    display = Gdk.Display.get_default()
    monitor = next(i for i in range(display.get_n_monitors())
                   if display.get_monitor(i).get_geometry().x == left)
    window = Gtk.Window(title="press window")
    window.add_events(Gdk.EventMask.BUTTON_PRESS_MASK | Gdk.EventMask.BUTTON_RELEASE_MASK)

    last = []

    def log(_window, event):
        if event.type == Gdk.EventType.BUTTON_PRESS:
            kind = "press"
        elif event.type == Gdk.EventType.BUTTON_RELEASE:
            kind = "release"
        else:
            return False  # the double and triple press GTK adds
        # GTK hands the fullscreen window each event twice here; a button's
        # presses and releases alternate, so a repeat is never a new one.
        line = (kind, event.button, event.time)
        if last != [line]:
            last[:] = [line]
            print(*line, flush=True)
        return False

    window.connect("button-press-event", log)
    window.connect("button-release-event", log)
    window.connect("map-event", lambda *_: print("ready", flush=True))
    window.connect("destroy", Gtk.main_quit)
    window.fullscreen_on_monitor(window.get_screen(), monitor)
    window.show_all()
    Gtk.main()


if __name__ == "__main__":
    main()
