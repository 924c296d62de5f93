#include "server/Handshake.h"

#include "server/AllowedOrigins.h"

#include <QCryptographicHash>
#include <QHash>
#include <QStringList>

#include <optional>

namespace Handshake {
namespace {

constexpr QByteArrayView terminator("\r\n\r\n");
constexpr char badRequest[] = "400 Bad Request";

bool isBlank(QChar c)
{
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

// Trims spaces, tabs and other space separators, but never line breaks.
QString trimBlanks(QStringView s)
{
    qsizetype begin = 0, end = s.size();
    while (begin < end && isBlank(s[begin]))
        ++begin;
    while (end > begin && isBlank(s[end - 1]))
        --end;
    return s.sliced(begin, end - begin).toString();
}

Verdict refuse(qsizetype consumed, const char *status)
{
    return { Verdict::Refuse, consumed, status, refusal(status) };
}

} // namespace

QByteArray acceptValue(const QString &key)
{
    const QByteArray digest = QCryptographicHash::hash(
        (key + QStringLiteral("258EAFA5-E914-47DA-95CA-C5AB0DC85B11")).toUtf8(),
        QCryptographicHash::Sha1);
    return digest.toBase64();
}

QByteArray refusal(QByteArrayView status)
{
    return "HTTP/1.1 " + status.toByteArray()
        + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

Verdict read(QByteArrayView bytes)
{
    const qsizetype end = bytes.indexOf(terminator);
    if (end < 0)
        return {};
    const qsizetype consumed = end + terminator.size();

    const QString head = QString::fromUtf8(bytes.first(end));
    const QStringList lines = head.split(QStringLiteral("\r\n"));
    QHash<QString, QString> headers;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QString &line = lines[i];
        const qsizetype colon = line.indexOf(u':');
        if (colon < 0)
            continue;
        headers.insert(trimBlanks(QStringView(line).first(colon)).toLower(),
            trimBlanks(QStringView(line).sliced(colon + 1)));
    }

    if (!lines.first().startsWith(QLatin1String("GET ")))
        return refuse(consumed, badRequest);
    if (headers.value(QStringLiteral("upgrade")).toLower() != QLatin1String("websocket"))
        return refuse(consumed, badRequest);
    const auto key = headers.constFind(QStringLiteral("sec-websocket-key"));
    if (key == headers.constEnd())
        return refuse(consumed, badRequest);
    const auto origin = headers.constFind(QStringLiteral("origin"));
    if (!AllowedOrigins::allows(
            origin == headers.constEnd() ? std::nullopt : std::optional<QString>(*origin)))
        return refuse(consumed, forbidden);

    QByteArray response = "HTTP/1.1 101 Switching Protocols\r\n"
                          "Upgrade: websocket\r\n"
                          "Connection: Upgrade\r\n"
                          "Sec-WebSocket-Accept: ";
    response += acceptValue(*key) + "\r\n\r\n";
    return { Verdict::Accept, consumed, {}, response };
}

} // namespace Handshake
