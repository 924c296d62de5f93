#!/usr/bin/python3
"""A fullscreen window on every monitor of a Wayland desktop, showing one
cursor while the pointer is over it, as a text field shows its I-beam:

    cursor_windows.py [CURSOR]      # a cursor name; "crosshair" by default

The crosshair's hot spot is its centre, so its image reaches past a
monitor's edge while the pointer is still on the monitor. Prints "ready"
once every window is on screen, and runs until it is stopped.
"""

import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402


def main():
    name = sys.argv[1] if len(sys.argv) > 1 else "crosshair"
    display = Gdk.Display.get_default()
    count = display.get_n_monitors()
    shown = set()

    def mapped(window, _event):
        shown.add(window)
        if len(shown) == count:
            print("ready", flush=True)

    for monitor in range(count):
        window = Gtk.Window(title=f"cursor {name} {monitor}")
        window.connect("realize", lambda w: w.get_window().set_cursor(
            Gdk.Cursor.new_from_name(display, name)))
        window.connect("map-event", mapped)
        window.connect("destroy", Gtk.main_quit)
        window.fullscreen_on_monitor(window.get_screen(), monitor)
        window.show_all()
    Gtk.main()


if __name__ == "__main__":
    main()
