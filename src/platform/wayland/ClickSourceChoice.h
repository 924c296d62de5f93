#pragma once

#include "platform/wayland/PositionSourceChoice.h"

#include <QByteArray>

#include <optional>
#include <set>

// The sources of clicks on Wayland, in the order they are tried: the
// compositor's own events first, the pointer devices last (ClickSource.h).
enum class ClickSourceKind { ShellExtension, KWinPlugin, Devices };

// What a session offers for clicks.
struct ClickSourceOffer
{
    // The position source that serves now, if any: the GNOME Shell
    // extension serves clicks too, through the same connection.
    std::optional<PositionSourceKind> positions;
    bool kwinPlugin = false; // KWin has the helper's input plugin loaded
    // The one source to try, from VORN_WAYLAND_CLICKS (for tests).
    std::optional<ClickSourceKind> forced;
};

// VORN_WAYLAND_CLICKS: "devices", "gnome" or "kwin"; anything else forces
// nothing.
std::optional<ClickSourceKind> forcedClickSource(const QByteArray &value);

// The source to start: the first the session offers that has not failed
// here. The devices are always offered and never fail as a whole (what
// they cannot read they say in their status). A forced source is the only
// one tried, while the session offers it; else the devices serve.
ClickSourceKind chooseClickSource(const ClickSourceOffer &offer, const std::set<ClickSourceKind> &failed);

// The source the session's first capture will serve clicks from, told
// before it starts: chooseClickSource() with the position source that
// capture starts with (`positions` as the session offers them; `shellServes`
// false where GNOME Shell said its extension will not serve, so the screen
// cast comes first).
ClickSourceKind firstClickSource(PositionSourceOffer positions, bool shellServes, ClickSourceOffer clicks);

// What the tray calls a source: "GNOME Shell", "KWin", "the mouse and touchpad".
const char *clickSourceName(ClickSourceKind kind);
