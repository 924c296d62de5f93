#pragma once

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

QJsonObject hello(const QString &version, const DisplayList &displays);
QJsonObject displays(const DisplayList &displays);
QJsonObject pointer(const PointerEvent &event);

// Compact UTF-8 JSON text.
QByteArray serialise(const QJsonObject &message);

// The value a {"type":"track"} message sets tracking to: its "on" when that
// is a JSON boolean, false otherwise. nullopt for anything else.
std::optional<bool> trackCommand(QByteArrayView message);

} // namespace Messages
