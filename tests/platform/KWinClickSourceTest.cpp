// The helper's side of its KWin plugin against a KWin the test plays on a
// private bus: the plugin loaded through /Plugins while the source runs and
// unloaded after, each press as the plugin reports it, only KWin heard, and
// a KWin that restarts asked to load the plugin again. The plugin itself runs
// in a real KWin in kwin_clicks_test.py.
#include "platform/wayland/kwin/KWinClickSource.h"

#include "TwoKWins.h"

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVirtualObject>

#include <gtest/gtest.h>

#include <vector>

namespace {

class FakeKWin : public QDBusVirtualObject
{
public:
    int loads = 0;
    int unloads = 0;

    QString introspect(const QString &) const override { return {}; }
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        const bool ours = message.arguments().value(0).toString() == QLatin1String("vorn-helper-clicks");
        if (message.member() == QLatin1String("LoadPlugin")) {
            loads += ours;
            connection.send(message.createReply(ours));
        } else if (message.member() == QLatin1String("UnloadPlugin")) {
            unloads += ours;
            connection.send(message.createReply());
        } else {
            connection.send(message.createErrorReply(QDBusError::UnknownMethod, message.member()));
        }
        return true;
    }
};

struct Press
{
    PointerEvent::Kind kind;
    qint64 button;
    double t, x, y;
    bool operator==(const Press &o) const
    {
        return kind == o.kind && button == o.button && t == o.t && x == o.x && y == o.y;
    }
};

class KWinClickSourceTest : public TwoKWinsTest
{
protected:
    void SetUp() override
    {
        connect(QStringLiteral("/Plugins"), firstKWin, secondKWin);
        if (IsSkipped() || HasFatalFailure())
            return;
        source = std::make_unique<KWinClickSource>(helper, QStringList { QStringLiteral(FAKE_KWIN_PLUGINS) });
        source->onClick = [this](const ClickSource::Click &c) {
            heard.push_back({ c.kind, c.button, c.t, c.at ? c.at->x : -1, c.at ? c.at->y : -1 });
        };
    }
    void TearDown() override
    {
        source.reset();
        disconnect();
    }

    // The plugin's report of a press from `from`'s connection: the error's
    // name, empty when taken.
    static QString press(const QDBusConnection &from, bool pressed, uint code, double x)
    {
        QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("example.vorn.Helper"),
            QStringLiteral("/example/vorn/Helper/KWinClicks"), QStringLiteral("example.vorn.Helper.KWinClicks"),
            QStringLiteral("Button"));
        call << pressed << code << uint(0) << x << 20.5 << qulonglong(5000250);
        QDBusPendingCall pending = from.asyncCall(call);
        waitFor([&] { return pending.isFinished(); });
        return pending.isError() ? pending.error().name() : QString();
    }

    FakeKWin firstKWin;
    FakeKWin secondKWin;
    std::unique_ptr<KWinClickSource> source;
    std::vector<Press> heard;
};

TEST_F(KWinClickSourceTest, PressesFromTheKWinThatRunsWhileItServes)
{
    const QString denied = QStringLiteral("org.freedesktop.DBus.Error.AccessDenied");
    source->startClicks();
    ASSERT_TRUE(waitFor([&] { return source->state() == KWinClickSource::State::Serving; }));
    EXPECT_EQ(firstKWin.loads, 1);

    EXPECT_EQ(press(first, true, 0x111, 10.5), QString());
    EXPECT_EQ(press(second, true, 0x110, 11.5), denied); // not KWin
    EXPECT_EQ(press(first, false, 0x111, 10.5), QString());
    EXPECT_EQ(heard, (std::vector<Press> { { PointerEvent::Kind::Down, 1, 5000.25, 10.5, 20.5 },
                         { PointerEvent::Kind::Up, 1, 5000.25, 10.5, 20.5 } }));

    // KWin restarts: the new one is asked to load the plugin, and only it
    // is heard.
    ASSERT_TRUE(first.unregisterService(kwinName));
    ASSERT_TRUE(second.registerService(kwinName));
    ASSERT_TRUE(waitFor([&] { return secondKWin.loads == 1; }));
    ASSERT_TRUE(waitFor([&] { return source->state() == KWinClickSource::State::Serving; }));
    heard.clear();
    EXPECT_EQ(press(first, true, 0x110, 1), denied);
    EXPECT_EQ(press(second, true, 0x113, 2), QString());
    EXPECT_EQ(heard, (std::vector<Press> { { PointerEvent::Kind::Down, 3, 5000.25, 2, 20.5 } }));

    // Stopped while button 3 is held: its release comes once, at stop.
    EXPECT_EQ(source->heldButtons(), 1u << 3);
    const int unloads = secondKWin.unloads;
    source->stopClicks();
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[1].kind, PointerEvent::Kind::Up);
    EXPECT_EQ(heard[1].button, 3);
    EXPECT_EQ(source->heldButtons(), 0u);
    EXPECT_EQ(source->state(), KWinClickSource::State::Stopped);
    ASSERT_TRUE(waitFor([&] { return secondKWin.unloads == unloads + 1; }));
    // Stopped, nothing is taken (the helper's name may be gone with it).
    EXPECT_NE(press(second, true, 0x110, 3), QString());
    EXPECT_EQ(heard.size(), 2u);
}

} // namespace
