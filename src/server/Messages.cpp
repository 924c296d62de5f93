#include "server/Messages.h"

#include <QJsonDocument>

namespace Messages {

QJsonObject hello(const QString &version, const DisplayList &list)
{
    return {
        { QStringLiteral("type"), QStringLiteral("hello") },
        { QStringLiteral("app"), QStringLiteral("vorn-helper") },
        { QStringLiteral("version"), version },
        { QStringLiteral("protocol"), protocolVersion },
        { QStringLiteral("displays"), toJson(list) },
    };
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
