#pragma once

#include "platform/input/DeviceSettings.h"

#include <QDBusConnection>

#include <functional>
#include <memory>
#include <string>

// The desktop's configuration of each pointer device, followed for as long
// as this lives: a setting changed in the desktop's settings reaches the
// devices before their next click.
class InputSettings
{
public:
    virtual ~InputSettings() = default;

    // The configuration of a device now.
    virtual DeviceSettings of(const PointerIdentity &device) = 0;
    // Whether these are the desktop's own settings, not libinput's defaults.
    virtual bool followsDesktop() const = 0;
    // The device is gone: what was learnt of it is dropped, as another
    // device may come at its node.
    virtual void forget(const PointerIdentity &) { }
    // A setting changed: of() may answer differently now.
    std::function<void()> onChanged;

    // The running desktop's (XDG_CURRENT_DESKTOP): GNOME's GSettings, KDE
    // Plasma's KWin devices (kcminputrc where KWin does not answer), and
    // libinput's defaults elsewhere.
    static std::shared_ptr<InputSettings> current();
    // libinput's defaults for every device: the desktop is not known.
    static std::shared_ptr<InputSettings> defaults();
    // GNOME's, none when its schemas are not installed. `keyfile`: a GLib key
    // file in place of the user's settings store (tests); empty: the real one.
    static std::shared_ptr<InputSettings> gnome(const std::string &keyfile = {});
    // KDE Plasma's: each device as KWin on `bus` has it, else the
    // kcminputrc files in the configuration folders.
    static std::shared_ptr<InputSettings> kde(const QDBusConnection &bus = QDBusConnection::sessionBus());
};
