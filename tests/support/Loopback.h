#pragma once

// Loopback peers for tests of the server: free ports, raw WebSocket bytes
// and a peer that speaks them over a real socket.
#include "server/Frame.h"
#include "server/Server.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace loopback {

inline constexpr int timeout = 5000;

// Ports that were free a moment ago, so tests never meet a running helper.
inline Server::Ports freePorts()
{
    Server::Ports ports;
    std::vector<std::unique_ptr<QTcpServer>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<QTcpServer>());
        held.back()->listen(QHostAddress::LocalHost, 0);
        ports.push_back(held.back()->serverPort());
    }
    return ports;
}

inline QByteArray upgradeRequest(const QByteArray &origin)
{
    return "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
           "Origin: "
        + origin + "\r\n\r\n";
}

inline QByteArray masked(quint8 opcode, const QByteArray &payload, bool fin = true)
{
    QByteArray out = Frame::make(opcode, payload);
    out[0] = char(fin ? out[0] : out[0] & 0x7F);
    out[1] = char(out[1] | 0x80);
    const qsizetype at = payload.size() <= 125 ? 2 : payload.size() <= 0xFFFF ? 4 : 10;
    const char key[4] = { 1, 2, 3, 4 };
    out.insert(at, key, 4);
    for (qsizetype i = 0; i < payload.size(); ++i)
        out[at + 4 + i] = char(out[at + 4 + i] ^ key[i % 4]);
    return out;
}

// A peer speaking raw bytes: whatever arrives is collected in `received`.
struct RawPeer
{
    QTcpSocket socket;
    QByteArray received;

    explicit RawPeer(quint16 port)
    {
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] { received += socket.readAll(); });
        socket.connectToHost(QHostAddress::LocalHost, port);
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return socket.state() == QAbstractSocket::ConnectedState; }, timeout));
    }
    void send(const QByteArray &bytes) { socket.write(bytes); }
    bool closedByServer()
    {
        return QTest::qWaitFor(
            [&] { return socket.state() == QAbstractSocket::UnconnectedState; }, timeout);
    }
    // Completes the handshake and takes the 101 response and the hello off `received`.
    void open()
    {
        send(upgradeRequest("http://localhost:3000"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return helloEnd() > 0; }, timeout));
        received.remove(0, helloEnd());
    }
    qsizetype helloEnd() const
    {
        const qsizetype head = received.indexOf("\r\n\r\n");
        if (head < 0)
            return -1;
        const Frame::Parsed hello = Frame::parse(QByteArrayView(received).sliced(head + 4));
        if (hello.status != Frame::Status::Done)
            return -1;
        return head + 4 + hello.header.headerSize + qsizetype(hello.header.payloadSize);
    }
};

} // namespace loopback
