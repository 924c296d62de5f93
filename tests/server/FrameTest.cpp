#include "server/Frame.h"
#include "server/InputBuffer.h"
#include "server/MessageReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

enum class Length { Shortest, Bits16, Bits64 };

// A client frame: masked unless told otherwise, its length in the form asked for.
QByteArray frame(quint8 opcode, const QByteArray &payload, bool fin = true, bool masked = true,
                 Length form = Length::Shortest, quint64 declared = ~0ull)
{
    const quint64 n = declared == ~0ull ? quint64(payload.size()) : declared;
    if (form == Length::Shortest)
        form = n <= 125 ? Length::Shortest : n <= 0xFFFF ? Length::Bits16 : Length::Bits64;
    QByteArray out;
    out.append(char((fin ? 0x80 : 0) | opcode));
    const char mask = masked ? char(0x80) : 0;
    if (form == Length::Shortest) {
        out.append(char(mask | n));
    } else if (form == Length::Bits16) {
        out.append(char(mask | 126));
        out.append(char(n >> 8)).append(char(n));
    } else {
        out.append(char(mask | 127));
        for (int s = 56; s >= 0; s -= 8)
            out.append(char(n >> s));
    }
    if (!masked)
        return out + payload;
    const char key[4] = {'\x37', '\xfa', '\x21', '\x3d'};
    out.append(key, 4);
    for (qsizetype i = 0; i < payload.size(); ++i)
        out.append(char(payload[i] ^ key[i % 4]));
    return out;
}

std::string describe(const MessageReader::Event &e)
{
    const std::string payload = e.payload.size() > 40
        ? std::to_string(e.payload.size()) + " bytes"
        : std::string(e.payload.data(), size_t(e.payload.size()));
    switch (e.kind) {
    case MessageReader::Event::Message:
        return "message " + payload;
    case MessageReader::Event::Ping:
        return "ping " + payload;
    case MessageReader::Event::Close:
        return "close";
    case MessageReader::Event::Fail:
        return "fail";
    case MessageReader::Event::None:
        break;
    }
    return "none";
}

struct Outcome
{
    std::vector<std::string> events;
    qsizetype left = 0; // bytes never consumed
};

// Feeds `bytes` in chunks ending at `cuts`, reading events after each chunk
// the way a connection does, until the bytes run out or reading must stop.
Outcome feed(const QByteArray &bytes, std::vector<qsizetype> cuts = {})
{
    cuts.push_back(bytes.size());
    InputBuffer in;
    MessageReader reader;
    Outcome out;
    qsizetype from = 0;
    for (qsizetype cut : cuts) {
        in.append(QByteArrayView(bytes).sliced(from, cut - from));
        from = cut;
        for (;;) {
            const MessageReader::Event e = reader.next(in);
            if (e.kind == MessageReader::Event::None)
                break;
            out.events.push_back(describe(e));
            if (e.kind == MessageReader::Event::Close || e.kind == MessageReader::Event::Fail) {
                out.left = in.size() + bytes.size() - from; // never read
                return out;
            }
        }
        in.compact();
    }
    out.left = in.size();
    return out;
}

struct Case
{
    const char *name;
    QByteArray bytes;
    std::vector<std::string> events;
    qsizetype left = 0;
};

