#include "server/Messages.h"

#include <QJsonDocument>

namespace {

// The fields of a capture status, in the hello's "capture" object and in
// the capture message alike. The problem is the tray's own sentence.
QJsonObject captureFields(const CaptureStatus &status)
{
    return {
        { QStringLiteral("positions"), status.positions },
        { QStringLiteral("clicks"), status.clicks },
        { QStringLiteral("pending"), status.pending },
        { QStringLiteral("problem"), status.sentence() },
    };
}

} // namespace

namespace Messages {

QJsonObject hello(
    const QString &version, const DisplayList &list, const CaptureStatus &capture, double nowMs)
{
    return {
        { QStringLiteral("type"), QStringLiteral("hello") },
        { QStringLiteral("app"), QStringLiteral("vorn-helper") },
        { QStringLiteral("version"), version },
        { QStringLiteral("protocol"), protocolVersion },
        { QStringLiteral("displays"), toJson(list) },
        { QStringLiteral("capture"), captureFields(capture) },
        { QStringLiteral("now"), nowMs },
        { QStringLiteral("ping"), true },
    };
}

QJsonObject capture(const CaptureStatus &status)
{
    QJsonObject message = captureFields(status);
    message.insert(QStringLiteral("type"), QStringLiteral("capture"));
    return message;
}

QJsonObject displays(const DisplayList &list)
{
    return {
        { QStringLiteral("type"), QStringLiteral("displays") },
        { QStringLiteral("displays"), toJson(list) },
    };
}

QJsonObject pointer(const PointerEvent &e)
{
    static const QString names[]
        = { QStringLiteral("move"), QStringLiteral("down"), QStringLiteral("up") };
    QJsonObject message{
        { QStringLiteral("type"), names[int(e.kind)] },
        { QStringLiteral("t"), e.t },
        { QStringLiteral("x"), e.x },
        { QStringLiteral("y"), e.y },
    };
    if (e.kind != PointerEvent::Kind::Move)
        message.insert(QStringLiteral("button"), e.button);
    return message;
}

QByteArray serialise(const QJsonObject &message)
{
    return QJsonDocument(message).toJson(QJsonDocument::Compact);
}

Command command(QByteArrayView message)
{
    const QJsonDocument doc = QJsonDocument::fromJson(message.toByteArray());
    if (!doc.isObject())
        return {};
    const QJsonObject object = doc.object();
    const QJsonValue type = object.value(QLatin1String("type"));
    if (!type.isString())
        return {};
    if (type.toString() == QLatin1String("track")) {
        const QJsonValue on = object.value(QLatin1String("on"));
        return { Command::Kind::Track, on.isBool() && on.toBool(), {} };
    }
    if (type.toString() == QLatin1String("ping")) {
        const QJsonValue id = object.value(QLatin1String("id"));
        return { Command::Kind::Ping, false, id.isDouble() ? id : QJsonValue() };
    }
    return {};
}

std::optional<bool> trackCommand(QByteArrayView message)
{
    const Command read = command(message);
    if (read.kind != Command::Kind::Track)
        return std::nullopt;
    return read.on;
}

QJsonObject pong(const QJsonValue &id)
{
    QJsonObject message{ { QStringLiteral("type"), QStringLiteral("pong") } };
    if (!id.isUndefined() && !id.isNull())
        message.insert(QStringLiteral("id"), id);
    return message;
}

} // namespace Messages
