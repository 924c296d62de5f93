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

// Who owns the peer's socket. Another user's program, or one whose owner
// could not be found, is refused as a foreign origin is, whatever it asks:
// its page then moves on to the next port, where its own helper may listen.
enum class Peer { ThisUser, OtherUser };

// Judges the request head at the front of `bytes`. NeedMore until the blank
// line that ends the head has arrived; bytes behind it are left alone.
Verdict read(QByteArrayView bytes, Peer peer);

// Sec-WebSocket-Accept for a Sec-WebSocket-Key value.
QByteArray acceptValue(const QString &key);

QByteArray refusal(QByteArrayView status);

} // namespace Handshake
