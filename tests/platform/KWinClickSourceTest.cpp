// The helper's side of its KWin plugin against a KWin the test plays on a
// private bus: the plugin loaded through /Plugins while the source runs and
// unloaded after, each press as the plugin reports it, only KWin heard, and
// a KWin that restarts asked to load the plugin again. The plugin itself runs
// in a real KWin in kwin_clicks_test.py.
#include "platform/wayland/kwin/KWinClickSource.h"

#include "ClickPath.h"
#include "TwoKWins.h"

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVirtualObject>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

class FakeKWin : public QDBusVirtualObject
{
public:
    int loads = 0;
    int unloads = 0;
    bool refuses = false; // answers a load with false, as KWin does a plugin it cannot take

    QString introspect(const QString &) const override { return {}; }
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        const bool ours = message.arguments().value(0).toString() == QLatin1String("vorn-helper-clicks");
        if (message.member() == QLatin1String("LoadPlugin")) {
            loads += ours;
            connection.send(message.createReply(ours && !refuses));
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
    static QString press(const QDBusConnection &from, bool pressed, uint code, double x, double ms = 5000.25)
    {
        QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("example.vorn.Helper"),
            QStringLiteral("/example/vorn/Helper/KWinClicks"), QStringLiteral("example.vorn.Helper.KWinClicks"),
            QStringLiteral("Button"));
        call << pressed << code << uint(0) << x << 20.5 << qulonglong(std::llround(ms * 1000));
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

    // KWin restarts with the side button held: the new one is asked to load
    // the plugin, and only it is heard. The press went with the old KWin,
    // released as it went; the new KWin's report of its release, a press
    // it never saw, is nothing new.
    EXPECT_EQ(press(first, true, 0x113, 12.5), QString());
    ASSERT_TRUE(first.unregisterService(kwinName));
    ASSERT_TRUE(second.registerService(kwinName));
    ASSERT_TRUE(waitFor([&] { return secondKWin.loads == 1; }));
    ASSERT_TRUE(waitFor([&] { return source->state() == KWinClickSource::State::Serving; }));
    ASSERT_EQ(heard.size(), 4u);
    EXPECT_EQ(heard[3].kind, PointerEvent::Kind::Up) << "released as the old KWin went";
    EXPECT_EQ(heard[3].button, 3);
    EXPECT_EQ(source->heldButtons(), 0u);
    EXPECT_EQ(press(second, false, 0x113, 12.5), QString());
    EXPECT_EQ(heard.size(), 4u) << "a release of a press the new KWin never saw";
    heard.clear();
    EXPECT_EQ(press(first, true, 0x110, 1), denied);
    EXPECT_EQ(press(second, true, 0x113, 2), QString());
    EXPECT_EQ(press(second, true, 0x113, 2), QString()); // no transition of its own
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

// Clicks moving between KWin's plugin and the devices mid-recording, moved
// as the session moves them: a restarted KWin that will not load the plugin
// hands them to the devices; the plugin takes them back. Each way a click
// just before and one just after the move reach the page once each, and a
// press held across it (the forward button, which the pointer source's own
// checks do not cover) is released once, as the move happens.
TEST_F(KWinClickSourceTest, MovingToTheDevicesAndBackLosesAndDoublesNothing)
{
    constexpr uint left = 0x110, right = 0x111, forward = 0x115;
    const auto serving = [&] {
        return waitFor([&] { return source->state() == KWinClickSource::State::Serving; });
    };
    {
        SCOPED_TRACE("KWin to the devices");
        ClickPath path;
        const double t = path.start;
        source->onStateChanged = [&] {
            if (source->state() == KWinClickSource::State::Unavailable)
                path.desktop.serveClicks(&path.desktop.devices());
        };
        path.desktop.serveClicks(source.get());
        path.source.start();
        ASSERT_TRUE(serving());
        EXPECT_FALSE(path.deviceOpen()) << "no device read where KWin serves";
        EXPECT_EQ(press(first, true, left, 10, t + 100), QString());
        EXPECT_EQ(press(first, false, left, 10, t + 110), QString());
        EXPECT_EQ(press(first, true, forward, 10, t + 200), QString());
        secondKWin.refuses = true;
        ASSERT_TRUE(path.move(
            [&] {
                ASSERT_TRUE(first.unregisterService(kwinName));
                ASSERT_TRUE(second.registerService(kwinName));
            },
            [&] { return path.deviceOpen(); }));
        // The devices opened with the button held: libinput reports no
        // release of it.
        path.devices.send(QStringLiteral("event3"), Recorded().release(BTN_FORWARD, path.after));
        path.deviceClick(BTN_RIGHT, path.after + 100);
        path.expectOneOfEachAcrossTheMove();
        source->onStateChanged = nullptr;
    }
    {
        SCOPED_TRACE("the devices to KWin");
        secondKWin.refuses = false;
        ClickPath path;
        const double t = path.start;
        path.desktop.serveClicks(&path.desktop.devices());
        path.source.start();
        path.deviceClick(BTN_LEFT, t + 100);
        path.devices.send(QStringLiteral("event3"), Recorded().press(BTN_FORWARD, t + 200));
        ASSERT_TRUE(waitFor([&] { return path.sent.size() == 3; }));
        path.move([&] { path.desktop.serveClicks(source.get()); });
        EXPECT_FALSE(path.deviceOpen());
        ASSERT_TRUE(serving());
        // KWin's report of the release: a press its plugin never saw.
        EXPECT_EQ(press(second, false, forward, 10, path.after), QString());
        EXPECT_EQ(press(second, true, right, 10, path.after + 100), QString());
        EXPECT_EQ(press(second, false, right, 10, path.after + 110), QString());
        path.expectOneOfEachAcrossTheMove();
    }
}

} // namespace
