#pragma once

#include "platform/input/DeviceSettings.h"

#include <optional>
#include <string>

// GNOME (mutter): GSettings org.gnome.desktop.peripherals.touchpad and
// org.gnome.desktop.peripherals.mouse.
namespace GnomeInput {

// The keys that change what a click is, as GSettings gives them. A key the
// installed schema lacks stays unset.
struct Keys
{
    bool mouseLeftHanded = false;
    std::optional<bool> mouseMiddleEmulation;
    bool tapToClick = false;
    std::optional<bool> tapAndDrag;
    std::optional<bool> tapAndDragLock;
    QString tapButtonMap = QStringLiteral("default"); // default, lrm, lmr
    QString clickMethod = QStringLiteral("default"); // default, none, areas, fingers
    QString sendEvents = QStringLiteral("enabled"); // enabled, disabled, disabled-on-external-mouse
    QString touchpadLeftHanded = QStringLiteral("mouse"); // mouse (follow it), left, right
    std::optional<bool> touchpadMiddleEmulation;
};

// A device's configuration as mutter makes it: the touchpad keys for
// touchpads (whose left-handed "mouse" follows the mouse's), the mouse keys
// for everything else.
DeviceSettings settingsFor(const Keys &keys, const PointerIdentity &device);

// Reads the keys; none when the schemas are not installed. `keyfile`: a GLib
// key file read in place of the user's settings store (a fixed store for
// tests); empty means the real store.
std::optional<Keys> read(const std::string &keyfile = {});

} // namespace GnomeInput
