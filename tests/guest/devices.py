"""Virtual input devices made through uinput, as the guest's tests need them:
a mouse, a clickpad (as udev and libinput know a laptop's touchpad), a
touchpad built into a keyboard, a mouse whose node also types, and a
keyboard. Each sends what the real
device would, frame by frame."""

import time

from evdev import AbsInfo, UInput
from evdev import ecodes as e

BUS_I2C = 0x18
# The clickpad: 100 × 60 mm at 40 units a millimetre.
PAD_W, PAD_H, PAD_RES = 4000, 2400, 40
KEYS = [e.KEY_ESC, *range(e.KEY_1, e.KEY_0 + 1), *range(e.KEY_Q, e.KEY_P + 1),
        *range(e.KEY_A, e.KEY_L + 1), *range(e.KEY_Z, e.KEY_M + 1), e.KEY_SPACE, e.KEY_ENTER,
        e.KEY_LEFTSHIFT, e.KEY_LEFTCTRL, e.KEY_LEFTALT, e.KEY_BACKSPACE, e.KEY_TAB]


def pad_axes():
    x = AbsInfo(value=0, min=0, max=PAD_W, fuzz=0, flat=0, resolution=PAD_RES)
    y = AbsInfo(value=0, min=0, max=PAD_H, fuzz=0, flat=0, resolution=PAD_RES)
    return [(e.ABS_X, x), (e.ABS_Y, y), (e.ABS_MT_SLOT, AbsInfo(0, 0, 4, 0, 0, 0)),
            (e.ABS_MT_POSITION_X, x), (e.ABS_MT_POSITION_Y, y),
            (e.ABS_MT_TRACKING_ID, AbsInfo(0, 0, 65535, 0, 0, 0))]


PAD_KEYS = [e.BTN_LEFT, e.BTN_TOUCH, e.BTN_TOOL_FINGER, e.BTN_TOOL_DOUBLETAP,
            e.BTN_TOOL_TRIPLETAP, e.BTN_TOOL_QUADTAP]
TOOLS = {1: e.BTN_TOOL_FINGER, 2: e.BTN_TOOL_DOUBLETAP, 3: e.BTN_TOOL_TRIPLETAP}


class Device:
    def __init__(self, name, events, bustype, vendor, product, props=()):
        self.input = UInput(events, name=name, bustype=bustype, vendor=vendor, product=product,
                            input_props=list(props))
        self.node = self.input.device.path
        self.name = name

    def close(self):
        self.input.close()

    def send(self, *events):
        """(type, code, value) triples, then one SYN_REPORT."""
        for kind, code, value in events:
            self.input.write(kind, code, value)
        self.input.syn()

    def button(self, code, pressed):
        self.send((e.EV_KEY, code, int(pressed)))

    def click(self, code, hold=0.05):
        self.button(code, True)
        time.sleep(hold)
        self.button(code, False)


class Mouse(Device):
    BUTTONS = [e.BTN_LEFT, e.BTN_RIGHT, e.BTN_MIDDLE, e.BTN_SIDE, e.BTN_EXTRA]

    def __init__(self, name="Vorn Test Mouse", product=0x0001):
        super().__init__(name, {e.EV_KEY: self.BUTTONS, e.EV_REL: [e.REL_X, e.REL_Y, e.REL_WHEEL]},
                         e.BUS_USB, 0x1d6b, product)

    def move(self, dx, dy):
        self.send((e.EV_REL, e.REL_X, dx), (e.EV_REL, e.REL_Y, dy))


