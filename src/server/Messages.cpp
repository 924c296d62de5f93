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

std::optional<bool> trackCommand(QByteArrayView message)
{
    const QJsonDocument doc = QJsonDocument::fromJson(message.toByteArray());
    if (!doc.isObject())
        return std::nullopt;
    const QJsonObject object = doc.object();
    const QJsonValue type = object.value(QLatin1String("type"));
    if (!type.isString() || type.toString() != QLatin1String("track"))
        return std::nullopt;
    const QJsonValue on = object.value(QLatin1String("on"));
    return on.isBool() && on.toBool();
}

} // namespace Messages