std::vector<Case> cases()
{
    const QByteArray big(65536, 'x');
    return {
        {"masked text", frame(1, "hello"), {"message hello"}},
        {"unmasked text", frame(1, "hello", true, false), {"message hello"}},
        {"empty text", frame(1, ""), {"message "}},
        {"16-bit length", frame(1, QByteArray(300, 'a')), {"message 300 bytes"}},
        {"64-bit length for a short payload", frame(1, "abc", true, true, Length::Bits64),
         {"message abc"}},
        {"64-bit length of 65536", frame(1, big), {"message 65536 bytes"}},
        {"64-bit length of 65537", frame(1, {}, true, true, Length::Bits64, 65537).first(10),
         {"fail"}, 10},
        {"64-bit length with top bit set",
         frame(1, {}, true, true, Length::Bits64, 0x8000000000000005ull).first(10), {"fail"}, 10},
        {"three fragments",
         frame(1, "ab", false) + frame(0, "cd", false) + frame(0, "ef"), {"message abcdef"}},
        {"control frames between fragments",
         frame(1, "ab", false) + frame(9, "p1") + frame(10, "x") + frame(2, "bin", true)
             + frame(0, "cd"),
         {"ping p1", "message abcd"}},
        {"continuation without a start", frame(0, "solo"), {"message solo"}},
        {"empty ping", frame(9, ""), {"ping "}},
        {"close with a frame behind it", frame(8, "\x03\xe8") + frame(1, "late"), {"close"},
         qsizetype(frame(1, "late").size())},
        {"binary, pong and reserved are dropped", frame(2, "b") + frame(10, "p") + frame(3, "r"),
         {}},
        {"two frames and part of a third", frame(1, "one") + frame(1, "two") + frame(1, "three").first(5),
         {"message one", "message two"}, 5},
        {"joined message of exactly 65536",
         frame(1, QByteArray(40000, 'a'), false) + frame(0, QByteArray(25536, 'b')),
         {"message 65536 bytes"}},
        {"joined message above 65536",
         frame(1, QByteArray(40000, 'a'), false) + frame(0, QByteArray(25537, 'b')), {"fail"}},
    };
}

TEST(MessageReader, WholeAndSplitAtEveryByte)
{
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        const Outcome whole = feed(c.bytes);
        EXPECT_EQ(whole.events, c.events);
        EXPECT_EQ(whole.left, c.left);
        // Every cut for small inputs; for large ones the cuts around the headers and the end.
        for (qsizetype cut = 1; cut < c.bytes.size(); ++cut) {
            if (c.bytes.size() > 512 && cut > 20 && c.bytes.size() - cut > 20 && cut % 4093 != 0)
                continue;
            SCOPED_TRACE(cut);
            const Outcome split = feed(c.bytes, {cut});
            ASSERT_EQ(split.events, c.events);
            ASSERT_EQ(split.left, c.left);
        }
    }
}

TEST(MessageReader, ByteByByte)
{
    const QByteArray bytes = frame(1, "a", false) + frame(9, "hi") + frame(0, "b") + frame(1, "c");
    std::vector<qsizetype> cuts;
    for (qsizetype i = 1; i < bytes.size(); ++i)
        cuts.push_back(i);
    EXPECT_EQ(feed(bytes, cuts).events, (std::vector<std::string>{"ping hi", "message ab", "message c"}));
}

TEST(Frame, MakeHeaderSizes)
{
    struct Size
    {
        qsizetype payload;
        QByteArray header;
    };
    const Size sizes[] = {
        {0, QByteArray("\x81\x00", 2)},
        {5, "\x81\x05"},
        {125, "\x81\x7d"},
        {126, QByteArray("\x81\x7e\x00\x7e", 4)},
        {65535, "\x81\x7e\xff\xff"},
        {65536, QByteArray("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
    };
    for (const Size &s : sizes) {
        SCOPED_TRACE(s.payload);
        const QByteArray payload(s.payload, 'p');
        const QByteArray made = Frame::make(Frame::Text, payload);
        EXPECT_EQ(made.first(s.header.size()), s.header);
        EXPECT_EQ(made.sliced(s.header.size()), payload);
    }
    EXPECT_EQ(Frame::make(Frame::Pong, "abc"), QByteArray("\x8a\x03" "abc"));
    EXPECT_EQ(Frame::make(Frame::Close, {}), QByteArray("\x88\x00", 2));
}

// What the server writes, the reader reads back.
TEST(Frame, MadeFramesReadBack)
{
    for (qsizetype n : {0, 1, 125, 126, 65535, 65536}) {
        SCOPED_TRACE(n);
        const Outcome out = feed(Frame::make(Frame::Text, QByteArray(n, 'z')));
        ASSERT_EQ(out.events.size(), 1u);
        EXPECT_EQ(out.left, 0);
    }
}

} // namespace
