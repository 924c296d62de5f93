#include "server/Messages.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

#include <limits>

namespace {

QStringList keysOf(const QJsonObject &o)
{
    QStringList keys = o.keys();
    keys.sort();
    return keys;
}

TEST(Messages, TrackCommands)
{
    struct Case
    {
        const char *name;
        QByteArray text;
        std::optional<bool> on;
    };
    const Case cases[] = {
        {"on", R"({"type":"track","on":true})", true},
        {"off", R"({"type":"track","on":false})", false},
        {"extra keys ignored", R"({"on":true,"type":"track","id":7})", true},
        {"missing on", R"({"type":"track"})", false},
        {"on null", R"({"type":"track","on":null})", false},
        {"on as the string true", R"({"type":"track","on":"true"})", false},
        {"on as a number", R"({"type":"track","on":1})", false},
        {"on as an object", R"({"type":"track","on":{}})", false},
        {"type in capitals", R"({"type":"Track","on":true})", std::nullopt},
        {"type not a string", R"({"type":1,"on":true})", std::nullopt},
        {"no type", R"({"on":true})", std::nullopt},
        {"other type", R"({"type":"hello"})", std::nullopt},
        {"array", R"([{"type":"track","on":true}])", std::nullopt},
        {"bare number", "42", std::nullopt},
        {"not JSON", "track on", std::nullopt},
        {"truncated JSON", R"({"type":"track","on":tr)", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Messages::trackCommand(c.text), c.on);
    }
}

// A ping is answered with its id (a number), and nothing else is a ping.
TEST(Messages, PingCommands)
{
    struct Case
    {
        const char *name;
        QByteArray text;
        bool ping;
        QByteArray answer;
    };
    const Case cases[] = {
        {"with an id", R"({"type":"ping","id":7})", true, R"({"id":7,"type":"pong"})"},
        {"a fractional id", R"({"type":"ping","id":7.5})", true, R"({"id":7.5,"type":"pong"})"},
        {"without an id", R"({"type":"ping"})", true, R"({"type":"pong"})"},
        {"an id that is no number is not echoed", R"({"type":"ping","id":"x"})", true, R"({"type":"pong"})"},
        {"an object id is not echoed", R"({"type":"ping","id":{"a":[1,2]}})", true, R"({"type":"pong"})"},
        {"type in capitals", R"({"type":"Ping","id":1})", false, {}},
        {"a pong from the page", R"({"type":"pong","id":1})", false, {}},
        {"an array", R"([{"type":"ping"}])", false, {}},
        {"not JSON", "ping", false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Messages::Command read = Messages::command(c.text);
        EXPECT_EQ(read.kind == Messages::Command::Kind::Ping, c.ping);
        EXPECT_FALSE(Messages::trackCommand(c.text).has_value());
        if (c.ping) {
            EXPECT_EQ(Messages::serialise(Messages::pong(read.id)), c.answer);
        }
    }
}

TEST(Messages, PointerMessages)
{
    const QJsonObject move = Messages::pointer(PointerEvent::move(1234.5, -10, 20));
    EXPECT_EQ(keysOf(move), (QStringList{"t", "type", "x", "y"}));
    EXPECT_EQ(move["type"], "move");
    EXPECT_EQ(move["t"].toDouble(), 1234.5);
    EXPECT_EQ(move["x"].toDouble(), -10);

    const QJsonObject down = Messages::pointer(PointerEvent::down(1, 2, 3, 1));
    EXPECT_EQ(keysOf(down), (QStringList{"button", "t", "type", "x", "y"}));
    EXPECT_EQ(down["type"], "down");
    EXPECT_EQ(down["button"].toInteger(), 1);
    EXPECT_EQ(Messages::pointer(PointerEvent::up(1, 2, 3, 4))["type"], "up");
}

TEST(Messages, HelloAndDisplays)
{
    const DisplayList list{{7, -1920, 0, 1920, 1080, 1920, 1080, 1, false},
                           {9, 0, 0, 2560, 1440, 5120, 2880, 2, true}};
    const QJsonObject hello = Messages::hello(QStringLiteral("1.2.3"), list, {}, 98765.25);
    EXPECT_EQ(keysOf(hello),
        (QStringList{ "app", "capture", "displays", "now", "ping", "protocol", "type", "version" }));
    EXPECT_EQ(hello["ping"], true);
    EXPECT_EQ(hello["now"].toDouble(), 98765.25);
    EXPECT_EQ(hello["app"], "vorn-helper");
    EXPECT_EQ(hello["version"], "1.2.3");
    EXPECT_EQ(hello["protocol"].toInteger(), 1);
    const QJsonArray displays = hello["displays"].toArray();
    ASSERT_EQ(displays.size(), 2);
    const QJsonObject first = displays[0].toObject();
    EXPECT_EQ(keysOf(first), (QStringList{"height", "id", "main", "pixelHeight", "pixelWidth",
                                          "scale", "width", "x", "y"}));
    EXPECT_EQ(first["id"].toInteger(), 7);
    EXPECT_EQ(first["x"].toDouble(), -1920);
    EXPECT_EQ(displays[1].toObject()["pixelWidth"].toInteger(), 5120);
    EXPECT_EQ(displays[1].toObject()["main"], true);

    const QJsonObject announced = Messages::displays(list);
    EXPECT_EQ(keysOf(announced), (QStringList{"displays", "type"}));
    EXPECT_EQ(announced["displays"], hello["displays"]);
}

// The hello's "capture" object and the capture message hold the same
// fields; pages read one as the other.
TEST(Messages, CaptureStatus)
{
    struct Case
    {
        const char *name;
        CaptureStatus status;
    };
    const Case cases[] = {
        { "all seen", { true, true, false, QString(), {}, {} } },
        { "not asked yet", { true, true, true, QString(), {}, {} } },
        { "declined", { false, true, false, QStringLiteral("Screen sharing was declined — “x”"), {}, {} } },
        { "clicks off while asking", { true, false, true, QStringLiteral("Clicks are off"), {}, {} } },
        // The page is told what the tray says: a mouse not read is named.
        { "a mouse not read beside one read",
            { true, true, false, QString(),
                { { QStringLiteral("Receiver"), UnreadPointer::Reason::Types } }, QString() } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QJsonObject message = Messages::capture(c.status);
        EXPECT_EQ(
            keysOf(message), (QStringList{ "clicks", "pending", "positions", "problem", "type" }));
        EXPECT_EQ(message["type"], "capture");
        EXPECT_EQ(message["positions"], c.status.positions);
        EXPECT_EQ(message["clicks"], c.status.clicks);
        EXPECT_EQ(message["pending"], c.status.pending);
        EXPECT_EQ(message["problem"], c.status.sentence());
        EXPECT_EQ(message["problem"].toString().contains(QStringLiteral("“Receiver”")),
            !c.status.unread.empty());
        // Through the wire and back, typographic marks included.
        EXPECT_EQ(QJsonDocument::fromJson(Messages::serialise(message)).object(), message);

        QJsonObject inHello
            = Messages::hello(QStringLiteral("1"), {}, c.status, 1)["capture"].toObject();
        inHello.insert(QStringLiteral("type"), QStringLiteral("capture"));
        EXPECT_EQ(inHello, message);
    }
}

TEST(Messages, UnencodableDisplayListIsSentEmpty)
{
    DisplayList list{{1, 0, 0, 1920, 1080, 1920, 1080, 1, true},
                     {2, std::numeric_limits<double>::infinity(), 0, 10, 10, 10, 10, 1, false}};
    EXPECT_TRUE(
        Messages::hello(QStringLiteral("dev"), list, {}, 0)["displays"].toArray().isEmpty());
    list[1].x = 0;
    list[1].scale = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(Messages::displays(list)["displays"].toArray().isEmpty());
}

TEST(Messages, SerialisedCompactly)
{
    const QByteArray text = Messages::serialise(Messages::pointer(PointerEvent::down(5, 6, 7, 2)));
    EXPECT_FALSE(text.contains(' '));
    EXPECT_FALSE(text.contains('\n'));
    EXPECT_EQ(QJsonDocument::fromJson(text).object(), Messages::pointer(PointerEvent::down(5, 6, 7, 2)));
}

} // namespace
