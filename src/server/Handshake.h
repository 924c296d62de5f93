#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// The server side of the WebSocket opening handshake (RFC 6455 section 4.2):
// one GET request per connection, no subprotocols, no extensions.
namespace Handshake {

struct Verdict
{
    enum Kind { NeedMore, Accept, Refuse };
    Kind kind = NeedMore;
    qsizetype consumed = 0; // request head plus its blank line
    QByteArray status; // "400 Bad Request" or "403 Forbidden" when refused
    QByteArray response; // the bytes to send back
};

inline constexpr char forbidden[] = "403 Forbidden";

// Judges the request head at the front of `bytes`. NeedMore until the blank
// line that ends the head has arrived; bytes behind it are left alone.
Verdict read(QByteArrayView bytes);

// Sec-WebSocket-Accept for a Sec-WebSocket-Key value.
QByteArray acceptValue(const QString &key);

// The whole response that refuses with `status`: the same bytes for every
// refusal of that status, so a page cannot tell why it was refused.
QByteArray refusal(QByteArrayView status);

} // namespace Handshake
