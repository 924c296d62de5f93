// Tells Vorn Helper, over the session bus, where the pointer is and of each
// button press and release, while the helper asks for it and at no other
// time. Nothing is kept and nothing but the helper's own name is spoken to.
//
// The helper asks with Track(b tracking, u interval_us) on this extension's
// object (interface example.vorn.Helper.Extension at
// /example/vorn/Helper/Extension on GNOME Shell's connection, org.gnome.Shell).
// The helper's side (interface example.vorn.Helper.Pointer at
// /example/vorn/Helper/Pointer, at the connection that owns the name
// example.vorn.Helper and made that call):
//   Moved(d x, d y, x time_us)                 the pointer in the stage's space
//   Clicked(b pressed, i button, u code, d x, d y, x time_us)
//                                              a press or release: the button
//                                              as windows get it, its evdev
//                                              code (0 for a touch), where
//                                              and when it happened
// Times are CLOCK_MONOTONIC microseconds, the clock of the helper's events.
//
// On the lock screen it stays on (GNOME would otherwise turn it off, and the
// helper could not tell that from a person's choice) and sends nothing:
// whoever is at the locked machine is not recorded. Unlocked, it sends the
// position at once if the helper still asks.
//
// Presses come from a user-active watch on the core idle monitor: mutter
// resets idle time for each input event before it hands the event to a
// window, calling such watches there and then with the event current. An
// event filter would see only the presses on the shell's own actors. A
// watch fires once; it is added again first thing in its own callback, and
// has no timer: at rest nothing runs. Of key events only the type is read.

import Clutter from 'gi://Clutter';
import Gio from 'gi://Gio';
import GLib from 'gi://GLib';
import Meta from 'gi://Meta';

import {Extension} from 'resource:///org/gnome/shell/extensions/extension.js';
import * as Main from 'resource:///org/gnome/shell/ui/main.js';

const HELPER_NAME = 'example.vorn.Helper';
const HELPER_PATH = '/example/vorn/Helper/Pointer';
const HELPER_INTERFACE = 'example.vorn.Helper.Pointer';
// The extension's own object, on GNOME Shell's connection: the helper calls
// Track(b tracking, u interval_us) when it starts or stops asking.
const EXTENSION_PATH = '/example/vorn/Helper/Extension';
const EXTENSION_XML = `<node><interface name="example.vorn.Helper.Extension">
  <method name="Track"><arg type="b" direction="in"/><arg type="u" direction="in"/></method>
</interface></node>`;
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
        this._finger = null; // the touch slot whose finger is the click
        this._monitor = global.backend.get_core_idle_monitor();
        this._watchInput();
        // Where the pointer is now, before it moves.
        this._position();
    }

    _watchInput() {
        this._inputWatch = this._monitor.add_user_active_watch(() => this._input());
    }

    // Runs for every input event, before any window has it: keep it short.
    _input() {
        this._watchInput();
        // None: an idle reset that was no input (resume, a D-Bus call).
        const event = Clutter.get_current_event();
        if (!event)
            return;
        let pressed;
        let button = 1;
        let code = 0;
        switch (event.type()) {
        case Clutter.EventType.BUTTON_PRESS:
        case Clutter.EventType.BUTTON_RELEASE:
            // A pointer event made from another (a touch) is not a click
            // of its own.
            if (event.get_flags() & Clutter.EventFlags.FLAG_POINTER_EMULATED)
                return;
            pressed = event.type() === Clutter.EventType.BUTTON_PRESS;
            button = event.get_button();
            code = event.get_event_code?.() ?? 0;
            break;
        case Clutter.EventType.TOUCH_BEGIN: {
            // The first finger is the person's click; the others are not.
            if (this._finger !== null)
                return;
            this._finger = event.get_event_sequence()?.get_slot() ?? 0;
            pressed = true;
            break;
        }
        case Clutter.EventType.TOUCH_END:
        case Clutter.EventType.TOUCH_CANCEL:
            if (this._finger === null ||
                (event.get_event_sequence()?.get_slot() ?? 0) !== this._finger)
                return;
            this._finger = null;
            pressed = false;
            break;
        default:
            return;
        }
        const [x, y] = event.get_coords();
        const timeUs = event.get_time_us?.() ?? event.get_time() * 1000;
        // A move still waiting for its interval happened before this press:
        // it goes first, so the helper hears everything in order.
        if (this._timeout) {
            GLib.source_remove(this._timeout);
            this._timeout = 0;
            this._flush();
        }
        this._send('Clicked', '(biuddx)', [pressed, button, code, x, y, timeUs]);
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
        this._monitor.remove_watch(this._inputWatch);
        this._monitor = null;
        if (this._timeout)
            GLib.source_remove(this._timeout);
        this._timeout = 0;
        this._tracker.disconnect(this._moved);
        this._tracker.untrack_position?.();
        this._tracker = null;
        this._last = null;
    }
}

// Follows what the helper asks, while the screen is not locked. The helper
// asks by calling this extension's own object on GNOME Shell's connection;
// only the connection that owns the helper's name at the time is heard, and
// nothing is sent to anyone before that call: a program holding the name
// while the helper is not running is told nothing.
class HelperLink {
    constructor() {
        this._owner = null; // the helper's connection, once it asked
        this._wanted = null; // [interval_us] while the helper asks
        this._tracking = null;
        this._cancellable = new Gio.Cancellable();
        this._mode = Main.sessionMode.connect('updated', () => this._apply());
        this._object = Gio.DBusExportedObject.wrapJSObject(EXTENSION_XML, this);
        this._object.export(Gio.DBus.session, EXTENSION_PATH);
        this._watch = Gio.bus_watch_name(Gio.BusType.SESSION, HELPER_NAME,
            Gio.BusNameWatcherFlags.NONE,
            (_bus, _name, owner) => {
                if (owner !== this._owner)
                    this._vanished();
            },
            () => this._vanished());
    }

    // The helper's call: who owns its name is asked of the bus, without
    // waiting, before anything is believed.
    TrackAsync([tracking, intervalUs], invocation) {
        const sender = invocation.get_sender();
        Gio.DBus.session.call('org.freedesktop.DBus', '/org/freedesktop/DBus',
            'org.freedesktop.DBus', 'GetNameOwner', new GLib.Variant('(s)', [HELPER_NAME]),
            new GLib.VariantType('(s)'), Gio.DBusCallFlags.NONE, 5000, this._cancellable,
            (bus, result) => {
                let owner = null;
                try {
                    [owner] = bus.call_finish(result).deepUnpack();
                } catch (e) {
                    // The name has no owner, or the extension is going away.
                }
                if (!this._cancellable || owner !== sender) {
                    invocation.return_dbus_error('org.freedesktop.DBus.Error.AccessDenied',
                        `only the owner of ${HELPER_NAME} may call this`);
                    return;
                }
                if (owner !== this._owner)
                    this._vanished();
                this._owner = owner;
                this._follow(tracking, intervalUs);
                invocation.return_value(null);
            });
    }

    _follow(tracking, intervalUs) {
        if (!this._owner)
            return;
        // Asked the same twice: one position at rest is enough.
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
        this._owner = null;
    }

    destroy() {
        Main.sessionMode.disconnect(this._mode);
        this._mode = 0;
        this._cancellable.cancel();
        this._cancellable = null;
        this._object.unexport();
        this._object = null;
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
