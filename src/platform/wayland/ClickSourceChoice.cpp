#include "platform/wayland/ClickSourceChoice.h"

std::optional<ClickSourceKind> forcedClickSource(const QByteArray &value)
{
    const QByteArray v = value.trimmed().toLower();
    if (v == "devices")
        return ClickSourceKind::Devices;
    if (v == "gnome")
        return ClickSourceKind::ShellExtension;
    if (v == "kwin")
        return ClickSourceKind::KWinPlugin;
    return std::nullopt;
}

ClickSourceKind chooseClickSource(const ClickSourceOffer &offer, const std::set<ClickSourceKind> &failed)
{
    const auto offered = [&](ClickSourceKind kind) {
        if (failed.count(kind) != 0)
            return false;
        switch (kind) {
        case ClickSourceKind::ShellExtension:
            return offer.positions == PositionSourceKind::ShellExtension;
        case ClickSourceKind::KWinPlugin:
            return offer.kwinPlugin;
        case ClickSourceKind::Devices:
            break;
        }
        return true;
    };
    if (offer.forced)
        return offered(*offer.forced) ? *offer.forced : ClickSourceKind::Devices;
    for (const ClickSourceKind kind : { ClickSourceKind::ShellExtension, ClickSourceKind::KWinPlugin }) {
        if (offered(kind))
            return kind;
    }
    return ClickSourceKind::Devices;
}

ClickSourceKind firstClickSource(PositionSourceOffer positions, bool shellServes, ClickSourceOffer clicks)
{
    std::set<PositionSourceKind> failed;
    if (!shellServes)
        failed.insert(PositionSourceKind::ShellExtension);
    clicks.positions = choosePositionSource(positions, failed);
    return chooseClickSource(clicks, {});
}

const char *clickSourceName(ClickSourceKind kind)
{
    switch (kind) {
    case ClickSourceKind::ShellExtension:
        return "GNOME Shell";
    case ClickSourceKind::KWinPlugin:
        return "KWin";
    case ClickSourceKind::Devices:
        break;
    }
    return "the mouse and touchpad";
}
