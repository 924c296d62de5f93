#pragma once

#include "pointer/DesktopSession.h"
#include "pointer/DisplayInfo.h"
#include "pointer/PointerEvent.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QString>

#include <optional>

// The JSON messages exchanged with the web app, one per text frame.
namespace Messages {

// Version of this message set, sent in the hello.
inline constexpr int protocolVersion = 1;

// `nowMs` is the uptime clock of every "t" when the hello is made, so a page
// can tie pointer times to its own clock from the first message.
QJsonObject hello(const QString &version, const DisplayList &displays, const CaptureStatus &capture,
    double nowMs);
QJsonObject displays(const DisplayList &displays);
// What the desktop shows of the pointer; to every open page on each change.
QJsonObject capture(const CaptureStatus &status);
QJsonObject pointer(const PointerEvent &event);

// Compact UTF-8 JSON text.
QByteArray serialise(const QJsonObject &message);

// The value a {"type":"track"} message sets tracking to: its "on" when that
// is a JSON boolean, false otherwise. nullopt for anything else.
std::optional<bool> trackCommand(QByteArrayView message);

} // namespace Messages
