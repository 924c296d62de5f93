#pragma once

#include "platform/input/DeviceSettings.h"

#include <QByteArray>
#include <QList>
#include <QVariantMap>

// KDE Plasma (KWin): each device's settings as KWin exports them on D-Bus,
// and kcminputrc, where KWin keeps them.
namespace KdeInput {

// From the properties of org.kde.KWin.InputDevice at
// /org/kde/KWin/InputDevice/<node> (tapToClick, clickMethodAreas, …): what
// KWin has set on the device now. A property not there stays unset.
DeviceSettings fromKWin(const QVariantMap &properties);

// From kcminputrc: per device in [Libinput][vendor][product][name] (decimal
// ids), else the defaults KWin applies in [Libinput][Defaults][Touchpad] or
// [Pointer]. `files`: the contents of each kcminputrc, lowest priority first
// (system folders, then the user's).
DeviceSettings fromKcminputrc(const QList<QByteArray> &files, const PointerIdentity &device);

} // namespace KdeInput
