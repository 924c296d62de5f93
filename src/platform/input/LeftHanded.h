#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <optional>
#include <string>

// A pointer device as the desktops name it in their settings.
struct PointerIdentity
{
    quint16 vendor = 0;
    quint16 product = 0;
    QString name;
    bool touchpad = false;
};

// Whether the compositor swaps a device's first two buttons. It does so
// after the device, so the helper reads the same setting and swaps too.
namespace LeftHanded {

// KDE Plasma (KWin): kcminputrc, per device in [Libinput][vendor][product]
// [name] (decimal ids) with LeftHanded=true, else the defaults KWin applies
// in [Libinput][Defaults][Touchpad] or [Pointer]. `files`: the contents of
// each kcminputrc, lowest priority first (system folders, then the user's).
bool fromKde(const QList<QByteArray> &files, const PointerIdentity &device);

// GNOME (mutter): GSettings org.gnome.desktop.peripherals.mouse left-handed,
// and for touchpads org.gnome.desktop.peripherals.touchpad left-handed, one
// of "mouse" (follow the mouse), "left" or "right".
struct Gnome
{
    bool mouse = false;
    QString touchpad = QStringLiteral("mouse");
};
bool fromGnome(const Gnome &settings, const PointerIdentity &device);

// Reads GNOME's settings; none when their schemas are not installed.
// `keyfile`: a GLib key file read in place of the user's settings store (for
// a fixed store in tests); empty means the real store.
std::optional<Gnome> readGnome(const std::string &keyfile = {});

// The setting of the running desktop (XDG_CURRENT_DESKTOP), read now.
std::function<bool(const PointerIdentity &)> current();

} // namespace LeftHanded
