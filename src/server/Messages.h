#pragma once

#include "pointer/DesktopSession.h"
#include "pointer/DisplayInfo.h"
#include "pointer/PointerEvent.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QJsonValue>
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

// One message from a page, read once: a track command with the value it
// sets tracking to (its "on" when that is a JSON boolean, false otherwise), a
// ping with its "id" (kept only when a number), or nothing the helper acts on.
struct Command
{
    enum class Kind { None, Track, Ping } kind = Kind::None;
    bool on = false;
    QJsonValue id;
};
Command command(QByteArrayView message);

// The value a {"type":"track"} message sets tracking to; nullopt for anything else.
std::optional<bool> trackCommand(QByteArrayView message);

// The answer to a ping: {"type":"pong"}, with the ping's id when it had one.
// A page asks it to learn that the helper still answers, while the pointer is
// still; the hello's "ping": true says this helper answers (an older one
// ignores the ping, as every unknown message). Nothing runs for it unasked.
QJsonObject pong(const QJsonValue &id);

} // namespace Messages