class Clickpad(Device):
    """A clickpad: the whole pad is its one button; taps and the right and
    middle buttons come only from what the desktop's libinput makes of it."""

    def __init__(self, name="Vorn Test Clickpad", product=0x0002, keys=()):
        super().__init__(name, {e.EV_KEY: [*PAD_KEYS, *keys], e.EV_ABS: pad_axes()}, BUS_I2C,
                         0x06cb, product, props=[e.INPUT_PROP_POINTER, e.INPUT_PROP_BUTTONPAD])
        self.tracking = 0

    def _touches(self, points):
        """Fingers down at points ((x, y) in 0..1 of the pad)."""
        events = []
        for slot, (x, y) in enumerate(points):
            self.tracking += 1
            events += [(e.EV_ABS, e.ABS_MT_SLOT, slot), (e.EV_ABS, e.ABS_MT_TRACKING_ID, self.tracking),
                       (e.EV_ABS, e.ABS_MT_POSITION_X, int(x * PAD_W)),
                       (e.EV_ABS, e.ABS_MT_POSITION_Y, int(y * PAD_H))]
        x, y = points[0]
        events += [(e.EV_KEY, e.BTN_TOUCH, 1), (e.EV_KEY, TOOLS[len(points)], 1),
                   (e.EV_ABS, e.ABS_X, int(x * PAD_W)), (e.EV_ABS, e.ABS_Y, int(y * PAD_H))]
        return events

    def down(self, points):
        self.send(*self._touches(points))

    def move(self, points):
        events = []
        for slot, (x, y) in enumerate(points):
            events += [(e.EV_ABS, e.ABS_MT_SLOT, slot),
                       (e.EV_ABS, e.ABS_MT_POSITION_X, int(x * PAD_W)),
                       (e.EV_ABS, e.ABS_MT_POSITION_Y, int(y * PAD_H))]
        x, y = points[0]
        self.send(*events, (e.EV_ABS, e.ABS_X, int(x * PAD_W)), (e.EV_ABS, e.ABS_Y, int(y * PAD_H)))

    def up(self, fingers):
        events = []
        for slot in range(fingers):
            events += [(e.EV_ABS, e.ABS_MT_SLOT, slot), (e.EV_ABS, e.ABS_MT_TRACKING_ID, -1)]
        self.send(*events, (e.EV_KEY, e.BTN_TOUCH, 0), (e.EV_KEY, TOOLS[fingers], 0))

    def tap(self, fingers=1, at=(0.4, 0.4), hold=0.05):
        points = [(at[0] + 0.15 * i, at[1]) for i in range(fingers)]
        self.down(points)
        time.sleep(hold)
        self.up(fingers)

    def press(self, fingers=1, at=(0.4, 0.4), hold=0.08):
        """Fingers down, the pad pressed and let go, the fingers lifted."""
        points = [(at[0] + 0.15 * i, at[1]) for i in range(fingers)]
        self.down(points)
        time.sleep(0.05)
        self.button(e.BTN_LEFT, True)
        time.sleep(hold)
        self.button(e.BTN_LEFT, False)
        time.sleep(0.05)
        self.up(fingers)

    def tap_and_hold(self, at=(0.3, 0.4), steps=10):
        """A tap, then at once the finger down again and moved: the button
        held while the finger stays down."""
        self.tap(at=at)
        time.sleep(0.08)
        self.down([at])
        for step in range(1, steps + 1):
            time.sleep(0.02)
            self.move([(at[0] + 0.03 * step, at[1])])

    def tap_and_drag(self, at=(0.3, 0.4)):
        """A tap-and-hold, then the finger lifted: a held button for the
        whole move."""
        self.tap_and_hold(at)
        time.sleep(0.1)
        self.up(1)


class KeyboardTouchpad(Clickpad):
    """A keyboard with a touchpad on the same node: it types, so the helper
    never opens it."""

    def __init__(self):
        super().__init__("Vorn Test Keyboard With Touchpad", 0x0003, keys=KEYS)


class TypingMouse(Device):
    """A mouse whose node also has letter keys, as many wireless receivers
    and some mice with extra keys have: it types, so the helper never opens
    it."""

    def __init__(self):
        super().__init__("Vorn Test Typing Mouse",
                         {e.EV_KEY: Mouse.BUTTONS + KEYS, e.EV_REL: [e.REL_X, e.REL_Y, e.REL_WHEEL]},
                         e.BUS_USB, 0x1d6b, 0x0005)


class Keyboard(Device):
    def __init__(self):
        super().__init__("Vorn Test Keyboard", {e.EV_KEY: KEYS}, e.BUS_USB, 0x1d6b, 0x0004)
