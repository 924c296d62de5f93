// Tells Vorn Helper, over the session bus, where the pointer is, while the
// helper asks for it and at no other time. Nothing is kept and nothing but
// the helper's own name is spoken to.
//
// The helper's side (interface example.vorn.Helper.Pointer at
// /example/vorn/Helper/Pointer on the name example.vorn.Helper):
//   Wanted() -> (b tracking, u interval_us)   asked when the name appears
//   signal Tracking(b tracking, u interval_us) when that changes
//   Moved(d x, d y, x time_us)                 the pointer in the stage's space
// Times are CLOCK_MONOTONIC microseconds, the clock of the helper's events.
//
// On the lock screen it stays on (GNOME would otherwise turn it off, and the
// helper could not tell that from a person's choice) and sends nothing:
// whoever is at the locked machine is not recorded. Unlocked, it sends the
// position at once if the helper still asks.
//
// Buttons are not sent: an extension's Clutter event filter sees presses on
// the shell's own actors (top bar, menus, background) but not those mutter
// delivers to Wayland clients' windows, so it could only ever tell part of
// them. The helper keeps reading the pointer devices for clicks.

import Gio from 'gi://Gio';
import GLib from 'gi://GLib';
import Meta from 'gi://Meta';

import {Extension} from 'resource:///org/gnome/shell/extensions/extension.js';
import * as Main from 'resource:///org/gnome/shell/ui/main.js';

const HELPER_NAME = 'example.vorn.Helper';
const HELPER_PATH = '/example/vorn/Helper/Pointer';
const HELPER_INTERFACE = 'example.vorn.Helper.Pointer';
// Never closer together than this, whatever the helper asks (1 ms).
const SHORTEST_INTERVAL_US = 1000;

function cursorTracker() {
    // GNOME 45 and later keep the tracker on the backend; the display's
    // accessor is older.
    if (global.backend?.get_cursor_tracker)
        return global.backend.get_cursor_tracker();
    return Meta.CursorTracker.get_for_display(global.display);
}

// One helper connection's worth of watching: from the moment the helper's
// name has an owner until it goes, and everything it made ends in stop().
class Tracking {
    constructor(owner, intervalUs) {
        this._owner = owner;
        this._intervalUs = Math.max(intervalUs, SHORTEST_INTERVAL_US);
        this._sentUs = 0;
        this._last = null;
        this._timeout = 0;
        this._tracker = cursorTracker();
        this._tracker.track_position?.();
        this._moved = this._tracker.connect('position-invalidated', () => this._position());
        // Where the pointer is now, before it moves.
        this._position();
    }

    // A burst of moves is sent at most once per interval, its last position
    // always; a still pointer leaves no timer behind.
    _position() {
        // The tracker's point keeps the fraction that global.get_pointer()
        // rounds off (a scaled monitor's logical pixels).
        const [point] = this._tracker.get_pointer();
        const {x, y} = point;
        const nowUs = GLib.get_monotonic_time();
        if (this._last && this._last[0] === x && this._last[1] === y)
            return;
        this._last = [x, y, nowUs];
        if (this._timeout)
            return;
        const dueUs = this._sentUs + this._intervalUs;
        if (nowUs >= dueUs) {
            this._flush();
            return;
        }
        this._timeout = GLib.timeout_add(GLib.PRIORITY_HIGH,
            Math.ceil((dueUs - nowUs) / 1000), () => {
                this._timeout = 0;
                this._flush();
                return GLib.SOURCE_REMOVE;
            });
    }

    _flush() {
        this._sentUs = GLib.get_monotonic_time();
        this._send('Moved', '(ddx)', this._last);
    }

    _send(method, signature, values) {
        const message = Gio.DBusMessage.new_method_call(this._owner, HELPER_PATH,
            HELPER_INTERFACE, method);
        message.set_body(new GLib.Variant(signature, values));
        message.set_flags(Gio.DBusMessageFlags.NO_REPLY_EXPECTED |
            Gio.DBusMessageFlags.NO_AUTO_START);
        try {
            Gio.DBus.session.send_message(message, Gio.DBusSendMessageFlags.NONE);
        } catch (e) {
            // The bus is going away with the session: nothing to tell.
        }
    }

    stop() {
        if (this._timeout)
            GLib.source_remove(this._timeout);
        this._timeout = 0;
        this._tracker.disconnect(this._moved);
        this._tracker.untrack_position?.();
        this._tracker = null;
        this._last = null;
    }
}

// Watches for the helper and follows what it asks, while the screen is not
// locked.
class HelperLink {
    constructor() {
        this._owner = null;
        this._signal = 0;
        this._wanted = null; // [interval_us] while the helper asks
        this._tracking = null;
        this._cancellable = null;
        this._mode = Main.sessionMode.connect('updated', () => this._apply());
        this._watch = Gio.bus_watch_name(Gio.BusType.SESSION, HELPER_NAME,
            Gio.BusNameWatcherFlags.NONE,
            (_bus, _name, owner) => this._appeared(owner),
            () => this._vanished());
    }

    _appeared(owner) {
        this._vanished();
        this._owner = owner;
        this._signal = Gio.DBus.session.signal_subscribe(owner, HELPER_INTERFACE, 'Tracking',
            HELPER_PATH, null, Gio.DBusSignalFlags.NONE,
            (_bus, _sender, _path, _iface, _signal, params) => this._follow(...params.deepUnpack()));
        this._cancellable = new Gio.Cancellable();
        Gio.DBus.session.call(owner, HELPER_PATH, HELPER_INTERFACE, 'Wanted', null,
            new GLib.VariantType('(bu)'), Gio.DBusCallFlags.NO_AUTO_START, 5000,
            this._cancellable, (bus, result) => {
                try {
                    this._follow(...bus.call_finish(result).deepUnpack());
                } catch (e) {
                    // Cancelled, or a helper without the pointer interface.
                }
            });
    }

    _follow(tracking, intervalUs) {
        if (!this._owner)
            return;
        // The answer to Wanted and a Tracking signal can both say the
        // same: one position at rest is enough.
        if (this._wanted?.[0] !== intervalUs || !tracking) {
            this._tracking?.stop();
            this._tracking = null;
        }
        this._wanted = tracking ? [intervalUs] : null;
        this._apply();
    }

    // Tracks while the helper asks and the screen is not locked.
    _apply() {
        const track = this._wanted && !Main.sessionMode.isLocked;
        if (!track) {
            this._tracking?.stop();
            this._tracking = null;
        } else if (!this._tracking) {
            this._tracking = new Tracking(this._owner, ...this._wanted);
        }
    }

    _vanished() {
        this._wanted = null;
        this._tracking?.stop();
        this._tracking = null;
        this._cancellable?.cancel();
        this._cancellable = null;
        if (this._signal)
            Gio.DBus.session.signal_unsubscribe(this._signal);
        this._signal = 0;
        this._owner = null;
    }

    destroy() {
        Main.sessionMode.disconnect(this._mode);
        this._mode = 0;
        this._vanished();
        Gio.bus_unwatch_name(this._watch);
        this._watch = 0;
    }
}

export default class PointerExtension extends Extension {
    enable() {
        this._link = new HelperLink();
    }

    disable() {
        this._link.destroy();
        this._link = null;
    }
}
