#include "server/Handshake.h"

#include <gtest/gtest.h>

namespace {

QByteArray request(const QByteArray &headers, const QByteArray &line = "GET /ws HTTP/1.1")
{
    return line + "\r\nHost: 127.0.0.1:47821\r\n" + headers + "\r\n";
}

const QByteArray upgrade = "Upgrade: websocket\r\n";
const QByteArray key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
const QByteArray origin = "Origin: http://localhost:8000\r\n";

struct Case
{
    const char *name;
    QByteArray head;
    Handshake::Verdict::Kind kind;
    const char *status;
};

TEST(Handshake, Verdicts)
{
    using V = Handshake::Verdict;
    const Case cases[] = {
        {"complete request", request(upgrade + key + origin), V::Accept, ""},
        {"POST", request(upgrade + key + origin, "POST /ws HTTP/1.1"), V::Refuse, "400 Bad Request"},
        {"lower-case get", request(upgrade + key + origin, "get /ws HTTP/1.1"), V::Refuse,
         "400 Bad Request"},
        {"empty head", "\r\n\r\n", V::Refuse, "400 Bad Request"},
        {"request line only", "GET / HTTP/1.1\r\n\r\n", V::Refuse, "400 Bad Request"},
        {"no upgrade", request(key + origin), V::Refuse, "400 Bad Request"},
        {"upgrade in other case", request("Upgrade: WebSocket\r\n" + key + origin), V::Accept, ""},
        {"upgrade token list", request("Upgrade: websocket, h2c\r\n" + key + origin), V::Refuse,
         "400 Bad Request"},
        {"upgrade h2c", request("Upgrade: h2c\r\n" + key + origin), V::Refuse, "400 Bad Request"},
        {"no key, allowed origin", request(upgrade + origin), V::Refuse, "400 Bad Request"},
        {"empty key", request(upgrade + "Sec-WebSocket-Key:\r\n" + origin), V::Accept, ""},
        {"no origin", request(upgrade + key), V::Refuse, "403 Forbidden"},
        {"foreign origin", request(upgrade + key + "Origin: https://evil.example\r\n"), V::Refuse,
         "403 Forbidden"},
        {"last origin wins (refused)",
         request(upgrade + key + origin + "Origin: https://evil.example\r\n"), V::Refuse,
         "403 Forbidden"},
        {"last origin wins (allowed)",
         request(upgrade + key + "Origin: https://evil.example\r\n" + origin), V::Accept, ""},
        {"mixed-case names",
         request("uPgRaDe: websocket\r\nSEC-WEBSOCKET-KEY: abc\r\noRiGiN: http://127.0.0.1:5\r\n"),
         V::Accept, ""},
        {"blanks around names and values",
         request(" \tUpgrade \t:\t websocket \r\nSec-WebSocket-Key :  k \r\nOrigin:\thttp://localhost\t\r\n"),
         V::Accept, ""},
        {"line without colon is skipped", request("garbage line\r\n" + upgrade + key + origin),
         V::Accept, ""},
        {"invalid UTF-8 is no error", request("X-Bytes: \xff\xfe\r\n" + upgrade + key + origin),
         V::Accept, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Handshake::Verdict v = Handshake::read(c.head);
        EXPECT_EQ(v.kind, c.kind);
        EXPECT_EQ(v.consumed, c.head.size());
        EXPECT_EQ(v.status, QByteArray(c.status));
        if (c.kind == V::Refuse) {
            EXPECT_EQ(v.response, "HTTP/1.1 " + QByteArray(c.status)
                                      + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        }
    }
}

// Another user's program, refused by the server before it sends anything,
// gets exactly what a foreign origin gets: a page cannot tell the two apart
// and moves on to the next port either way.
TEST(Handshake, TheForbiddenRefusalIsTheForeignOrigins)
{
    const Handshake::Verdict foreignOrigin
        = Handshake::read(request(upgrade + key + "Origin: https://evil.example\r\n"));
    EXPECT_EQ(foreignOrigin.status, Handshake::forbidden);
    EXPECT_EQ(Handshake::refusal(Handshake::forbidden), foreignOrigin.response);
}

TEST(Handshake, AcceptValueOfRfcSample)
{
    EXPECT_EQ(Handshake::acceptValue(QStringLiteral("dGhlIHNhbXBsZSBub25jZQ==")),
              "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(Handshake, ResponseCarriesAcceptValue)
{
    const Handshake::Verdict v = Handshake::read(request(upgrade + key + origin));
    EXPECT_EQ(v.response, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                          "Connection: Upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

// The head is judged once, when the last byte of its terminator arrives,
// wherever the bytes are split; bytes behind it are left for the frame reader.
TEST(Handshake, SplitAtEveryByteAndTrailingBytes)
{
    const QByteArray head = request(upgrade + key + origin);
    const QByteArray frame = "\x81\x80\x01\x02\x03\x04";
    const QByteArray all = head + frame;
    for (qsizetype cut = 0; cut < head.size(); ++cut) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(Handshake::read(all.first(cut)).kind, Handshake::Verdict::NeedMore);
    }
    const Handshake::Verdict v = Handshake::read(all);
    EXPECT_EQ(v.kind, Handshake::Verdict::Accept);
    EXPECT_EQ(all.sliced(v.consumed), frame);
}

} // namespace
